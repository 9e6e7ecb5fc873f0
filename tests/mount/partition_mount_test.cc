#include "mount/partition_mount.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <ostream>
#include <string>
#include <utility>

#include "image/filesystem_probe.h"
#include "image/opened_image.h"
#include "loop/loop_device.h"
#include "main/mount_hints.h"
#include "support/case_name.h"
#include "support/kernel_fixture.h"
#include "support/namespace.h"
#include "support/sizes.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing_support::devices_bound_under;
using testing_support::devices_left_bound_under;
using testing_support::enter_private_mount_namespace;
using testing_support::kernel_has_vfat;
using testing_support::KernelTest;
using testing_support::loop_attribute;
using testing_support::mount_at;
using testing_support::read_file;
using testing_support::run_shell;
using testing_support::ScopedMount;
using testing_support::write_file;

using testing_support::kMiB;
constexpr std::uint64_t kFirstByte = kMiB;  // where the partition's file system begins

// The image as the inspection opens it: read-only, its status and size measured then.
OpenedImage inspected(const fs::path& image) {
  std::expected<OpenedImage, ImageUnopenable> opened = open_image(image.string());
  if (!opened) {
    ADD_FAILURE() << image << " cannot be opened: step " << static_cast<int>(opened.error().step)
                  << ", " << std::strerror(opened.error().error);
    return OpenedImage{image.string(), UniqueFd(), {}, std::nullopt};
  }
  return std::move(*opened);
}

// The partition from kFirstByte, `length` bytes long, with no other partition beside it.
PartitionPlace partition_of(std::uint64_t length = 8 * kMiB) {
  return {{kFirstByte, length}, std::nullopt, {}};
}

// Another process's lock on /dev/loop-control is none of these tests' business.
void no_notice(const std::string& /*holder*/, std::chrono::seconds /*give_up_after*/) {}

// Runs the procedure on the inspected `image`; its lines on standard error go to `err`.
std::expected<MountedPartition, MountFailure> mount_capturing(const OpenedImage& image,
                                                              const PartitionPlace& partition,
                                                              const fs::path& target,
                                                              std::string& err) {
  ::testing::internal::CaptureStderr();
  LoopScan scan;
  std::expected<MountedPartition, MountFailure> result =
      mount_partition(image, partition, MountTarget(target.string()), no_notice, scan);
  err = ::testing::internal::GetCapturedStderr();
  return result;
}

// The same, with the image opened just before.
std::expected<MountedPartition, MountFailure> mount_capturing(const fs::path& image,
                                                              const PartitionPlace& partition,
                                                              const fs::path& target,
                                                              std::string& err) {
  return mount_capturing(inspected(image), partition, target, err);
}

using PartitionMountTest = KernelTest;

TEST_F(PartitionMountTest, MountsFromTheFirstByteAndWritesReachTheImage) {
  const fs::path image = make_ext4_image("pi.img", kFirstByte, 9 * kMiB);
  const fs::path target = make_dir("root");
  const std::string marker = "kelvane wrote this through the mount " + dir_.filename().string();
  ASSERT_EQ(read_file(image).find(marker), std::string::npos);

  std::string err;
  const std::expected<MountedPartition, MountFailure> mounted =
      mount_capturing(image, partition_of(), target, err);
  EXPECT_EQ(err, "");
  ASSERT_TRUE(mounted.has_value()) << ::testing::PrintToString(mount_hints(mounted.error()));

  const std::optional<testing_support::MountEntry> entry = mount_at(target);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->type, "ext4");
  const std::vector<std::string> bound = devices_bound_under(dir_);
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(entry->source, "/dev/" + bound.front());
  EXPECT_EQ(loop_attribute(bound.front(), "offset"), std::to_string(kFirstByte));
  EXPECT_EQ(loop_attribute(bound.front(), "autoclear"), "1");
  EXPECT_EQ(loop_attribute(bound.front(), "sizelimit"), "0");

  ASSERT_TRUE(write_file(target / "marker", marker));
  // Unmounting lets go of the device: autoclear frees it, and the data is on the image.
  ASSERT_EQ(::umount2(target.c_str(), 0), 0);
  EXPECT_EQ(devices_left_bound_under(dir_), std::vector<std::string>{});
  const std::size_t at = read_file(image).find(marker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_GE(at, kFirstByte);
}

