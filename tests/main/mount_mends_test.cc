// The commands that the hints of a refused mount give, run: they mend what the hint says, after
// which the partition mounts. The words themselves are pinned in mount_hints_test.cc; here only
// the command after "with: " is taken from them.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>

#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

#include "image/filesystem_probe.h"
#include "main/mount_hints.h"
#include "mount/partition_mount.h"
#include "support/kernel_fixture.h"
#include "support/partition_mounting.h"
#include "support/sizes.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing_support::devices_left_bound_under;
using testing_support::kernel_has_vfat;
using testing_support::KernelTest;
using testing_support::kMiB;
using testing_support::mount_at;
using testing_support::read_file;
using testing_support::run_shell;
using testing_support::write_file;

using testing_support::kFirstByte;
using testing_support::mount_capturing;
using testing_support::partition_of;

// The command of the last hint of a refusal: what follows its "with: ".
std::string last_command(const std::expected<MountedPartition, MountFailure>& refused) {
  EXPECT_FALSE(refused.has_value());
  if (refused.has_value()) {
    return "false";
  }
  const std::vector<std::string> hints = mount_hints(refused.error());
  const std::size_t with = hints.empty() ? std::string::npos : hints.back().find("with: ");
  EXPECT_NE(with, std::string::npos) << ::testing::PrintToString(hints);
  return with == std::string::npos ? "false" : hints.back().substr(with + 6);
}

// An ext4 that claims 10 MiB in a partition of 8: the hint's command shrinks it (growing the
// image first where it ends with the partition), after which it mounts and checks clean.
TEST_F(KernelTest, TheShrinkCommandMakesAnExt4FitItsPartition) {
  for (const std::uint64_t image_size : {13 * kMiB, 9 * kMiB}) {
    SCOPED_TRACE(image_size);
    const fs::path image = make_file("pi.img", "");
    fs::resize_file(image, image_size);
    format_ext4(image, kFirstByte, 10 * kMiB);
    fs::resize_file(image, image_size);  // mkfs wrote up to the file system's end
    const fs::path target = make_dir("root");
    std::string err;
    const std::string command = last_command(mount_capturing(image, partition_of(), target, err));
    const testing_support::ProcessResult mended = run_shell(command + " 2>&1");
    ASSERT_EQ(mended.status, 0) << command << "\n" << mended.out;
    EXPECT_GE(fs::file_size(image), image_size) << "the mend cut the image short";
    const std::expected<MountedPartition, MountFailure> mounted =
        mount_capturing(image, partition_of(), target, err);
    ASSERT_TRUE(mounted.has_value()) << ::testing::PrintToString(mount_hints(mounted.error()));
    EXPECT_EQ(::umount2(target.c_str(), 0), 0);
    EXPECT_EQ(devices_left_bound_under(dir_), std::vector<std::string>{});
    const testing_support::ProcessResult checked =
        run_shell("e2fsck -fn '" + image.string() + "?offset=1048576' 2>&1");
    EXPECT_EQ(checked.status, 0) << checked.out;
    fs::remove(image);
  }
}

// A FAT made over 12 MiB in a partition of 8 MiB, with the root partition after it: the hint's
// commands make it again over its partition with its files, after which its size is no reason
// to refuse it.
TEST_F(KernelTest, TheFatCommandsMakeItAgainWithItsFiles) {
  const fs::path image = make_fat_image("pi.img", kFirstByte, 13 * kMiB);
  fs::resize_file(image, 20 * kMiB);
  const fs::path files = make_dir("files");
  ASSERT_TRUE(write_file(files / "config.txt", "arm_64bit=1\n"));
  fs::create_directories(files / "overlays");
  ASSERT_TRUE(write_file(files / "overlays" / "vc4.dtbo", "overlay"));
  const std::string at = image.string() + "@@" + std::to_string(kFirstByte);
  const testing_support::ProcessResult copied =
      run_shell("mcopy -s -i " + at + " " + files.string() + "/* ::/ 2>&1");
  ASSERT_EQ(copied.status, 0) << copied.out;
  const PartitionPlace boot{{kFirstByte, 8 * kMiB}, PartitionSpan{9 * kMiB, 11 * kMiB}, "root"};
  const fs::path target = make_dir("boot");
  std::string err;
  const std::string command = last_command(mount_capturing(image, boot, target, err));
  const testing_support::ProcessResult mended =
      run_shell("cd " + dir_.string() + " && " + command + " 2>&1");
  ASSERT_EQ(mended.status, 0) << command << "\n" << mended.out;
  const testing_support::ProcessResult listed =
      run_shell("mtype -i " + at + " ::config.txt && mtype -i " + at + " ::overlays/vc4.dtbo");
  EXPECT_EQ(listed.out, "arm_64bit=1\noverlay") << "the files after the mend";
  const PartitionContents contents =
      probe_partition(testing_support::open_read_only(image), kFirstByte, 8 * kMiB);
  ASSERT_TRUE(contents.extent.has_value());
  EXPECT_LE(contents.extent->bytes, 8 * kMiB);
  const std::expected<MountedPartition, MountFailure> again =
      mount_capturing(image, boot, target, err);
  if (kernel_has_vfat()) {
    EXPECT_TRUE(again.has_value()) << err;
  } else {
    ASSERT_FALSE(again.has_value());
    ASSERT_FALSE(again.error().causes.empty());
    EXPECT_TRUE(std::holds_alternative<NoDriver>(again.error().causes.front()))
        << ::testing::PrintToString(mount_hints(again.error()));
  }
}

// An ext4 with a read-only-compatible feature bit this kernel does not know (0x80000): the
// hint's read-only mount works.
TEST_F(KernelTest, TheReadOnlyMountCommandMounts) {
  const fs::path image = make_ext4_image("pi.img", kFirstByte, 9 * kMiB);
  const std::string bytes = read_file(image);
  constexpr std::size_t kReadOnlyCompatible = 1024 + 0x64;  // from the file system's start
  std::uint32_t features = 0;
  std::memcpy(&features, bytes.data() + kFirstByte + kReadOnlyCompatible, sizeof features);
  const testing_support::ProcessResult set =
      run_shell("debugfs -w -R 'ssv feature_ro_compat " + std::to_string(features | 0x80000) +
                "' '" + image.string() + "?offset=" + std::to_string(kFirstByte) + "' 2>&1");
  ASSERT_EQ(set.status, 0) << set.out;
  const fs::path target = make_dir("root");
  std::string err;
  const std::string command = last_command(mount_capturing(image, partition_of(), target, err));
  ASSERT_NE(command.find("-o ro,"), std::string::npos) << command;
  const testing_support::ProcessResult mounted = run_shell(command + " 2>&1");
  ASSERT_EQ(mounted.status, 0) << command << "\n" << mounted.out;
  const std::optional<testing_support::MountEntry> entry = mount_at(target);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->type, "ext4");
  struct statfs info {};
  ASSERT_EQ(::statfs(target.c_str(), &info), 0);
  EXPECT_NE(info.f_flags & ST_RDONLY, 0u) << "mounted read-write";
  EXPECT_EQ(::umount2(target.c_str(), 0), 0);
  EXPECT_EQ(devices_left_bound_under(dir_), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvane
