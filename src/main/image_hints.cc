#include "main/image_hints.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/output.h"
#include "base/shell_word.h"
#include "image/ext_super_block.h"
#include "image/fat_boot_sector.h"
#include "image/partition_types.h"

namespace kelvane {

namespace {

constexpr std::size_t kSector = 512;

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix,
                 std::size_t at = 0) {
  return bytes.size() >= at + prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

struct Compression {
  const char* name;
  std::array<std::uint8_t, 6> magic;
  std::size_t magic_size;
  const char* suffix;  // the one the unpacker knows how to take off
  const char* unpack;  // the command, keeping the compressed file
};

const Compression kCompressions[] = {
    {"xz", {0xFD, '7', 'z', 'X', 'Z', 0x00}, 6, ".xz", "xz -dk"},
    {"gzip", {0x1F, 0x8B}, 2, ".gz", "gzip -dk"},
    {"bzip2", {'B', 'Z', 'h'}, 3, ".bz2", "bzip2 -dk"},
    {"zstd", {0x28, 0xB5, 0x2F, 0xFD}, 4, ".zst", "zstd -d"},
};

std::optional<std::string> bare_file_system(std::span<const std::uint8_t> head) {
  if (has_ext_magic(head)) {
    return "an ext2/ext3/ext4 file system";
  }
  if (has_fat_boot_sector(head)) {
    return "a FAT file system";
  }
  return std::nullopt;
}

// The partition's number as the tools count: its slot plus one.
std::string number_of(const PartitionEntry& entry) { return std::to_string(entry.index + 1); }

bool passes(std::vector<PartitionEntry> entries) {
  return check_pi_layout(std::move(entries)).has_value();
}

}  // namespace

std::string file_kind_problem(const struct stat& status, std::string_view path) {
  const std::string name = "'" + printable(path) + "'";
  if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
    return {};
  }
  if (S_ISDIR(status.st_mode)) {
    return name + " is a directory; name the image file in it";
  }
  const char* kind = S_ISFIFO(status.st_mode)   ? "a pipe"
                     : S_ISCHR(status.st_mode)  ? "a character device"
                     : S_ISSOCK(status.st_mode) ? "a socket"
                                                : "no regular file";
  return name + " is " + kind +
         "; an image must be a file or a block device, which can be read at any offset: save "
         "it to a file first";
}

std::string content_problem(std::span<const std::uint8_t> head, std::string_view path) {
  const std::string name = "'" + printable(path) + "'";
  for (const Compression& c : kCompressions) {
    if (!starts_with(head, std::span(c.magic.data(), c.magic_size))) {
      continue;
    }
    std::string text = name + " is compressed with " + c.name;
    // The unpacker takes the suffix off the file's own name, and refuses to when that leaves
    // no file name: ".xz" leaves nothing, "..xz" the folder ".".
    const std::size_t slash = path.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!file.ends_with(c.suffix)) {
      return text + "; unpack it first (" + c.unpack + " wants a name ending in " + c.suffix + ")";
    }
    const std::string_view left = file.substr(0, file.size() - std::string_view(c.suffix).size());
    if (left.empty() || left == "." || left == "..") {
      return text + "; unpack it first (" + c.unpack + " wants a name ending in " + c.suffix +
             ", with a file name before it)";
    }
    const std::string_view unpacked =
        path.substr(0, path.size() - std::string_view(c.suffix).size());
    return text + ": unpack it to '" + printable(unpacked) + "' with: " + c.unpack + " " +
           shell_word(path);
  }
  if (const std::optional<std::string> file_system = bare_file_system(head)) {
    return name + " holds " + *file_system +
           " on its own, not a disk image with a partition table (a copy of one partition?)";
  }
  if (head.size() < kSector) {
    return name + " has only " + std::to_string(head.size()) +
           (head.size() == 1 ? " byte" : " bytes") +
           ", less than one 512-byte sector: it cannot be a disk image";
  }
  return {};
}

std::string describe(const LayoutMismatch& mismatch) {
  switch (mismatch.failed) {
    case LayoutTest::partition_count:
      return "found " + std::to_string(mismatch.partition_count) +
             (mismatch.partition_count == 1 ? " partition" : " partitions") + ", expected 2";
    case LayoutTest::first_is_mbr:
      return "the table is a GPT, expected an MBR table";
    case LayoutTest::second_is_mbr:
      return "the second partition is a GPT entry, expected an MBR entry";
    case LayoutTest::first_bootable:
      return "the first partition is not marked bootable";
    case LayoutTest::first_type:
      return "the first partition has type 0x" + hex_digits(mismatch.type_code, 2) +
             ", expected 0x" + hex_digits(kMbrTypeFat32Lba, 2) + " (FAT32 with LBA addressing)";
    case LayoutTest::second_not_bootable:
      return "the second partition is marked bootable, expected it not to be";
    case LayoutTest::second_type:
      return "the second partition has type 0x" + hex_digits(mismatch.type_code, 2) +
             ", expected 0x" + hex_digits(kMbrTypeLinux, 2) + " (Linux)";
  }
  return "unknown layout mismatch";
}

constexpr std::string_view kBootFlag =
    "one byte in each partition's entry of the MBR that the Pi's firmware ignores (sfdisk changes "
    "those bytes and nothing else)";

// The Linux partition comes first in the table and the FAT one second. When the FAT one lies
// first on the disk, sorting the table by position mends it (with the boot flag set after,
// where it is not).
std::string wrong_order(const std::vector<PartitionEntry>& entries, std::string_view image_path) {
  const auto& fat = std::get<Mbr>(entries[1].kind);
  std::string text =
      "the partitions are in the wrong order: the first in the table is the Linux one (type "
      "0x83), the second the FAT one (type 0x" +
      hex_digits(fat.type_code, 2) + "); the boot partition must come first";
  if (entries[1].start >= entries[0].start) {
    return text + ", and it lies after the root partition on the disk too";
  }
  // sfdisk --reorder numbers the partitions in the order they lie on the disk.
  std::vector<PartitionEntry> sorted{entries[1], entries[0]};
  sorted[0].index = 0;
  sorted[1].index = 1;
  std::string command = "sfdisk --reorder " + shell_word(image_path);
  if (!passes(sorted)) {
    std::get<Mbr>(sorted[0].kind).bootable = true;
    std::get<Mbr>(sorted[1].kind).bootable = false;
    command += " && sfdisk --activate " + shell_word(image_path) + " 1";
    if (!passes(sorted)) {
      return text;
    }
  }
  return text + "; it lies first on the disk: put the table in the disk's order with: " + command;
}

namespace {

// The one change that a single command makes for the failed test, made on `first` and
// `second` (the entries as the table lists them; `boot` the first): the words that lead to the
// command, and the command. Nothing when no single command mends the test.
struct OneChange {
  std::string words;
  std::string command;
};

std::optional<OneChange> one_change(const LayoutMismatch& mismatch, Mbr& first, Mbr& second,
                                    const PartitionEntry& boot, std::string_view image_path) {
  switch (mismatch.failed) {
    case LayoutTest::first_bootable:
    case LayoutTest::second_not_bootable:
      // --activate marks the partitions it names and clears the flag of all the others.
      first.bootable = true;
      second.bootable = false;
      return OneChange{mismatch.failed == LayoutTest::first_bootable
                           ? "; images are often made without the boot flag, " +
                                 std::string(kBootFlag) + ": set it with: "
                           : "; only the boot partition may carry the boot flag, " +
                                 std::string(kBootFlag) + ": move it with: ",
                       "sfdisk --activate " + shell_word(image_path) + " " + number_of(boot)};
    case LayoutTest::first_type:
      // Not 0x0c, or this test would have passed: one of the other FAT codes.
      if (!is_fat_type(mismatch.type_code)) {
        return std::nullopt;
      }
      first.type_code = kMbrTypeFat32Lba;
      return OneChange{
          "; it is FAT all the same: give it the FAT32 LBA type with: ",
          "sfdisk --part-type " + shell_word(image_path) + " " + number_of(boot) + " c"};
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string layout_problem(const std::vector<PartitionEntry>& entries,
                           const LayoutMismatch& mismatch, std::string_view image_path) {
  const std::string text = describe(mismatch);
  if (entries.size() != 2) {
    return text;
  }
  std::vector<PartitionEntry> changed = entries;
  Mbr* const first = std::get_if<Mbr>(&changed[0].kind);
  Mbr* const second = std::get_if<Mbr>(&changed[1].kind);
  if (first == nullptr || second == nullptr) {
    return text;
  }
  if (first->type_code == kMbrTypeLinux && is_fat_type(second->type_code)) {
    return wrong_order(entries, image_path);
  }
  const std::optional<OneChange> change =
      one_change(mismatch, *first, *second, entries[0], image_path);
  // More than that one change may be needed.
  if (!change || !passes(std::move(changed))) {
    return text;
  }
  return text + change->words + change->command;
}

}  // namespace kelvane
