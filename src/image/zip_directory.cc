#include "image/zip_directory.h"

#include <algorithm>
#include <utility>

#include "base/bytes.h"

namespace kelvane {

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;     // "PK\3\4"
constexpr std::uint32_t kDirectoryEntrySignature = 0x02014B50;  // "PK\1\2"
constexpr std::uint32_t kEndRecordSignature = 0x06054B50;       // "PK\5\6"
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;    // "PK\6\7"
constexpr std::uint32_t kZip64EndRecordSignature = 0x06064B50;  // "PK\6\6"

// The end record: 22 bytes, then the archive's comment (at most 65535 bytes).
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kEndEntryCountAt = 10;  // 2 bytes: entries in the whole archive
constexpr std::size_t kEndDirectorySizeAt = 12;
constexpr std::size_t kEndDirectoryOffsetAt = 16;
constexpr std::size_t kEndCommentSizeAt = 20;
constexpr std::size_t kMaxCommentSize = 0xFFFF;

// The zip64 locator lies right before the end record and gives the zip64 end record's offset.
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64LocatorRecordAt = 8;
constexpr std::size_t kZip64EndRecordSize = 56;
constexpr std::size_t kZip64EntryCountAt = 32;
constexpr std::size_t kZip64DirectorySizeAt = 40;
constexpr std::size_t kZip64DirectoryOffsetAt = 48;

// A directory entry: 46 bytes, then the name, the extra field and the comment.
constexpr std::size_t kEntrySize = 46;
constexpr std::size_t kEntryNameSizeAt = 28;
constexpr std::size_t kEntryExtraSizeAt = 30;
constexpr std::size_t kEntryCommentSizeAt = 32;

// A local header: 30 bytes, then the name.
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kLocalNameSizeAt = 26;

bool has_signature(std::span<const std::uint8_t> bytes, std::size_t at, std::uint32_t signature) {
  return bytes.size() >= at + 4 && le32(bytes, at) == signature;
}

std::expected<std::vector<std::uint8_t>, ZipFault> read_at(ByteSource& source, std::uint64_t offset,
                                                           std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  if (!source.seek(offset) || !source.read_exact(bytes)) {
    return std::unexpected(ZipFault::unreadable);
  }
  return bytes;
}

struct DirectoryPlace {
  std::uint64_t entry_count;
  std::uint64_t size;
  std::uint64_t offset;
};

// Where the end record is, and what it says.
std::expected<std::pair<std::uint64_t, DirectoryPlace>, ZipFault> find_end_record(
    ByteSource& source, std::uint64_t size) {
  if (size < kEndRecordSize) {
    return std::unexpected(ZipFault::no_end_record);
  }
  // Most archives have no comment: the end record is the last 22 bytes.
  auto tail = read_at(source, size - kEndRecordSize, kEndRecordSize);
  if (!tail) {
    return std::unexpected(tail.error());
  }
  std::uint64_t tail_at = size - kEndRecordSize;
  std::optional<std::size_t> found;
  if (has_signature(*tail, 0, kEndRecordSignature) && le16(*tail, kEndCommentSizeAt) == 0) {
    found = 0;
  } else {
    const std::size_t span =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndRecordSize + kMaxCommentSize));
    tail_at = size - span;
    tail = read_at(source, tail_at, span);
    if (!tail) {
      return std::unexpected(tail.error());
    }
    // The last record whose comment fits before the end, as unzip looks for it.
    for (std::size_t at = span - kEndRecordSize + 1; at-- > 0;) {
      if (has_signature(*tail, at, kEndRecordSignature) &&
          at + kEndRecordSize + le16(*tail, at + kEndCommentSizeAt) <= span) {
        found = at;
        break;
      }
    }
  }
  if (!found) {
    return std::unexpected(ZipFault::no_end_record);
  }
  const std::span<const std::uint8_t> end(tail->data() + *found, kEndRecordSize);
  return std::pair{tail_at + *found,
                   DirectoryPlace{le16(end, kEndEntryCountAt), le32(end, kEndDirectorySizeAt),
                                  le32(end, kEndDirectoryOffsetAt)}};
}

