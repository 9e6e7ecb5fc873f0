#include "image/partition_table.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/checked.h"
#include "image/crc32.h"
#include "image/partition_types.h"
#include "image/utf16.h"

namespace kelvane {
namespace {

using Bytes = std::span<const std::uint8_t>;
using Entries = std::vector<PartitionEntry>;

constexpr std::size_t kMbrSlotTable = 446;  // byte offset of slot 0
constexpr std::size_t kMbrSlotSize = 16;    // bytes
constexpr std::size_t kMbrSlotCount = 4;
constexpr std::size_t kMbrSignature = 510;  // byte offset of the boot signature 55 aa
constexpr std::uint8_t kMbrSignatureBytes[] = {0x55, 0xAA};
// Fields of a slot, byte offsets in it.
constexpr std::size_t kSlotStatus = 0;
constexpr std::size_t kSlotType = 4;
constexpr std::size_t kSlotFirstLba = 8;      // le32
constexpr std::size_t kSlotSectorCount = 12;  // le32
constexpr std::uint8_t kStatusBootable = 0x80;
constexpr std::uint8_t kStatusNotBootable = 0x00;
constexpr std::uint64_t kProtectiveMaxStart = 32 * kMbrSectorSize;  // LBA 32, in bytes

// GPT header fields, byte offsets in the header sector.
constexpr std::size_t kHeaderSignature = 0;
constexpr std::size_t kHeaderRevision = 8;
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kHeaderCrc = 16;
constexpr std::size_t kHeaderCrcSize = 4;  // bytes
constexpr std::size_t kHeaderReserved = 20;
constexpr std::size_t kHeaderMyLba = 24;
constexpr std::size_t kHeaderFirstUsable = 40;
constexpr std::size_t kHeaderLastUsable = 48;
constexpr std::size_t kHeaderEntryLba = 72;
constexpr std::size_t kHeaderEntryCount = 80;
constexpr std::size_t kHeaderEntrySize = 84;
constexpr std::size_t kHeaderEntryCrc = 88;
constexpr std::uint32_t kHeaderMinSize = 92;  // bytes
constexpr std::uint32_t kRevision1_0 = 0x00010000;
constexpr std::uint32_t kTableLimit = 65536;  // entry count and entry size stay below

// GPT entry fields, byte offsets in an entry.
constexpr std::size_t kEntryTypeGuid = 0;
constexpr std::size_t kEntryPartitionGuid = 16;
constexpr std::size_t kEntryFirstLba = 32;
constexpr std::size_t kEntryLastLba = 40;
constexpr std::size_t kEntryAttributes = 48;
constexpr std::size_t kEntryName = 56;
constexpr std::size_t kEntryNameUnits = 36;   // UTF-16 code units
constexpr std::uint32_t kEntryMinSize = 128;  // bytes
static_assert(kEntryArrayPiece >= kTableLimit, "a piece holds at least one entry of any size");

constexpr const char* kBeyond64Bits =
    "everything must be below the 2^64 point (~ eighteen million TB)";

template <std::size_t N>
std::array<std::uint8_t, N> take(Bytes b, std::size_t at) {
  std::array<std::uint8_t, N> out;
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}

std::unexpected<Error> invalid(std::string text) {
  return std::unexpected(Error::invalid_data(std::move(text)));
}

Result<Entries> parse_mbr(Bytes sector) {
  Entries entries;
  for (std::size_t i = 0; i < kMbrSlotCount; ++i) {
    const Bytes slot = sector.subspan(kMbrSlotTable + i * kMbrSlotSize, kMbrSlotSize);
    const std::uint8_t status = slot[kSlotStatus];
    // Checked for empty slots too: the first bad slot decides the message.
    if (status != kStatusBootable && status != kStatusNotBootable) {
      return invalid("invalid status code in partition " + std::to_string(i) + ": " +
                     hex_digits(status));
    }
    const std::uint8_t type = slot[kSlotType];
    if (type == kMbrTypeEmpty) {
      continue;
    }
    // 32-bit fields times 512: the product always fits in 64 bits.
    entries.push_back(PartitionEntry{
        .index = i,
        .start = le32(slot, kSlotFirstLba) * kMbrSectorSize,
        .length = le32(slot, kSlotSectorCount) * kMbrSectorSize,
        .kind = Mbr{.bootable = status == kStatusBootable, .type_code = type},
    });
  }
  return entries;
}

bool is_protective(const Entries& entries) {
  if (entries.size() != 1) {
    return false;
  }
  const PartitionEntry& entry = entries.front();
  const Mbr& mbr = std::get<Mbr>(entry.kind);
  return entry.index == 0 && !mbr.bootable && mbr.type_code == kMbrTypeGptProtective &&
         entry.start <= kProtectiveMaxStart;
}

Result<PartitionEntry> parse_gpt_entry(Bytes entry, std::uint64_t index, std::uint64_t sector,
                                       std::uint64_t first_usable, std::uint64_t last_usable) {
  const std::uint64_t first = le64(entry, kEntryFirstLba);
  const std::uint64_t last = le64(entry, kEntryLastLba);
  if (first < first_usable || first > last || last > last_usable) {
    return invalid("partition entry is out of range");
  }
  Bytes name = entry.subspan(kEntryName, 2 * kEntryNameUnits);
  for (std::size_t unit = 0; unit < kEntryNameUnits; ++unit) {
    if (name[2 * unit] == 0 && name[2 * unit + 1] == 0) {
      name = name.first(2 * unit);
      break;
    }
  }
  auto decoded = decode_utf16le(name);
  if (!decoded) {
    return invalid("partition " + std::to_string(index) +
                   " has an invalid name: " + decoded.error());
  }
  // The header checks keep both products below last usable LBA × sector size, which
  // was found to fit; they are checked anyway so that no change there can make a
  // result wrap.
  const auto start = product(first, sector);
  const auto length = product(last - first + 1, sector);
  if (!start || !length) {
    return invalid(kBeyond64Bits);
  }
  return PartitionEntry{
      .index = index,
      .start = *start,
      .length = *length,
      .kind = Gpt{.type_guid = take<16>(entry, kEntryTypeGuid),
                  .partition_guid = take<16>(entry, kEntryPartitionGuid),
                  .attribute_bits = take<8>(entry, kEntryAttributes),
                  .name = std::move(*decoded)},
  };
}

// Moves to `offset` and fills `out` from there.
Status read_at(ByteSource& image, std::uint64_t offset, std::span<std::uint8_t> out) {
  if (Status moved = image.seek(offset); !moved) {
    return moved;
  }
  return image.read_exact(out);
}

// What the entry reading needs of a checked GPT header.
struct GptHeader {
  std::uint64_t sector;  // bytes
  std::uint64_t first_usable, last_usable;
  std::uint32_t entry_count, entry_size, entry_crc;
  std::uint64_t array_length;  // bytes
};

// The header's checks, in order, on the header sector as read.
Result<GptHeader> check_gpt_header(Bytes h, std::uint64_t sector) {
  constexpr std::string_view kSignature = "EFI PART";
  if (!std::equal(kSignature.begin(), kSignature.end(), h.begin() + kHeaderSignature)) {
    return invalid("bad EFI signature");
  }
  if (le32(h, kHeaderRevision) != kRevision1_0) {
    return invalid("unsupported revision");
  }
  const std::uint32_t header_size = le32(h, kHeaderSize);
  if (header_size < kHeaderMinSize) {
    return invalid("header too short");
  }
  if (header_size > sector) {
    return invalid("header size " + std::to_string(header_size) +
                   " is larger than the sector size " + std::to_string(sector));
  }
  // The CRC covers the header with its own CRC field taken as zeros.
  constexpr std::array<std::uint8_t, kHeaderCrcSize> kNoCrc{};
  std::uint32_t crc = crc32(h.first(kHeaderCrc));
  crc = crc32(kNoCrc, crc);
  crc =
      crc32(h.subspan(kHeaderCrc + kHeaderCrcSize, header_size - kHeaderCrc - kHeaderCrcSize), crc);
  if (crc != le32(h, kHeaderCrc)) {
    return invalid("header checksum mismatch");
  }
  if (le32(h, kHeaderReserved) != 0) {
    return invalid("unsupported data in reserved field 0x0c");
  }
  if (le64(h, kHeaderMyLba) != 1) {
    return invalid("current lba must be '1' for first header");
  }
  const std::uint64_t first_usable = le64(h, kHeaderFirstUsable);
  const std::uint64_t last_usable = le64(h, kHeaderLastUsable);
  if (first_usable > last_usable) {
    return invalid("usable lbas are backwards?!");
  }
  if (!product(last_usable, sector)) {
    return invalid(kBeyond64Bits);
  }
  if (le64(h, kHeaderEntryLba) != 2) {
    return invalid("starting lba must be '2' for first header");
  }
  const std::uint32_t entry_count = le32(h, kHeaderEntryCount);
  if (entry_count >= kTableLimit) {
    return invalid("entry count is implausible");
  }
  const std::uint32_t entry_size = le32(h, kHeaderEntrySize);
  if (entry_size >= kTableLimit) {
    return invalid("entry size is implausibly large");
  }
  if (entry_size < kEntryMinSize) {
    return invalid("entry size is implausibly small");
  }
  // Both below 2^16, so the array length fits easily.
  const std::uint64_t array_length = std::uint64_t{entry_count} * entry_size;
  if (array_length / sector + 2 > first_usable) {
    return invalid("first usable lba is too low");
  }
  if (!std::all_of(h.begin() + static_cast<std::ptrdiff_t>(header_size), h.end(),
                   [](std::uint8_t b) { return b == 0; })) {
    return invalid("reserved header tail is not all empty");
  }
  return GptHeader{.sector = sector,
                   .first_usable = first_usable,
                   .last_usable = last_usable,
                   .entry_count = entry_count,
                   .entry_size = entry_size,
                   .entry_crc = le32(h, kHeaderEntryCrc),
                   .array_length = array_length};
}

bool is_unused(Bytes entry) {
  const Bytes type = entry.subspan(kEntryTypeGuid, 16);
  return std::all_of(type.begin(), type.end(), [](std::uint8_t b) { return b == 0; });
}

// A used entry as the array held it: its number and the bytes that the reader decodes.
struct UsedEntry {
  std::uint64_t index;
  std::array<std::uint8_t, kEntryMinSize> bytes;
};

// Reads the entry array, which follows the header sector (no second seek), through its
// CRC in pieces of whole entries, keeping only the used entries' first 128 bytes: memory
// is one piece and 136 bytes a used entry (at most 65535 of them, 9 MiB), not the array
// the header claims. The used entries are checked and decoded only once the CRC has
// matched, so a broken array is reported as such whatever its entries hold.
Result<Entries> read_gpt_entries(ByteSource& image, const GptHeader& header) {
  // A source that knows its size refuses a claim it cannot hold before anything is read.
  if (const std::optional<std::uint64_t> left = image.bytes_left();
      left && *left < header.array_length) {
    return std::unexpected(Error::unexpected_eof(kShortReadText));
  }
  // Both below 2^16 and the piece at least one entry, so these fit in any size_t.
  const std::size_t entry_size = header.entry_size;
  const std::size_t per_piece = kEntryArrayPiece / entry_size;
  const std::size_t piece_size = static_cast<std::size_t>(
      std::min<std::uint64_t>(header.array_length, std::uint64_t{per_piece} * entry_size));
  const auto piece = std::make_unique_for_overwrite<std::uint8_t[]>(piece_size);
  std::vector<UsedEntry> used;
  std::uint32_t crc = 0;
  for (std::uint64_t first = 0; first < header.entry_count; first += per_piece) {
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(per_piece, header.entry_count - first));
    const std::span<std::uint8_t> bytes(piece.get(), count * entry_size);
    if (Status read = image.read_exact(bytes); !read) {
      return std::unexpected(read.error());
    }
    crc = crc32(bytes, crc);
    for (std::size_t i = 0; i < count; ++i) {
      const Bytes entry = Bytes(bytes).subspan(i * entry_size, kEntryMinSize);
      if (!is_unused(entry)) {  // an unused entry's number still counts
        used.push_back(UsedEntry{first + i, take<kEntryMinSize>(entry, 0)});
      }
    }
  }
  if (crc != header.entry_crc) {
    return invalid("table crc invalid");
  }
  Entries entries;
  entries.reserve(used.size());
  for (const UsedEntry& entry : used) {
    auto parsed = parse_gpt_entry(entry.bytes, entry.index, header.sector, header.first_usable,
                                  header.last_usable);
    if (!parsed) {
      return std::unexpected(parsed.error());
    }
    entries.push_back(std::move(*parsed));
  }
  return entries;
}

Result<Entries> read_gpt(ByteSource& image, std::size_t sector) {
  if (sector == 0) {
    return invalid("protective partition starts at lba 0, which gives no sector size");
  }
  if (sector < kHeaderMinSize) {
    return invalid("sector size " + std::to_string(sector) + " is smaller than a GPT header");
  }
  std::vector<std::uint8_t> header_sector(sector);
  if (Status read = read_at(image, sector, header_sector); !read) {
    return std::unexpected(read.error());
  }
  const Result<GptHeader> header = check_gpt_header(header_sector, sector);
  if (!header) {
    return std::unexpected(header.error());
  }
  return read_gpt_entries(image, *header);
}

}  // namespace

Result<Entries> read_partition_table(ByteSource& image, const ReaderOptions& options) {
  std::array<std::uint8_t, kMbrSectorSize> sector;
  if (Status read = read_at(image, 0, sector); !read) {
    return std::unexpected(read.error());
  }
  if (sector[kMbrSignature] != kMbrSignatureBytes[0] ||
      sector[kMbrSignature + 1] != kMbrSignatureBytes[1]) {
    return std::unexpected(Error::not_found());
  }
  auto entries = parse_mbr(sector);
  if (!entries) {
    return entries;
  }
  if (is_protective(*entries)) {
    if (options.read_gpt == GptMode::never) {
      return entries;
    }
    // A protective entry at LBA n gives n × 512-byte sectors: LBA 1 gives 512, LBA 8 4096.
    // is_protective takes LBA 32 at most, so the size fits a size_t on any target.
    const std::size_t sector_size = options.sector_size
                                        ? *options.sector_size
                                        : static_cast<std::size_t>(entries->front().start);
    return read_gpt(image, sector_size);
  }
  if (options.read_mbr == MbrMode::never) {
    return std::unexpected(Error::not_found());
  }
  return entries;
}

}  // namespace kelvane
