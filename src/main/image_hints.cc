#include "main/image_hints.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/lines.h"
#include "base/output.h"
#include "base/shell_word.h"
#include "image/ext_super_block.h"
#include "image/fat_boot_sector.h"
#include "image/image_format.h"
#include "image/partition_table.h"
#include "image/partition_types.h"
#include "main/hint_phrases.h"

namespace kelvane {

namespace {

// How a compression is named and undone.
struct Unpacker {
  const char* name;
  const char* suffix;  // the one the unpacker knows how to take off
  const char* unpack;  // the command, keeping the compressed file
};

Unpacker unpacker_of(Compression compression) {
  switch (compression) {
    case Compression::xz:
      return {"xz", ".xz", "xz -dk"};
    case Compression::gzip:
      return {"gzip", ".gz", "gzip -dk"};
    case Compression::bzip2:
      return {"bzip2", ".bz2", "bzip2 -dk"};
    case Compression::zstd:
      return {"zstd", ".zst", "zstd -d"};
  }
  return {"", "", ""};
}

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
  if (const std::optional<Compression> compression = compression_of(head)) {
    const Unpacker c = unpacker_of(*compression);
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
  if (head.size() < kMbrSectorSize) {
    return name + " has only " + std::to_string(head.size()) +
           (head.size() == 1 ? " byte" : " bytes") +
           ", less than one 512-byte sector: it cannot be a disk image";
  }
  return {};
}

namespace {

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         std::equal(suffix.begin(), suffix.end(),
                    text.end() - static_cast<std::ptrdiff_t>(suffix.size()), [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

// The file name in `path`: what follows its last slash.
std::string_view file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A program that writes the raw disk from an image of its format into a file it names.
struct Converter {
  ImageFormat format;
  const char* what;                     // "a qcow2 disk image (QEMU's)"
  const char* tool;                     // the program...
  const char* package;                  // ...and Debian's package that has it
  const char* command;                  // the words before the image's path and the output's
  std::array<const char*, 2> suffixes;  // those the format's files are named with, or null
};

const Converter kConverters[] = {
    {ImageFormat::qcow,
     "a qcow disk image (QEMU's first format)",
     "qemu-img",
     "qemu-utils",
     "qemu-img convert -f qcow -O raw",
     {".qcow", nullptr}},
    {ImageFormat::qcow2,
     "a qcow2 disk image (QEMU's)",
     "qemu-img",
     "qemu-utils",
     "qemu-img convert -f qcow2 -O raw",
     {".qcow2", ".qcow"}},
    {ImageFormat::vhd,
     "a dynamic VHD disk image (Virtual PC, Hyper-V)",
     "qemu-img",
     "qemu-utils",
     "qemu-img convert -f vpc -O raw",
     {".vhd", ".vpc"}},
    {ImageFormat::vhdx,
     "a VHDX disk image (Hyper-V)",
     "qemu-img",
     "qemu-utils",
     "qemu-img convert -f vhdx -O raw",
     {".vhdx", nullptr}},
    {ImageFormat::vmdk,
     "a VMDK disk image (VMware)",
     "qemu-img",
     "qemu-utils",
     "qemu-img convert -f vmdk -O raw",
     {".vmdk", nullptr}},
    {ImageFormat::vmdk_descriptor,
     "a VMDK descriptor (VMware's text that names the files holding the disk)",
     "qemu-img",
     "qemu-utils",
     "qemu-img convert -f vmdk -O raw",
     {".vmdk", nullptr}},
    {ImageFormat::android_sparse,
     "an Android sparse image",
     "simg2img",
     "android-sdk-libsparse-utils",
     "simg2img",
     {".simg", ".sparse"}},
};

// The names the raw disk may get, in the order they are offered: the image's own with its
// format's suffix taken off (and ".img" put on where that leaves none), then the whole name
// with ".raw" after it, which never is the image's.
std::vector<std::string> raw_names(std::string_view path, const Converter& converter) {
  std::vector<std::string> names;
  const std::string_view file = file_name_of(path);
  for (const char* suffix : converter.suffixes) {
    if (suffix == nullptr || file.size() <= std::string_view(suffix).size() ||
        !ends_with_ignoring_case(file, suffix)) {
      continue;
    }
    std::string stem(path.substr(0, path.size() - std::string_view(suffix).size()));
    const std::string_view left = file_name_of(stem);
    if (left == "." || left == "..") {
      break;
    }
    names.push_back(ends_with_ignoring_case(stem, ".img") ? stem : stem + ".img");
    break;
  }
  names.push_back(std::string(path) + ".raw");
  return names;
}

// The name of a file in a zip archive as unzip's own patterns take it literally: its
// wildcards (and the backslash) escaped, and a first '-' too, which would read as an option.
std::string unzip_pattern(std::string_view name) {
  std::string pattern;
  for (const char c : name) {
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']' ||
        (c == '-' && pattern.empty())) {
      pattern += '\\';
    }
    pattern += c;
  }
  return pattern;
}

// Where unzip puts a file of the archive, from the folder it unpacks into: it drops a leading
// "/", and every "." and ".." part of the name (so that nothing lands outside that folder).
std::string unzipped_name(std::string_view name) {
  std::string path;
  for (const std::string_view part : TextPieces(name, "/", true)) {
    if (part == "." || part == "..") {
      continue;
    }
    path += (path.empty() ? "" : "/") + std::string(part);
  }
  return path;
}

// Whether a file of a zip archive is a disk image by its name. macOS adds a file of its own
// for each file, its name with "._" in front, under "__MACOSX/" or beside it: not an image.
bool is_image_name(std::string_view name) {
  return ends_with_ignoring_case(name, ".img") && !name.starts_with("__MACOSX/") &&
         !file_name_of(name).starts_with("._");
}

std::string quoted_names(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 3;
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ");
    text += "'" + printable(names[i]) + "'";
  }
  if (names.size() > kShown) {
    text += " and " + std::to_string(names.size() - kShown) + " more";
  }
  return text;
}

std::string files(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " file" : " files");
}

}  // namespace

std::string format_problem(ImageFormat format, std::string_view path,
                           const std::function<bool(const std::string&)>& taken) {
  const std::string name = "'" + printable(path) + "'";
  if (format == ImageFormat::seven_zip) {
    // 7-Zip unpacks into the current folder unless told another (-o, its folder joined on).
    const std::size_t slash = path.rfind('/');
    std::string command = "7z x ";
    if (slash != std::string_view::npos) {
      command += "-o" + shell_word(slash == 0 ? "/" : path.substr(0, slash)) + " ";
    }
    return name +
           " is a 7z archive, not a disk image: unpack the image in it (7z: package p7zip-full) "
           "with: " +
           command + shell_word(path);
  }
  const auto converter = std::find_if(std::begin(kConverters), std::end(kConverters),
                                      [format](const Converter& c) { return c.format == format; });
  if (converter == std::end(kConverters)) {
    return {};
  }
  const std::string text = name + " is " + converter->what + ", not a raw disk image: ";
  const std::vector<std::string> names = raw_names(path, *converter);
  for (const std::string& raw : names) {
    if (!taken(raw)) {
      return text + "convert it to '" + printable(raw) + "' (" + converter->tool + ": package " +
             converter->package + ") with: " + converter->command + " " + shell_word(path) + " " +
             shell_word(raw);
    }
  }
  return text + "convert it with " + converter->tool + " (package " + converter->package +
         ") to a file of a new name: " + quoted_names(names) +
         (names.size() == 1 ? " exists already, and " : " exist already, and ") + converter->tool +
         (names.size() == 1 ? " would overwrite it" : " would overwrite them");
}

std::string zip_problem(std::span<const std::uint8_t> head,
                        const std::expected<ZipListing, ZipFault>& listing, std::string_view path) {
  const std::string name = "'" + printable(path) + "'";
  const std::string list = ": see what it holds with: unzip -l " + shell_word(path);
  if (!listing) {
    switch (listing.error()) {
      case ZipFault::no_end_record: {
        std::string text = name +
                           " is a zip archive without its end, which lists its files: it is " +
                           std::string(kCutShort);
        if (const std::optional<std::string> first = first_zip_entry_name(head)) {
          text += "; its first file is '" + printable(*first) + "'";
        }
        return text;
      }
      case ZipFault::damaged_directory:
        return name +
               " is a zip archive whose list of files, at its end, is damaged: it points "
               "outside the archive or at no list (cut short, or changed?)";
      case ZipFault::unreadable:
        return name + " is a zip archive whose list of files could not be read" + list;
    }
    return {};
  }
  if (!listing->names_read) {
    return name + " is a zip archive of " + files(listing->entry_count) +
           ", too many to look through for the image" + list;
  }
  if (listing->entry_count == 0) {
    return name + " is an empty zip archive";
  }
  std::vector<std::string> images;
  std::copy_if(listing->names.begin(), listing->names.end(), std::back_inserter(images),
               is_image_name);
  if (images.empty()) {
    return name + " is a zip archive without a .img file (it holds " + files(listing->entry_count) +
           ")" + list;
  }
  if (images.size() > 1) {
    return name + " is a zip archive holding " + std::to_string(images.size()) + " .img files, " +
           quoted_names(images) +
           ", not one disk image: see what it holds, to unpack the one you mean, with: unzip -l " +
           shell_word(path);
  }
  // unzip unpacks into the current folder unless told another: beside the archive, as the
  // unpackers of compressed files put the image.
  const std::size_t slash = path.rfind('/');
  std::string command = "unzip ";
  std::string unpacked = unzipped_name(images.front());
  if (slash != std::string_view::npos) {
    command += "-d " + shell_word(slash == 0 ? "/" : path.substr(0, slash)) + " ";
    unpacked = std::string(path.substr(0, slash + 1)) + unpacked;
  }
  return name + " is a zip archive, not a disk image: unpack the image in it to '" +
         printable(unpacked) + "' (unzip: package unzip) with: " + command + shell_word(path) +
         " " + shell_word(unzip_pattern(images.front()));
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
