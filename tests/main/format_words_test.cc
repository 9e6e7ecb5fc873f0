// The words of an image in another format than the raw disk, and the commands in them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "image/image_format.h"
#include "image/zip_directory.h"
#include "main/image_hints.h"

namespace kelvane {
namespace {

TEST(FormatWords, NameTheRawImageThatIsNotThereYet) {
  const struct {
    ImageFormat format;
    const char* path;
    std::set<std::string> taken;
    const char* words;
  } cases[] = {
      {ImageFormat::qcow2,
       "PI.QCOW2",
       {},
       "'PI.QCOW2' is a qcow2 disk image (QEMU's), not a raw disk image: convert it to 'PI.img' "
       "(qemu-img: package qemu-utils) with: qemu-img convert -f qcow2 -O raw PI.QCOW2 PI.img"},
      {ImageFormat::qcow2,
       "my pi.img.qcow",
       {},
       "'my pi.img.qcow' is a qcow2 disk image (QEMU's), not a raw disk image: convert it to "
       "'my pi.img' (qemu-img: package qemu-utils) with: qemu-img convert -f qcow2 -O raw 'my "
       "pi.img.qcow' 'my pi.img'"},
      {ImageFormat::vhd,
       "-pi.vpc",
       {},
       "'-pi.vpc' is a dynamic VHD disk image (Virtual PC, Hyper-V), not a raw disk image: "
       "convert it to '-pi.img' (qemu-img: package qemu-utils) with: qemu-img convert -f vpc -O "
       "raw ./-pi.vpc ./-pi.img"},
      // Nothing, ".", "..": no file name left before the suffix.
      {ImageFormat::vhdx,
       "dl/.vhdx",
       {},
       "'dl/.vhdx' is a VHDX disk image (Hyper-V), not a raw disk image: convert it to "
       "'dl/.vhdx.raw' (qemu-img: package qemu-utils) with: qemu-img convert -f vhdx -O raw "
       "dl/.vhdx dl/.vhdx.raw"},
      {ImageFormat::vmdk,
       "..vmdk",
       {},
       "'..vmdk' is a VMDK disk image (VMware), not a raw disk image: convert it to '..vmdk.raw' "
       "(qemu-img: package qemu-utils) with: qemu-img convert -f vmdk -O raw ..vmdk ..vmdk.raw"},
      {ImageFormat::android_sparse,
       "rootfs.sparse",
       {"rootfs.img"},
       "'rootfs.sparse' is an Android sparse image, not a raw disk image: convert it to "
       "'rootfs.sparse.raw' (simg2img: package android-sdk-libsparse-utils) with: simg2img "
       "rootfs.sparse rootfs.sparse.raw"},
      {ImageFormat::qcow,
       "disk",
       {"disk.raw"},
       "'disk' is a qcow disk image (QEMU's first format), not a raw disk image: convert it "
       "with qemu-img (package qemu-utils) to a file of a new name: 'disk.raw' exists already, "
       "and qemu-img would overwrite it"},
      {ImageFormat::qcow2,
       "pi.qcow2",
       {"pi.img", "pi.qcow2.raw"},
       "'pi.qcow2' is a qcow2 disk image (QEMU's), not a raw disk image: convert it with "
       "qemu-img (package qemu-utils) to a file of a new name: 'pi.img' and 'pi.qcow2.raw' "
       "exist already, and qemu-img would overwrite them"},
      {ImageFormat::seven_zip,
       "/pi.7z",
       {},
       "'/pi.7z' is a 7z archive, not a disk image: unpack the image in it (7z: package "
       "p7zip-full) "
       "with: 7z x -o/ /pi.7z"},
      {ImageFormat::seven_zip,
       "-dl/pi.7z",
       {},
       "'-dl/pi.7z' is a 7z archive, not a disk image: unpack the image in it (7z: package "
       "p7zip-full) with: 7z x -o./-dl ./-dl/pi.7z"},
  };
  for (const auto& c : cases) {
    const auto taken = [&c](const std::string& path) { return c.taken.contains(path); };
    EXPECT_EQ(format_problem(c.format, c.path, taken), c.words) << c.path;
  }
}

TEST(FormatWords, NameTheOneImageInAZip) {
  const auto listing = [](std::vector<std::string> names) {
    return std::expected<ZipListing, ZipFault>(ZipListing{names.size(), names, true});
  };
  const std::vector<std::uint8_t> no_head;
  const struct {
    const char* path;
    std::expected<ZipListing, ZipFault> listing;
    const char* words;
  } cases[] = {
      {"/pi.zip", listing({"boot/", "pi.IMG", "__MACOSX/._pi.IMG", "._pi.IMG"}),
       "'/pi.zip' is a zip archive, not a disk image: unpack the image in it to '/pi.IMG' "
       "(unzip: package unzip) with: unzip -d / /pi.zip pi.IMG"},
      // unzip reads its own wildcards in the names it is given, and a first '-' as an option.
      {"a b/x.zip", listing({"out/-a*b?[1]\\.img"}),
       "'a b/x.zip' is a zip archive, not a disk image: unpack the image in it to 'a "
       "b/out/-a*b?[1]\\.img' (unzip: package unzip) with: unzip -d 'a b' 'a b/x.zip' "
       "'out/-a\\*b\\?\\[1\\]\\\\.img'"},
      // unzip drops a leading "/" and every "." and ".." part: nothing lands outside the folder.
      {"d/x.zip", listing({"../../up/./pi.img"}),
       "'d/x.zip' is a zip archive, not a disk image: unpack the image in it to 'd/up/pi.img' "
       "(unzip: package unzip) with: unzip -d d d/x.zip ../../up/./pi.img"},
      {"x.zip", listing({"//abs//pi.img"}),
       "'x.zip' is a zip archive, not a disk image: unpack the image in it to 'abs/pi.img' "
       "(unzip: package unzip) with: unzip x.zip //abs//pi.img"},
      {"x.zip", listing({"-x.img"}),
       "'x.zip' is a zip archive, not a disk image: unpack the image in it to '-x.img' (unzip: "
       "package unzip) with: unzip x.zip '\\-x.img'"},
      {"x.zip", listing({"a.img", "b.img", "c.img", "d.img", "e.img"}),
       "'x.zip' is a zip archive holding 5 .img files, 'a.img', 'b.img', 'c.img' and 2 more, "
       "not one disk image: see what it holds, to unpack the one you mean, with: unzip -l x.zip"},
      {"x.zip", listing({"notes.txt"}),
       "'x.zip' is a zip archive without a .img file (it holds 1 file): see what it holds with: "
       "unzip -l x.zip"},
      {"x.zip", listing({}), "'x.zip' is an empty zip archive"},
      {"x.zip", ZipListing{40000, {}, false},
       "'x.zip' is a zip archive of 40000 files, too many to look through for the image: see "
       "what it holds with: unzip -l x.zip"},
      {"x.zip", std::unexpected(ZipFault::no_end_record),
       "'x.zip' is a zip archive without its end, which lists its files: it is cut short (an "
       "interrupted download or copy?)"},
      {"x.zip", std::unexpected(ZipFault::damaged_directory),
       "'x.zip' is a zip archive whose list of files, at its end, is damaged: it points outside "
       "the archive or at no list (cut short, or changed?)"},
      {"x.zip", std::unexpected(ZipFault::unreadable),
       "'x.zip' is a zip archive whose list of files could not be read: see what it holds "
       "with: unzip -l x.zip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zip_problem(no_head, c.listing, c.path), c.words) << c.path;
  }
}

}  // namespace
}  // namespace kelvane