// The zip64 end record's figures, for an end record at `end_at` whose fields are full.
std::expected<DirectoryPlace, ZipFault> zip64_place(ByteSource& source, std::uint64_t end_at,
                                                    std::uint64_t size) {
  if (end_at < kZip64LocatorSize) {
    return std::unexpected(ZipFault::damaged_directory);
  }
  auto locator = read_at(source, end_at - kZip64LocatorSize, kZip64LocatorSize);
  if (!locator) {
    return std::unexpected(locator.error());
  }
  if (!has_signature(*locator, 0, kZip64LocatorSignature)) {
    return std::unexpected(ZipFault::damaged_directory);
  }
  const std::uint64_t record_at = le64(*locator, kZip64LocatorRecordAt);
  if (record_at > size || size - record_at < kZip64EndRecordSize) {
    return std::unexpected(ZipFault::damaged_directory);
  }
  auto record = read_at(source, record_at, kZip64EndRecordSize);
  if (!record) {
    return std::unexpected(record.error());
  }
  if (!has_signature(*record, 0, kZip64EndRecordSignature)) {
    return std::unexpected(ZipFault::damaged_directory);
  }
  return DirectoryPlace{le64(*record, kZip64EntryCountAt), le64(*record, kZip64DirectorySizeAt),
                        le64(*record, kZip64DirectoryOffsetAt)};
}

}  // namespace

std::expected<ZipListing, ZipFault> read_zip_listing(ByteSource& source,
                                                     std::optional<std::uint64_t> size) {
  if (!size) {
    return std::unexpected(ZipFault::unreadable);
  }
  auto end = find_end_record(source, *size);
  if (!end) {
    return std::unexpected(end.error());
  }
  auto [end_at, place] = *end;
  // A field at its largest value says that the zip64 record holds the figure.
  if (place.entry_count == 0xFFFF || place.size == 0xFFFFFFFF || place.offset == 0xFFFFFFFF) {
    auto wide = zip64_place(source, end_at, *size);
    if (!wide) {
      return std::unexpected(wide.error());
    }
    place = *wide;
  }
  if (place.offset > end_at || place.size > end_at - place.offset) {
    return std::unexpected(ZipFault::damaged_directory);
  }
  ZipListing listing{place.entry_count, {}, true};
  if (place.size > kZipDirectoryReadLimit) {
    listing.names_read = false;
    return listing;
  }
  auto directory = read_at(source, place.offset, static_cast<std::size_t>(place.size));
  if (!directory) {
    return std::unexpected(directory.error());
  }
  const std::span<const std::uint8_t> bytes(*directory);
  std::size_t at = 0;
  while (listing.names.size() < place.entry_count) {
    if (bytes.size() - at < kEntrySize || !has_signature(bytes, at, kDirectoryEntrySignature)) {
      return std::unexpected(ZipFault::damaged_directory);
    }
    const std::size_t name_size = le16(bytes, at + kEntryNameSizeAt);
    const std::size_t rest =
        name_size + le16(bytes, at + kEntryExtraSizeAt) + le16(bytes, at + kEntryCommentSizeAt);
    if (bytes.size() - at - kEntrySize < rest) {
      return std::unexpected(ZipFault::damaged_directory);
    }
    const auto name = bytes.subspan(at + kEntrySize, name_size);
    listing.names.emplace_back(name.begin(), name.end());
    at += kEntrySize + rest;
  }
  return listing;
}

std::optional<std::string> first_zip_entry_name(std::span<const std::uint8_t> head) {
  if (head.size() < kLocalHeaderSize || !has_signature(head, 0, kLocalHeaderSignature)) {
    return std::nullopt;
  }
  const std::size_t name_size = le16(head, kLocalNameSizeAt);
  if (name_size == 0 || head.size() - kLocalHeaderSize < name_size) {
    return std::nullopt;
  }
  const auto name = head.subspan(kLocalHeaderSize, name_size);
  return std::string(name.begin(), name.end());
}

}  // namespace kelvane
