#include "image/zip_directory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "image/byte_source.h"
#include "image/zip_builder.h"
#include "support/bytes.h"

namespace kelvane {
namespace {

using testing_support::put_le;
using Bytes = std::vector<std::uint8_t>;

std::expected<ZipListing, ZipFault> listing_of(const Bytes& bytes) {
  MemoryByteSource source(bytes);
  return read_zip_listing(source, bytes.size());
}

TEST(ZipDirectory, ListsTheNamesTheDirectoryHolds) {
  const std::vector<std::string> names{"2024-11-19-raspios-bookworm-arm64-lite.img", "boot/",
                                       "README.txt"};
  const struct {
    const char* name;
    Archive archive;
  } cases[] = {
      {"the end record last", {names}},
      {"an archive comment after it", {names, "made by pi-gen"}},
      {"a comment of the largest size", {names, std::string(0xFFFF, 'c')}},
      {"zip64's records", {names, "", true}},
      {"zip64's records and a comment", {names, "made by pi-gen", true}},
      {"one name", {{"pi.img"}}},
  };
  for (const auto& c : cases) {
    const auto listing = listing_of(archive_bytes(c.archive));
    ASSERT_TRUE(listing.has_value()) << c.name;
    EXPECT_EQ(listing->entry_count, c.archive.names.size()) << c.name;
    EXPECT_EQ(listing->names, c.archive.names) << c.name;
    EXPECT_TRUE(listing->names_read) << c.name;
  }
}

TEST(ZipDirectory, AnEmptyArchiveIsItsEndRecord) {
  const Bytes bytes = archive_bytes({{}, "", false, 0});
  ASSERT_EQ(bytes.size(), 22u);
  const auto listing = listing_of(bytes);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->entry_count, 0u);
  EXPECT_TRUE(listing->names.empty());
}

// The end record, then the place of what it points at, broken one field at a time.
TEST(ZipDirectory, TellsACutShortArchiveFromADamagedOne) {
  const Bytes whole = archive_bytes({{"pi.img", "notes.txt"}});
  const Bytes wide = archive_bytes({{"pi.img"}, "", true});
  const std::size_t end_at = whole.size() - 22;
  const auto changed = [](Bytes bytes, std::size_t at, std::uint64_t value, int size) {
    put_le(bytes, at, value, size);
    return bytes;
  };
  const struct {
    const char* name;
    Bytes bytes;
    ZipFault fault;
  } cases[] = {
      {"cut short before its end", Bytes(whole.begin(), whole.end() - 1), ZipFault::no_end_record},
      {"shorter than an end record", Bytes(whole.begin(), whole.begin() + 21),
       ZipFault::no_end_record},
      {"nothing", {}, ZipFault::no_end_record},
      {"a comment longer than what follows", changed(whole, end_at + 20, 1, 2),
       ZipFault::no_end_record},
      {"the directory past the end record", changed(whole, end_at + 16, end_at - 10, 4),
       ZipFault::damaged_directory},
      {"the directory larger than the archive", changed(whole, end_at + 12, 1u << 30, 4),
       ZipFault::damaged_directory},
      {"more entries counted than the directory holds", changed(whole, end_at + 10, 3, 2),
       ZipFault::damaged_directory},
      {"the directory at bytes that are none", changed(whole, end_at + 16, 8, 4),
       ZipFault::damaged_directory},
      {"a name longer than the directory", changed(whole, 64 + 28, 0xFFFF, 2),
       ZipFault::damaged_directory},
      {"full fields without a zip64 locator", changed(whole, end_at + 16, 0xFFFFFFFF, 4),
       ZipFault::damaged_directory},
      {"a zip64 locator pointing past the end", changed(wide, wide.size() - 22 - 12, 1u << 20, 8),
       ZipFault::damaged_directory},
  };
  for (const auto& c : cases) {
    const auto listing = listing_of(c.bytes);
    ASSERT_FALSE(listing.has_value()) << c.name;
    EXPECT_EQ(listing.error(), c.fault) << c.name;
  }
}

TEST(ZipDirectory, ADirectoryPastTheLimitIsCountedNotRead) {
  // The end record's figures alone: the directory's bytes are never looked at.
  Bytes bytes(kZipDirectoryReadLimit + 1, 0);
  append_text(bytes, "PK\x05\x06");
  append_le(bytes, 0, 4);
  append_le(bytes, 40000, 2);
  append_le(bytes, 40000, 2);
  append_le(bytes, kZipDirectoryReadLimit + 1, 4);
  append_le(bytes, 0, 4);
  append_le(bytes, 0, 2);
  const auto listing = listing_of(bytes);
  ASSERT_TRUE(listing.has_value());
  EXPECT_FALSE(listing->names_read);
  EXPECT_EQ(listing->entry_count, 40000u);
  EXPECT_TRUE(listing->names.empty());
}

TEST(ZipDirectory, WithoutTheArchiveSizeNothingIsRead) {
  const Bytes bytes = archive_bytes({{"pi.img"}});
  MemoryByteSource source(bytes);
  const auto listing = read_zip_listing(source, std::nullopt);
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error(), ZipFault::unreadable);
}

// Which bytes the reader asks for: an archive without a comment costs the last 22 bytes and
// the directory, nothing more.
class RecordingSource final : public ByteSource {
 public:
  explicit RecordingSource(const Bytes& bytes) : source_(bytes) {}
  Status seek(std::uint64_t offset) override {
    at_ = offset;
    return source_.seek(offset);
  }
  Status read_exact(std::span<std::uint8_t> out) override {
    reads.emplace_back(at_, out.size());
    at_ += out.size();
    return source_.read_exact(out);
  }
  std::vector<std::pair<std::uint64_t, std::size_t>> reads;

 private:
  MemoryByteSource source_;
  std::uint64_t at_ = 0;
};

TEST(ZipDirectory, ReadsTheEndThenTheDirectoryOnly) {
  const Bytes bytes = archive_bytes({{"pi.img"}});
  RecordingSource source(bytes);
  ASSERT_TRUE(read_zip_listing(source, bytes.size()).has_value());
  const std::size_t directory_size = 46 + 6 + 7;
  const std::vector<std::pair<std::uint64_t, std::size_t>> expected{{bytes.size() - 22, 22},
                                                                    {64, directory_size}};
  EXPECT_EQ(source.reads, expected);
}

TEST(ZipDirectory, TheFirstLocalHeaderNamesTheFirstFile) {
  Bytes head;
  append_text(head, "PK\x03\x04");
  head.resize(30);
  put_le(head, 26, 6, 2);
  append_text(head, "pi.img");
  EXPECT_EQ(first_zip_entry_name(head), "pi.img");
  EXPECT_EQ(first_zip_entry_name(Bytes(head.begin(), head.end() - 1)), std::nullopt)
      << "the name cut off";
  Bytes unnamed(head.begin(), head.begin() + 30);
  put_le(unnamed, 26, 0, 2);
  EXPECT_EQ(first_zip_entry_name(unnamed), std::nullopt) << "no name";
  Bytes other = head;
  other[3] = 0x06;
  EXPECT_EQ(first_zip_entry_name(other), std::nullopt) << "no local header";
}

}  // namespace
}  // namespace kelvane