// The partition's own super block picks the type: the one the whole list would have found,
// and one the list lacks by its name (the kernel loads a module asked for by name).
TEST_F(PartitionMountTest, MountsWithTheTypeItsSuperBlockNames) {
  struct Case {
    const char* name;
    const char* mkfs;
    const char* filesystems;  // bound over /proc/filesystems
    const char* type;
  };
  constexpr Case kCases[] = {
      {"ext4 not listed", "mkfs.ext4", "\txfs\nnodev\ttmpfs\n", "ext4"},
      // ext3 refuses a journal-less file system; ext2, next in the list, takes it.
      {"ext2 after ext3", "mkfs.ext2", "\text3\n\text2\n\text4\nnodev\ttmpfs\n", "ext2"},
      {"ext2 where only ext4 is listed", "mkfs.ext2", "\text4\nnodev\ttmpfs\n", "ext4"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path image = make_file("pi.img", "");
    fs::resize_file(image, 9 * kMiB);
    const testing_support::ProcessResult made =
        run_shell(std::string(c.mkfs) + " -q -F -b 1024 -E offset=" + std::to_string(kFirstByte) +
                  " " + image.string() + " 8192");
    ASSERT_EQ(made.status, 0) << made.err;
    const ScopedMount list(make_file("filesystems", c.filesystems), "/proc/filesystems", nullptr,
                           MS_BIND);
    ASSERT_TRUE(list.mounted());
    const fs::path target = make_dir("root");
    std::string err;
    const std::expected<MountedPartition, MountFailure> mounted =
        mount_capturing(image, partition_of(), target, err);
    ASSERT_TRUE(mounted.has_value())
        << err << ::testing::PrintToString(mount_hints(mounted.error()));
    const std::optional<testing_support::MountEntry> entry = mount_at(target);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->type, c.type);
    EXPECT_EQ(::umount2(target.c_str(), 0), 0);
  }
}

enum class Image {
  ext4,            // 9 MiB, ext4 from kFirstByte on
  fat,             // 9 MiB, FAT from kFirstByte on
  zeros,           // 2 MiB of zeros: no file system
  missing,         // 9 MiB, removed after it was inspected
  replaced,        // 9 MiB, another file renamed over it after it was inspected
  read_only,       // on a read-only file system
  short_of_start,  // 512 KiB: the partition would start past its end
  short_of_end,    // zeros, 2 MiB, while the table gives the partition 8 MiB
};
enum class Target { directory, missing, file };
enum class Devices {
  as_they_are,
  control_read_only,      // /dev/loop-control cannot be opened for writing
  control_not_a_control,  // /dev/null in its place: no free device to be had
  no_control,             // an empty /dev
  no_device_nodes,        // a read-only /dev with the control and no /dev/loopN: none can be made
};

struct Failure {
  const char* name;
  Image image;
  Target target;
  Devices devices;
  const char* filesystems;  // bound over /proc/filesystems, or nullptr
  const char* line;
  // {image} and {target} stand for the paths; a reason ending in "..." is a prefix.
  const char* reason;
};

// tmpfs, marked nodev in the replaced lists, would mount anywhere if it were tried.
const Failure kFailures[] = {
    {"TargetMissing", Image::ext4, Target::missing, Devices::as_they_are, nullptr,
     "Mounting partition failed\n", "the directory '{target}' does not exist"},
    // The kernel would read (and ext4 write) the super block before it refused a file.
    {"TargetIsAFile", Image::ext4, Target::file, Devices::as_they_are, nullptr,
     "Mounting partition failed\n", "'{target}' is not a directory"},
    {"NoFileSystem", Image::zeros, Target::directory, Devices::as_they_are, nullptr,
     "Mounting partition failed\n",
     "no file system type of this kernel (...) mounts the partition at byte 1048576; the last "
     "refused with: ..."},
    {"NoBlockDeviceTypes", Image::zeros, Target::directory, Devices::as_they_are,
     "nodev\ttmpfs\nnodev\tproc\n", "Mounting partition failed\n",
     "the kernel's list /proc/filesystems names no file system for block devices"},
    // Only where the kernel has no vfat, built in or as a module.
    {"FatWithoutVfat", Image::fat, Target::directory, Devices::as_they_are, nullptr,
     "Mounting partition failed\n",
     "the partition at byte 1048576 holds a file system of type vfat, and this kernel has no vfat "
     "driver, neither built in nor as a module it could load: install the kernel's modules, or "
     "use a kernel built with vfat"},
    {"CutShortBeforeTheStart", Image::short_of_start, Target::directory, Devices::as_they_are,
     nullptr, "Mounting partition failed\n",
     "the partition starts at byte 1048576, but the image has only 524288 bytes: it is cut short "
     "(an interrupted download or copy?)"},
    {"CutShortBeforeTheEnd", Image::short_of_end, Target::directory, Devices::as_they_are, nullptr,
     "Mounting partition failed\n",
     "the image ends at byte 2097152, before the partition's end at byte 9437184: it is cut "
     "short (an interrupted download or copy?)"},
    {"ImageMissing", Image::missing, Target::directory, Devices::as_they_are, nullptr,
     "Attaching loop device failed\n", "the image '{image}' was removed after it was inspected"},
    {"ImageReplaced", Image::replaced, Target::directory, Devices::as_they_are, nullptr,
     "Attaching loop device failed\n",
     "the image '{image}' was replaced after it was inspected: the file there now was neither "
     "bound nor mounted"},
    {"ImageReadOnly", Image::read_only, Target::directory, Devices::as_they_are, nullptr,
     "Attaching loop device failed\n",
     "the image '{image}' is on a read-only file system or medium, and a mount writes to it: copy "
     "it somewhere writable"},
    {"LoopControlUnopenable", Image::ext4, Target::directory, Devices::control_read_only, nullptr,
     "Opening loop control failed\n", "cannot open /dev/loop-control: Read-only file system"},
    {"NoLoopSupport", Image::ext4, Target::directory, Devices::no_control, nullptr,
     "Opening loop control failed\n",
     "this system has no loop devices (/dev/loop-control does not exist): load the kernel's loop "
     "module; in a container, run it with --privileged"},
    {"LoopControlGivesNoDevice", Image::ext4, Target::directory, Devices::control_not_a_control,
     nullptr, "No free loop device\n",
     "the kernel gave no free loop device: Inappropriate ioctl for device (os error 25)"},
    {"NoDeviceNodes", Image::ext4, Target::directory, Devices::no_device_nodes, nullptr,
     "No free loop device\n",
     "the kernel offered /dev/loop..., which has no node in this /dev, and this process may not "
     "make one (Read-only file system): run the container with --privileged"},
};

