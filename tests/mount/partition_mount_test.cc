#include "mount/partition_mount.h"

#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "mount/kernel_fixture.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing_support::devices_bound_under;
using testing_support::enter_own_namespace;
using testing_support::KernelTest;
using testing_support::loop_attribute;
using testing_support::mount_at;
using testing_support::read_file;
using testing_support::ScopedMount;
using testing_support::write_file;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFirstByte = kMiB;  // where the partition's file system begins

using PartitionMountTest = KernelTest;

TEST_F(PartitionMountTest, MountsFromTheFirstByteAndWritesReachTheImage) {
  const fs::path image = make_ext4_image("pi.img", kFirstByte, 9 * kMiB);
  const fs::path target = make_dir("root");
  const std::string marker = "kelvane wrote this through the mount " + dir_.filename().string();
  ASSERT_EQ(read_file(image).find(marker), std::string::npos);

  ::testing::internal::CaptureStderr();
  const bool mounted = mount_partition(image.string(), target.string(), kFirstByte);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(mounted);

  const std::optional<testing_support::MountEntry> entry = mount_at(target);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->type, "ext4");
  const std::vector<std::string> bound = devices_bound_under(dir_);
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(entry->source, "/dev/" + bound.front());
  EXPECT_EQ(loop_attribute(bound.front(), "offset"), std::to_string(kFirstByte));
  EXPECT_EQ(loop_attribute(bound.front(), "autoclear"), "1");
  EXPECT_EQ(loop_attribute(bound.front(), "sizelimit"), "0");

  write_file(target / "marker", marker);
  // Unmounting lets go of the device: autoclear frees it, and the data is on the image.
  ASSERT_EQ(::umount2(target.c_str(), 0), 0);
  EXPECT_EQ(devices_bound_under(dir_), std::vector<std::string>{});
  const std::size_t at = read_file(image).find(marker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_GE(at, kFirstByte);
}

enum class Image { ext4, zeros, missing, read_only };

struct Failure {
  const char* name;
  Image image;
  bool target_exists;
  const char* loop_control;  // bound over /dev/loop-control: "/dev/null", "read-only" or nullptr
  const char* filesystems;   // bound over /proc/filesystems, or nullptr
  const char* expected_err;
};

// tmpfs, marked nodev in the replaced list, would mount anywhere if it were tried.
const Failure kFailures[] = {
    {"TargetMissing", Image::ext4, false, nullptr, nullptr, "Mounting partition failed\n"},
    {"NoFileSystem", Image::zeros, true, nullptr, nullptr, "Mounting partition failed\n"},
    {"NoBlockDeviceTypes", Image::ext4, true, nullptr, "nodev\ttmpfs\nnodev\tproc\n",
     "Mounting partition failed\n"},
    {"ImageMissing", Image::missing, true, nullptr, nullptr, "Attaching loop device failed\n"},
    {"ImageReadOnly", Image::read_only, true, nullptr, nullptr, "Attaching loop device failed\n"},
    {"LoopControlUnopenable", Image::ext4, true, "read-only", nullptr,
     "Opening loop control failed\n"},
    {"LoopControlGivesNoDevice", Image::ext4, true, "/dev/null", nullptr, "No free loop device\n"},
};

class PartitionMountFailureTest : public KernelTest, public ::testing::WithParamInterface<Failure> {};

// Every failure writes its one line, returns false, and leaves nothing mounted or
// bound (the fixture checks the bindings).
TEST_P(PartitionMountFailureTest, WritesItsLineAndCleansUp) {
  const Failure& f = GetParam();
  fs::path image = dir_ / "missing.img";
  if (f.image == Image::ext4) {
    image = make_ext4_image("pi.img", kFirstByte, 9 * kMiB);
  } else if (f.image == Image::zeros) {
    image = make_file("pi.img", std::string(2 * kMiB, '\0'));
  } else if (f.image == Image::read_only) {
    image = make_read_only_file("ro", "pi.img", std::string(2 * kMiB, '\0'));
  }
  const fs::path target = f.target_exists ? make_dir("boot") : dir_ / "no-such-dir";

  std::optional<ScopedMount> control_stand_in;
  if (f.loop_control != nullptr) {
    const fs::path stand_in = std::string_view(f.loop_control) == "read-only"
                                  ? make_read_only_file("ctl", "loop-control", "")
                                  : fs::path(f.loop_control);
    control_stand_in.emplace(stand_in, "/dev/loop-control", nullptr, MS_BIND);
    ASSERT_TRUE(control_stand_in->mounted());
  }
  std::optional<ScopedMount> list_stand_in;
  if (f.filesystems != nullptr) {
    list_stand_in.emplace(make_file("filesystems", f.filesystems), "/proc/filesystems", nullptr,
                          MS_BIND);
    ASSERT_TRUE(list_stand_in->mounted());
  }

  ::testing::internal::CaptureStderr();
  const bool mounted = mount_partition(image.string(), target.string(), kFirstByte);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), f.expected_err);
  EXPECT_FALSE(mounted);
  EXPECT_FALSE(mount_at(target).has_value());
  EXPECT_EQ(devices_bound_under(dir_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Kernel, PartitionMountFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure>& info) {
                           return info.param.name;
                         });

using PartitionMountDeathTest = KernelTest;

TEST_F(PartitionMountDeathTest, UnreadableFilesystemListIsFatal) {
  const fs::path image = make_ext4_image("pi.img", kFirstByte, 9 * kMiB);
  const fs::path list = make_file("filesystems", "\text4\nnodev\t\xff\n");
  const fs::path target = make_dir("boot");
  EXPECT_EXIT(
      {
        enter_own_namespace();
        const ScopedMount stand_in(list, "/proc/filesystems", nullptr, MS_BIND);
        (void)mount_partition(image.string(), target.string(), kFirstByte);
      },
      ::testing::ExitedWithCode(101),
      "^kelvane: No supported filesystems: invalid data: file-system list line 2 is not valid "
      "UTF-8\n$");
}

// Without /proc/self/fd the device's path cannot be read back. The run ends; closing
// the descriptors at exit lets autoclear free the device (the fixture checks).
TEST_F(PartitionMountDeathTest, UnreadableDevicePathIsFatal) {
  const fs::path image = make_ext4_image("pi.img", kFirstByte, 9 * kMiB);
  const fs::path target = make_dir("boot");
  EXPECT_EXIT(
      {
        enter_own_namespace();
        const ScopedMount proc("kelvane-test", "/proc", "tmpfs", 0, "size=64k");
        write_file("/proc/filesystems", "\text4\n");
        (void)mount_partition(image.string(), target.string(), kFirstByte);
      },
      ::testing::ExitedWithCode(101),
      "^kelvane: Could not read the loop device's path from /proc/self/fd\n$");
  EXPECT_FALSE(mount_at(target).has_value());
}

}  // namespace
}  // namespace kelvane
