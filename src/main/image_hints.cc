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

std::string layout_problem(const std::vector<PartitionEntry>& entries,
                           const LayoutMismatch& mismatch, std::string_view image_path) {
  std::string text = describe(mismatch);
  if (entries.size() != 2) {
    return text;
  }
  // The one change that a single command makes, tried on the entries first.
  std::vector<PartitionEntry> changed = entries;
  std::string command;
  const auto mbr = [&changed](std::size_t i) -> Mbr* { return std::get_if<Mbr>(&changed[i].kind); };
  if (mbr(0) == nullptr || mbr(1) == nullptr) {
    return text;
  }
  if (mbr(0)->type_code == kMbrTypeLinux && is_fat_type(mbr(1)->type_code)) {
    return wrong_order(entries, image_path);
  }
  switch (mismatch.failed) {
    case LayoutTest::first_bootable:
    case LayoutTest::second_not_bootable:
      // --activate marks the partitions it names and clears the flag of all the others.
      mbr(0)->bootable = true;
      mbr(1)->bootable = false;
      command = "sfdisk --activate " + shell_word(image_path) + " " + number_of(entries[0]);
      text += mismatch.failed == LayoutTest::first_bootable
                  ? "; images are often made without the boot flag, " + std::string(kBootFlag) +
                        ": set it with: "
                  : "; only the boot partition may carry the boot flag, " + std::string(kBootFlag) +
                        ": move it with: ";
      break;
    case LayoutTest::first_type:
      // Not 0x0c, or this test would have passed: one of the other FAT codes.
      if (!is_fat_type(mismatch.type_code)) {
        return text;
      }
      mbr(0)->type_code = kMbrTypeFat32Lba;
      command = "sfdisk --part-type " + shell_word(image_path) + " " + number_of(entries[0]) + " c";
      text += "; it is FAT all the same: give it the FAT32 LBA type with: ";
      break;
    default:
      return text;
  }
  if (!passes(std::move(changed))) {
    return describe(mismatch);  // more than that one change is needed
  }
  return text + command;
}

}  // namespace kelvane