std::string replace_all(std::string text, std::string_view token, const std::string& value) {
  for (std::size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + value.size())) {
    text.replace(at, token.size(), value);
  }
  return text;
}

// `pattern` with "..." matching any run of characters.
bool matches(std::string_view text, std::string_view pattern) {
  const std::size_t gap = pattern.find("...");
  if (gap == std::string_view::npos) {
    return text == pattern;
  }
  if (!text.starts_with(pattern.substr(0, gap))) {
    return false;
  }
  const std::string_view rest = pattern.substr(gap + 3);
  for (std::size_t at = gap; at <= text.size(); ++at) {
    if (matches(text.substr(at), rest)) {
      return true;
    }
  }
  return false;
}

// The case's name stands for it in test names and messages.
void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class PartitionMountFailureTest : public KernelTest,
                                  public ::testing::WithParamInterface<Failure> {};

// Every failure writes its one line, gives its reason, leaves nothing mounted or bound
// (the fixture checks the bindings) and leaves the image's bytes as they were.
TEST_P(PartitionMountFailureTest, WritesItsLineGivesTheReasonAndLeavesTheImageAlone) {
  const Failure& f = GetParam();
  fs::path image = dir_ / "pi.img";
  std::uint64_t length = 8 * kMiB;
  switch (f.image) {
    case Image::ext4:
      image = make_ext4_image("pi.img", kFirstByte, 9 * kMiB);
      break;
    case Image::fat:
      if (kernel_has_vfat()) {
        GTEST_SKIP() << "this kernel has vfat, which would mount the partition";
      }
      image = make_fat_image("pi.img", kFirstByte, 9 * kMiB);
      break;
    case Image::zeros:
      image = make_file("pi.img", std::string(2 * kMiB, '\0'));
      length = kMiB;
      break;
    case Image::short_of_end:
      image = make_file("pi.img", std::string(2 * kMiB, '\0'));
      break;
    case Image::missing:
    case Image::replaced:
      image = make_file("pi.img", std::string(9 * kMiB, '\0'));
      break;
    case Image::read_only:
      image = make_read_only_file("ro", "pi.img", std::string(2 * kMiB, '\0'));
      length = kMiB;
      break;
    case Image::short_of_start:
      image = make_file("pi.img", std::string(512 * 1024, '\0'));
      break;
  }
  const PartitionPlace partition = partition_of(length);
  const OpenedImage image_file = inspected(image);
  if (f.image == Image::missing) {
    fs::remove(image);
  } else if (f.image == Image::replaced) {
    const fs::path other = make_ext4_image("other.img", kFirstByte, 9 * kMiB);
    fs::rename(other, image);
  }
  const std::string bytes_before = fs::exists(image) ? read_file(image) : "";

  fs::path target = dir_ / "no-such-dir";
  if (f.target == Target::directory) {
    target = make_dir("boot");
  } else if (f.target == Target::file) {
    target = make_file("a-file", "");
  }

  std::optional<ScopedMount> devices;
  if (f.devices == Devices::control_read_only || f.devices == Devices::control_not_a_control) {
    const fs::path stand_in = f.devices == Devices::control_read_only
                                  ? make_read_only_file("ctl", "loop-control", "")
                                  : fs::path("/dev/null");
    devices.emplace(stand_in, "/dev/loop-control", nullptr, MS_BIND);
  } else if (f.devices == Devices::no_control || f.devices == Devices::no_device_nodes) {
    struct stat control {};
    ASSERT_EQ(::stat("/dev/loop-control", &control), 0);
    devices.emplace("kelvane-test", "/dev", "tmpfs", 0, "size=64k");
    if (f.devices == Devices::no_device_nodes) {
      ASSERT_EQ(::mknod("/dev/loop-control", S_IFCHR | 0600, control.st_rdev), 0);
      // The devices other processes have bound keep their nodes: only the free one lacks it.
      for (const std::string& bound : testing_support::devices_bound_under("")) {
        const std::string number = read_file("/sys/block/" + bound + "/dev");
        unsigned major = 0;
        unsigned minor = 0;
        ASSERT_EQ(std::sscanf(number.c_str(), "%u:%u", &major, &minor), 2);
        ASSERT_EQ(::mknod(("/dev/" + bound).c_str(), S_IFBLK | 0600, ::makedev(major, minor)), 0);
      }
      ASSERT_EQ(::mount(nullptr, "/dev", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    }
  }
  ASSERT_TRUE(!devices || devices->mounted());
  std::optional<ScopedMount> list_stand_in;
  if (f.filesystems != nullptr) {
    list_stand_in.emplace(make_file("filesystems", f.filesystems), "/proc/filesystems", nullptr,
                          MS_BIND);
    ASSERT_TRUE(list_stand_in->mounted());
  }

  std::string err;
  const std::expected<MountedPartition, MountFailure> mounted =
      mount_capturing(image_file, partition, target, err);
  devices.reset();
  EXPECT_EQ(err, f.line);
  ASSERT_FALSE(mounted.has_value());
  const std::vector<std::string> hints = mount_hints(mounted.error());
  ASSERT_FALSE(hints.empty());
  // After the reason, only what the kernel logged about the device (the drivers that looked at
  // a partition without a file system).
  for (std::size_t i = 1; i < hints.size(); ++i) {
    EXPECT_TRUE(hints[i].starts_with("the kernel said: ")) << hints[i];
  }
  const std::string reason =
      replace_all(replace_all(f.reason, "{image}", image.string()), "{target}", target.string());
  EXPECT_TRUE(matches(hints.front(), reason)) << hints.front() << "\n  expected: " << reason;
  EXPECT_FALSE(mount_at(target).has_value());
  EXPECT_EQ(devices_left_bound_under(dir_), std::vector<std::string>{});
  if (fs::exists(image)) {
    EXPECT_TRUE(read_file(image) == bytes_before) << "the image changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Kernel, PartitionMountFailureTest, ::testing::ValuesIn(kFailures),
                         testing_support::CaseName());

// An ext4 that claims more than its partition (10 MiB in 8) is neither bound nor mounted,
// whether bytes follow the partition in the image (which a mount would write over) or the image
// ends with it; the hint's command makes it fit, and then it mounts.
TEST_F(KernelTest, AFileSystemLargerThanItsPartitionIsNotBoundUntilMadeToFit) {
  struct Case {
    const char* name;
    std::uint64_t image_size;
    std::string reach;
    std::string mend;  // the hint's words before the command
  };
  const Case cases[] = {
      {"bytes after the partition", 13 * kMiB,
       "mounted, it would write over the 2097152 bytes after the partition",
       "shrink the file system to its partition with: "},
      {"the image ends with the partition", 9 * kMiB,
       "its last 2097152 bytes lie past the image's end",
       "grow the image to hold the whole file system, then shrink that to its partition with: "
       "truncate -s 11534336 {image} && "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = make_file("pi.img", "");
    fs::resize_file(image, c.image_size);
    format_ext4(image, kFirstByte, 10 * kMiB);
    fs::resize_file(image, c.image_size);  // mkfs wrote up to the file system's end
    const fs::path target = make_dir("root");
    const std::string bytes_before = read_file(image);
    std::string err;
    const std::expected<MountedPartition, MountFailure> refused =
        mount_capturing(image, partition_of(), target, err);
    EXPECT_EQ(err, "Mounting partition failed\n");
    ASSERT_FALSE(refused.has_value());
    const std::vector<std::string> hints = mount_hints(refused.error());
    EXPECT_EQ(hints,
              (std::vector<std::string>{
                  "the ext4 file system in the partition at byte 1048576 claims 10485760 bytes "
                  "(10240 blocks of 1024 bytes), more than the partition's 8388608: " +
                      c.reach,
                  replace_all(c.mend, "{image}", image.string()) +
                      "dev=$(losetup --find --show --offset 1048576 " + image.string() +
                      ") && { e2fsck -fp \"$dev\" && resize2fs \"$dev\" 16384s; losetup -d "
                      "\"$dev\"; }"}));
    EXPECT_FALSE(mount_at(target).has_value());
    EXPECT_EQ(devices_bound_under(dir_), std::vector<std::string>{});
    EXPECT_TRUE(read_file(image) == bytes_before) << "the image changed";

    ASSERT_FALSE(hints.empty());
    const std::string command = hints.back().substr(hints.back().find("with: ") + 6);
    const testing_support::ProcessResult mended = run_shell(command + " 2>&1");
    ASSERT_EQ(mended.status, 0) << command << "\n" << mended.out;
    EXPECT_GE(fs::file_size(image), c.image_size) << "the mend cut the image short";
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

// A FAT made over 12 MiB in a partition of 8 MiB, with the root partition after it: not bound.
// The hint's commands make it again over its partition with its files, after which its size is
// no reason to refuse it.
TEST_F(KernelTest, AFatLargerThanItsPartitionIsNotBoundUntilMadeAgain) {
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
  const std::string bytes_before = read_file(image);
  std::string err;
  const std::expected<MountedPartition, MountFailure> refused =
      mount_capturing(image, boot, target, err);
  EXPECT_EQ(err, "Mounting partition failed\n");
  ASSERT_FALSE(refused.has_value());
  const std::vector<std::string> hints = mount_hints(refused.error());
  EXPECT_EQ(hints, (std::vector<std::string>{
                       "the vfat file system in the partition at byte 1048576 claims 12582912 "
                       "bytes (24576 sectors of 512 bytes), more than the partition's 8388608: "
                       "mounted, it would write over the root partition",
                       "make the FAT again over its partition, its files copied off first and "
                       "back after, with: mkdir fat-files && mcopy -s -i " +
                           at + " '::*' fat-files/ && mkfs.vfat --offset 2048 " + image.string() +
                           " 8192 && mcopy -s -i " + at + " fat-files/* ::/"}));
  EXPECT_EQ(devices_bound_under(dir_), std::vector<std::string>{});
  EXPECT_TRUE(read_file(image) == bytes_before) << "the image changed";

  ASSERT_FALSE(hints.empty());
  const std::string command = hints.back().substr(hints.back().find("with: ") + 6);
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
    EXPECT_EQ(mount_hints(again.error()).front(),
              "the partition at byte 1048576 holds a file system of type vfat, and this kernel "
              "has no vfat driver, neither built in nor as a module it could load: install the "
              "kernel's modules, or use a kernel built with vfat");
  }
}

// An ext4 with a feature bit this kernel does not know (0x80000) is refused in the kernel's own
// words, the lines it logged about the device, and the bit named; one that only a read-write
// mount lacks gets the read-only mount that works. Where the log says nothing (/dev/null in the
// place of /dev/kmsg, or no /dev/kmsg at all), the hint is the driver's refusal alone.
TEST_F(KernelTest, AFeatureTheKernelLacksIsToldInItsOwnWords) {
  struct Case {
    const char* name;
    const char* field;  // debugfs's name of the feature set
    std::size_t at;     // where the super block keeps it, from the file system's start
    enum { read, empty, absent } log;  // /dev/kmsg: the kernel's, /dev/null, or none at all
    std::vector<std::string> after;    // the hints after the driver's refusal; "..." any run
  };
  const Case cases[] = {
      {"incompatible",
       "feature_incompat",
       1024 + 0x60,
       Case::read,
       {"the kernel said: EXT4-fs (loop...): Couldn't mount because of unsupported optional "
        "features (80000)",
        "the file system has features that this kernel's ext4 driver lacks, and without them it "
        "cannot be mounted at all: 0x80000: mount it with a kernel that has them"}},
      {"read-only compatible",
       "feature_ro_compat",
       1024 + 0x64,
       Case::read,
       {"the kernel said: EXT4-fs (loop...): couldn't mount RDWR because of unsupported optional "
        "features (80000)",
        "the file system has features that this kernel's ext4 driver can read but not write: "
        "0x80000: mount it read-only with: mount -o ro,loop,offset=1048576,sizelimit=8388608 "
        "{image} {target}"}},
      {"incompatible, the log empty", "feature_incompat", 1024 + 0x60, Case::empty, {}},
      {"incompatible, no log in /dev", "feature_incompat", 1024 + 0x60, Case::absent, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = make_ext4_image("pi.img", kFirstByte, 9 * kMiB);
    const std::string bytes = read_file(image);
    std::uint32_t features = 0;
    std::memcpy(&features, bytes.data() + kFirstByte + c.at, sizeof features);  // little-endian
    const testing_support::ProcessResult set = run_shell(
        "debugfs -w -R 'ssv " + std::string(c.field) + " " + std::to_string(features | 0x80000) +
        "' '" + image.string() + "?offset=" + std::to_string(kFirstByte) + "' 2>&1");
    ASSERT_EQ(set.status, 0) << set.out;
    const fs::path target = make_dir("root");
    std::optional<ScopedMount> no_log;
    if (c.log == Case::empty) {
      no_log.emplace("/dev/null", "/dev/kmsg", nullptr, MS_BIND);
      ASSERT_TRUE(no_log->mounted());
    } else if (c.log == Case::absent) {
      // A /dev of the control alone, as a container has it: kelvane makes the device's node.
      struct stat control {};
      ASSERT_EQ(::stat("/dev/loop-control", &control), 0);
      no_log.emplace("kelvane-test", "/dev", "tmpfs", 0, "size=64k");
      ASSERT_TRUE(no_log->mounted());
      ASSERT_EQ(::mknod("/dev/loop-control", S_IFCHR | 0600, control.st_rdev), 0);
    }
    std::string err;
    const std::expected<MountedPartition, MountFailure> refused =
        mount_capturing(image, partition_of(), target, err);
    no_log.reset();
    EXPECT_EQ(err, "Mounting partition failed\n");
    ASSERT_FALSE(refused.has_value());
    const std::vector<std::string> hints = mount_hints(refused.error());
    ASSERT_EQ(hints.size(), 1 + c.after.size()) << ::testing::PrintToString(hints);
    EXPECT_EQ(hints[0],
              "the kernel's ext4 driver refused the partition at byte 1048576, which holds a file "
              "system of type ext4: Invalid argument (os error 22)");
    for (std::size_t i = 0; i < c.after.size(); ++i) {
      const std::string expected = replace_all(replace_all(c.after[i], "{image}", image.string()),
                                               "{target}", target.string());
      EXPECT_TRUE(matches(hints[i + 1], expected)) << hints[i + 1] << "\n  expected: " << expected;
    }
    EXPECT_FALSE(mount_at(target).has_value());
    EXPECT_EQ(devices_left_bound_under(dir_), std::vector<std::string>{});
    if (!c.after.empty() && c.after.back().find("read-only with: ") != std::string::npos) {
      const std::string command = hints.back().substr(hints.back().find("with: ") + 6);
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
    fs::remove(image);
    fs::remove(target);
  }
}

// What a second mount of a partition finds: the device that holds it, and where.
class PartitionHeldTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    if (!IsSkipped()) {
      image_ = make_ext4_image("pi.img", kFirstByte, 9 * kMiB);
    }
  }

  // Mounts the image's partition on `target` the way kelvane does.
  void mount_first(const fs::path& target) {
    std::string err;
    ASSERT_TRUE(mount_capturing(image_, partition_of(), target, err).has_value()) << err;
  }

  // With the partition mounted on `first`, a second mount is refused with the name of the
  // device that holds it and where; a file written through the first mount survives.
  void expect_refused_while_mounted_on(const fs::path& first) {
    const std::optional<testing_support::MountEntry> entry = mount_at(first);
    ASSERT_TRUE(entry.has_value());
    ASSERT_TRUE(write_file(first / "first.txt", "written through the first mount"));
    const fs::path second = make_dir("second");
    std::string err;
    const std::expected<MountedPartition, MountFailure> mounted =
        mount_capturing(image_, partition_of(), second, err);
    EXPECT_EQ(err, "Attaching loop device failed\n");
    ASSERT_FALSE(mounted.has_value());
    EXPECT_EQ(mount_hints(mounted.error()),
              std::vector<std::string>{"the partition is already attached to " + entry->source +
                                       ", mounted on '" + first.string() +
                                       "'; a second device on it would corrupt the file system: "
                                       "unmount it first with: umount " +
                                       first.string()});
    EXPECT_FALSE(mount_at(second).has_value());
    EXPECT_EQ(read_file(first / "first.txt"), "written through the first mount");
  }

  fs::path image_;
};

TEST_F(PartitionHeldTest, ASecondMountOfTheSamePartitionIsRefused) {
  const fs::path first = make_dir("first");
  mount_first(first);
  expect_refused_while_mounted_on(first);
}

TEST_F(PartitionHeldTest, APartitionMountedByHandIsRefused) {
  const fs::path first = make_dir("first");
  const testing_support::ProcessResult mounted =
      run_shell("mount -o loop,offset=" + std::to_string(kFirstByte) + " " + image_.string() + " " +
                first.string());
  ASSERT_EQ(mounted.status, 0) << mounted.err;
  expect_refused_while_mounted_on(first);
}

// A device that holds the partition without a mount is named as such.
TEST_F(PartitionHeldTest, ABoundDeviceWithoutAMountIsRefused) {
  const fs::path first = make_dir("first");
  mount_first(first);
  const std::optional<testing_support::MountEntry> entry = mount_at(first);
  ASSERT_TRUE(entry.has_value());
  // Keep the device bound after the unmount: an open descriptor holds off autoclear.
  const UniqueFd holder(::open(entry->source.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder.valid());
  ASSERT_EQ(::umount2(first.c_str(), 0), 0);
  const fs::path second = make_dir("second");
  std::string err;
  const std::expected<MountedPartition, MountFailure> mounted =
      mount_capturing(image_, partition_of(), second, err);
  ASSERT_FALSE(mounted.has_value());
  EXPECT_EQ(mount_hints(mounted.error()),
            std::vector<std::string>{"the partition is already attached to " + entry->source +
                                     ", not mounted; a second device on it would corrupt the "
                                     "file system"});
  // Autoclear frees it with the last descriptor: no command to give.
}

// A container's /dev lacks the nodes of loop devices made after it started: the node of the
// device offered is made (mode 0660, group disk where there is one) and stays for other tools.
TEST_F(KernelTest, MakesTheNodeOfTheDeviceOfferedWhereADevLacksIt) {
  const fs::path image = make_ext4_image("pi.img", kFirstByte, 9 * kMiB);
  const fs::path target = make_dir("root");
  struct stat control {};
  ASSERT_EQ(::stat("/dev/loop-control", &control), 0);
  std::string err;
  std::expected<MountedPartition, MountFailure> mounted;
  std::string source;
  {
    const ScopedMount dev("kelvane-test", "/dev", "tmpfs", 0, "size=64k");
    ASSERT_TRUE(dev.mounted());
    ASSERT_EQ(::mknod("/dev/loop-control", S_IFCHR | 0600, control.st_rdev), 0);
    mounted = mount_capturing(image, partition_of(), target, err);
    ASSERT_TRUE(mounted.has_value())
        << err << ::testing::PrintToString(mount_hints(mounted.error()));
    source = mount_at(target)->source;
    struct stat node {};
    ASSERT_EQ(::stat(source.c_str(), &node), 0) << source;
    EXPECT_TRUE(S_ISBLK(node.st_mode));
    EXPECT_EQ(static_cast<std::uint64_t>(node.st_rdev), mounted->device);
    EXPECT_EQ(node.st_mode & 07777, 0660u);
    if (read_file("/etc/group").find("\ndisk:") != std::string::npos ||
        read_file("/etc/group").starts_with("disk:")) {
      EXPECT_NE(node.st_gid, 0u) << "group disk";
    }
  }
  EXPECT_EQ(err, "");
  EXPECT_EQ(::umount2(target.c_str(), 0), 0);
}

// The boot partition's device reaches over the root partition: that is no second device
// on the root partition, whose device starts elsewhere.
TEST_F(KernelTest, BootAndRootOfOneImageMountTogether) {
  const fs::path image = make_file("pi.img", "");
  fs::resize_file(image, 9 * kMiB);
  format_ext4(image, kFirstByte, 3 * kMiB);
  format_ext4(image, 4 * kMiB, 5 * kMiB);
  const fs::path boot = make_dir("boot");
  const fs::path root = make_dir("root");
  const PartitionPlace boot_partition{
      {kFirstByte, 3 * kMiB}, PartitionSpan{4 * kMiB, 5 * kMiB}, "root"};
  const PartitionPlace root_partition{
      {4 * kMiB, 5 * kMiB}, PartitionSpan{kFirstByte, 3 * kMiB}, "boot"};
  std::string err;
  EXPECT_TRUE(mount_capturing(image, boot_partition, boot, err).has_value()) << err;
  EXPECT_TRUE(mount_capturing(image, root_partition, root, err).has_value()) << err;
  EXPECT_TRUE(mount_at(boot).has_value());
  EXPECT_TRUE(mount_at(root).has_value());
}

// An image that is a block device (a card in a reader): while the system has it mounted,
// a second writer is refused; otherwise it mounts like a file, and is then held.
TEST_F(KernelTest, ABlockDeviceImageInUseIsRefused) {
  const fs::path image = make_ext4_image("card.img", kFirstByte, 9 * kMiB);
  const fs::path whole = make_ext4_image("whole.img", 0, 9 * kMiB);
  const fs::path first = make_dir("first");
  const fs::path second = make_dir("second");
  for (const bool mounted_by_the_system : {true, false}) {
    SCOPED_TRACE(mounted_by_the_system ? "mounted by the system" : "not mounted");
    const Result<LoopAllocator> control = LoopAllocator::open();
    ASSERT_TRUE(control.has_value());
    const Result<testing_support::TakenDevice> card = testing_support::take_device(
        *control, mounted_by_the_system ? whole : image,
        [](LoopBinding binding) { return binding.set_autoclear(true); });
    ASSERT_TRUE(card.has_value()) << card.error().describe();
    ASSERT_TRUE(card->attached.has_value()) << card->attached.error().describe();
    const std::string card_path = *card->node.device_path();
    std::optional<ScopedMount> system_mount;
    if (mounted_by_the_system) {
      system_mount.emplace(card_path, first, "ext4", 0);
    }
    std::string err;
    const std::expected<MountedPartition, MountFailure> mounted =
        mount_capturing(card_path, partition_of(), second, err);
    if (mounted_by_the_system) {
      EXPECT_EQ(err, "Attaching loop device failed\n");
      ASSERT_FALSE(mounted.has_value());
      EXPECT_EQ(mount_hints(mounted.error()),
                std::vector<std::string>{"the device '" + card_path +
                                         "' is in use by the system (it or a partition of it is "
                                         "mounted): unmount it first"});
      continue;
    }
    ASSERT_TRUE(mounted.has_value()) << err;
    const std::expected<MountedPartition, MountFailure> again =
        mount_capturing(card_path, partition_of(), first, err);
    ASSERT_FALSE(again.has_value());
    const std::vector<std::string> hints = mount_hints(again.error());
    ASSERT_FALSE(hints.empty());
    EXPECT_EQ(hints.front().rfind("the partition is already attached to /dev/loop", 0), 0u)
        << hints.front();
    ASSERT_EQ(::umount2(second.c_str(), 0), 0);
  }
}

using PartitionMountDeathTest = KernelTest;

TEST_F(PartitionMountDeathTest, UnreadableFilesystemListIsFatal) {
  const fs::path image = make_ext4_image("pi.img", kFirstByte, 9 * kMiB);
  const fs::path list = make_file("filesystems", "\text4\nnodev\t\xff\n");
  const fs::path target = make_dir("boot");
  EXPECT_EXIT(
      {
        enter_private_mount_namespace();
        const ScopedMount stand_in(list, "/proc/filesystems", nullptr, MS_BIND);
        LoopScan scan;
        (void)mount_partition(inspected(image), partition_of(), MountTarget(target.string()),
                              no_notice, scan);
      },
      ::testing::ExitedWithCode(101),
      "^kelvane: No supported filesystems: invalid data: file-system list line 2 is not valid "
      "UTF-8\n$");
}

// Without /proc the inspected image cannot be reopened for writing through /proc/self/fd, and
// nothing is bound (the fixture checks).
TEST_F(KernelTest, WithoutProcNothingIsBound) {
  const fs::path image = make_ext4_image("pi.img", kFirstByte, 9 * kMiB);
  const fs::path target = make_dir("boot");
  const PartitionPlace partition = partition_of();
  const OpenedImage image_file = inspected(image);
  std::string err;
  std::expected<MountedPartition, MountFailure> mounted;
  {
    const ScopedMount proc("kelvane-test", "/proc", "tmpfs", 0, "size=64k");
    ASSERT_TRUE(proc.mounted());
    ASSERT_TRUE(write_file("/proc/filesystems", "\text4\n"));
    mounted = mount_capturing(image_file, partition, target, err);
  }
  EXPECT_EQ(err, "Attaching loop device failed\n");
  ASSERT_FALSE(mounted.has_value());
  EXPECT_EQ(mount_hints(mounted.error()),
            std::vector<std::string>{"cannot reopen the inspected image for writing: /proc is not "
                                     "mounted (kelvane reopens it through /proc/self/fd)"});
  EXPECT_FALSE(mount_at(target).has_value());
}

}  // namespace
}  // namespace kelvane
