#include "mount/partition_mount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "image/filesystem_probe.h"
#include "image/opened_image.h"
#include "loop/loop_device.h"
#include "support/case_name.h"
#include "support/kernel_fixture.h"
#include "support/namespace.h"
#include "support/partition_mounting.h"
#include "support/sizes.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing_support::devices_bound_under;
using testing_support::devices_left_bound_under;
using testing_support::enter_private_mount_namespace;
using testing_support::is_mount_point;
using testing_support::kernel_has_vfat;
using testing_support::KernelTest;
using testing_support::loop_attribute;
using testing_support::mount_at;
using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::run_shell;
using testing_support::ScopedMount;
using testing_support::write_file;

using testing_support::inspected;
using testing_support::kFirstByte;
using testing_support::kMiB;
using testing_support::mount_capturing;
using testing_support::no_notice;
using testing_support::partition_of;

// The causes of a failure, for a test's message: the index of each in MountCause.
std::string causes_of(const MountFailure& failure) {
  std::string text = "causes:";
  for (const MountCause& cause : failure.causes) {
    text += " " + std::to_string(cause.index());
  }
  return text;
}

// `cause` as a `Cause`, or nullptr (a failure of the test) when it is another.
template <typename Cause>
const Cause* cause_as(const MountCause& cause) {
  const Cause* found = std::get_if<Cause>(&cause);
  EXPECT_NE(found, nullptr) << "the cause is the alternative " << cause.index();
  return found;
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
  ASSERT_TRUE(mounted.has_value()) << causes_of(mounted.error());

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
    ASSERT_TRUE(mounted.has_value()) << err << causes_of(mounted.error());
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
  node_number_garbled,    // the same, writable, and /sys/block/loopN/dev of the free one garbled
};

// The paths a case's cause names.
struct Paths {
  fs::path image;
  fs::path target;
};

struct Failure {
  const char* name;
  Image image;
  Target target;
  Devices devices;
  const char* filesystems;  // bound over /proc/filesystems, or nullptr
  const char* line;
  // Checks the main cause.
  void (*reason)(const MountCause& cause, const Paths& paths);
};

// Every type that needs a block device, as /proc/filesystems lists them, in its order, msdos
// as vfat: what contents that nothing recognises are tried with.
std::vector<std::string> every_block_type() {
  std::vector<std::string> types;
  std::istringstream lines(read_file("/proc/filesystems"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.front() != '\t') {
      continue;  // "nodev\ttmpfs"
    }
    std::string type = line.substr(1);
    if (type == "msdos") {
      type = "vfat";
    }
    if (std::find(types.begin(), types.end(), type) == types.end()) {
      types.push_back(type);
    }
  }
  return types;
}

// tmpfs, marked nodev in the replaced lists, would mount anywhere if it were tried.
const Failure kFailures[] = {
    {"TargetMissing", Image::ext4, Target::missing, Devices::as_they_are, nullptr,
     "Mounting partition failed\n",
     [](const MountCause& cause, const Paths& paths) {
       if (const auto* missing = cause_as<TargetMissing>(cause)) {
         EXPECT_EQ(missing->path, paths.target.string());
       }
     }},
    // The kernel would read (and ext4 write) the super block before it refused a file.
    {"TargetIsAFile", Image::ext4, Target::file, Devices::as_they_are, nullptr,
     "Mounting partition failed\n",
     [](const MountCause& cause, const Paths& paths) {
       if (const auto* file = cause_as<TargetNotADirectory>(cause)) {
         EXPECT_EQ(file->path, paths.target.string());
       }
     }},
    {"NoFileSystem", Image::zeros, Target::directory, Devices::as_they_are, nullptr,
     "Mounting partition failed\n",
     [](const MountCause& cause, const Paths&) {
       if (const auto* none = cause_as<NoTypeAccepted>(cause)) {
         EXPECT_EQ(none->first_byte, kFirstByte);
         EXPECT_FALSE(none->tried.empty());
         EXPECT_EQ(none->tried, every_block_type());
         EXPECT_EQ(none->contents.kind, PartitionContents::Kind::unknown);
         EXPECT_EQ(none->error.kind, ErrorKind::os);
         EXPECT_NE(none->error.os_code, 0);
       }
     }},
    {"NoBlockDeviceTypes", Image::zeros, Target::directory, Devices::as_they_are,
     "nodev\ttmpfs\nnodev\tproc\n", "Mounting partition failed\n",
     [](const MountCause& cause, const Paths&) { (void)cause_as<NoBlockTypes>(cause); }},
    // Only where the kernel has no vfat, built in or as a module.
    {"FatWithoutVfat", Image::fat, Target::directory, Devices::as_they_are, nullptr,
     "Mounting partition failed\n",
     [](const MountCause& cause, const Paths&) {
       if (const auto* driver = cause_as<NoDriver>(cause)) {
         EXPECT_EQ(driver->first_byte, kFirstByte);
         EXPECT_EQ(driver->type, "vfat");
       }
     }},
    {"CutShortBeforeTheStart", Image::short_of_start, Target::directory, Devices::as_they_are,
     nullptr, "Mounting partition failed\n",
     [](const MountCause& cause, const Paths&) {
       if (const auto* misplaced = cause_as<Misplaced>(cause)) {
         EXPECT_EQ(misplaced->problem, (PlacementProblem{PlacementFault::starts_past_end,
                                                         kFirstByte, 9 * kMiB, 0, 0, 512 * 1024}));
       }
     }},
    {"CutShortBeforeTheEnd", Image::short_of_end, Target::directory, Devices::as_they_are, nullptr,
     "Mounting partition failed\n",
     [](const MountCause& cause, const Paths&) {
       if (const auto* misplaced = cause_as<Misplaced>(cause)) {
         EXPECT_EQ(misplaced->problem, (PlacementProblem{PlacementFault::ends_past_end, kFirstByte,
                                                         9 * kMiB, 0, 0, 2 * kMiB}));
       }
     }},
    {"ImageMissing", Image::missing, Target::directory, Devices::as_they_are, nullptr,
     "Attaching loop device failed\n",
     [](const MountCause& cause, const Paths& paths) {
       if (const auto* gone = cause_as<ImageNotWritable>(cause)) {
         EXPECT_EQ(gone->image, paths.image.string());
         EXPECT_EQ(gone->error, ENOENT);
       }
     }},
    {"ImageReplaced", Image::replaced, Target::directory, Devices::as_they_are, nullptr,
     "Attaching loop device failed\n",
     [](const MountCause& cause, const Paths& paths) {
       if (const auto* replaced = cause_as<ImageReplaced>(cause)) {
         EXPECT_EQ(replaced->image, paths.image.string());
       }
     }},
    {"ImageReadOnly", Image::read_only, Target::directory, Devices::as_they_are, nullptr,
     "Attaching loop device failed\n",
     [](const MountCause& cause, const Paths& paths) {
       if (const auto* read_only = cause_as<ImageNotWritable>(cause)) {
         EXPECT_EQ(read_only->image, paths.image.string());
         EXPECT_EQ(read_only->error, EROFS);
       }
     }},
    {"LoopControlUnopenable", Image::ext4, Target::directory, Devices::control_read_only, nullptr,
     "Opening loop control failed\n",
     [](const MountCause& cause, const Paths&) {
       if (const auto* control = cause_as<LoopControlUnopenable>(cause)) {
         EXPECT_EQ(control->error, EROFS);
       }
     }},
    {"NoLoopSupport", Image::ext4, Target::directory, Devices::no_control, nullptr,
     "Opening loop control failed\n",
     [](const MountCause& cause, const Paths&) { (void)cause_as<NoLoopControl>(cause); }},
    {"LoopControlGivesNoDevice", Image::ext4, Target::directory, Devices::control_not_a_control,
     nullptr, "No free loop device\n",
     [](const MountCause& cause, const Paths&) {
       if (const auto* none = cause_as<NoFreeDevice>(cause)) {
         EXPECT_EQ(none->error, Error::os(ENOTTY));
       }
     }},
    {"NoDeviceNodes", Image::ext4, Target::directory, Devices::no_device_nodes, nullptr,
     "No free loop device\n",
     [](const MountCause& cause, const Paths&) {
       if (const auto* none = cause_as<OfferedDeviceUnusable>(cause)) {
         EXPECT_EQ(none->why, OfferedDeviceUnusable::Why::node_not_made);
         EXPECT_TRUE(none->device.name.starts_with("loop")) << none->device.name;
         EXPECT_EQ(::major(none->device.number), 7U) << "a loop device's number, from /sys";
         EXPECT_EQ(none->error, Error::os(EROFS));
         EXPECT_FALSE(none->wrong.has_value());
       }
     }},
    {"NodeNumberGarbled", Image::ext4, Target::directory, Devices::node_number_garbled, nullptr,
     "No free loop device\n",
     [](const MountCause& cause, const Paths&) {
       if (const auto* unknown = cause_as<OfferedDeviceUnusable>(cause)) {
         EXPECT_EQ(unknown->why, OfferedDeviceUnusable::Why::number_unknown);
         EXPECT_TRUE(unknown->device.name.starts_with("loop")) << unknown->device.name;
         EXPECT_EQ(unknown->error.kind, ErrorKind::invalid_data);
       }
     }},
};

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
  OpenedImage image_file = inspected(image);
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
  } else if (f.devices == Devices::no_control || f.devices == Devices::no_device_nodes ||
             f.devices == Devices::node_number_garbled) {
    struct stat control {};
    ASSERT_EQ(::stat("/dev/loop-control", &control), 0);
    devices.emplace("kelvane-test", "/dev", "tmpfs", 0, "size=64k");
    if (f.devices != Devices::no_control) {
      ASSERT_EQ(::mknod("/dev/loop-control", S_IFCHR | 0600, control.st_rdev), 0);
      // The devices other processes have bound keep their nodes: only the free one lacks it.
      for (const std::string& bound : testing_support::devices_bound_under("")) {
        const std::string number = read_file("/sys/block/" + bound + "/dev");
        unsigned major = 0;
        unsigned minor = 0;
        ASSERT_EQ(std::sscanf(number.c_str(), "%u:%u", &major, &minor), 2);
        ASSERT_EQ(::mknod(("/dev/" + bound).c_str(), S_IFBLK | 0600, ::makedev(major, minor)), 0);
      }
      if (f.devices == Devices::no_device_nodes) {
        ASSERT_EQ(::mount(nullptr, "/dev", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
      }
    }
  }
  std::optional<ScopedMount> garbled;
  if (f.devices == Devices::node_number_garbled) {
    // The kernel offers the same free device to every asker until one binds it.
    const Result<UniqueFd> control = open_file("/dev/loop-control", O_RDONLY);
    ASSERT_TRUE(control.has_value());
    const int free_index = ::ioctl(control->get(), LOOP_CTL_GET_FREE);
    ASSERT_GE(free_index, 0) << std::strerror(errno);
    garbled.emplace(make_file("dev", "loop\n"),
                    "/sys/block/loop" + std::to_string(free_index) + "/dev", nullptr, MS_BIND);
    ASSERT_TRUE(garbled->mounted());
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
      mount_capturing(std::move(image_file), partition, target, err);
  devices.reset();
  EXPECT_EQ(err, f.line);
  ASSERT_FALSE(mounted.has_value());
  const std::vector<MountCause>& causes = mounted.error().causes;
  ASSERT_FALSE(causes.empty());
  // After the reason, only what the kernel logged about the device (the drivers that looked at
  // a partition without a file system).
  for (std::size_t i = 1; i < causes.size(); ++i) {
    EXPECT_TRUE(std::holds_alternative<KernelSaid>(causes[i])) << causes_of(mounted.error());
  }
  f.reason(causes.front(), Paths{image, target});
  EXPECT_FALSE(is_mount_point(target));
  EXPECT_EQ(devices_left_bound_under(dir_), std::vector<std::string>{});
  if (fs::exists(image)) {
    EXPECT_TRUE(read_file(image) == bytes_before) << "the image changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Kernel, PartitionMountFailureTest, ::testing::ValuesIn(kFailures),
                         testing_support::CaseName());

// An ext4 that claims more than its partition (10 MiB in 8) is neither bound nor mounted,
// whether bytes follow the partition in the image (which a mount would write over) or the image
// ends with it; the way to make it fit is given for its type. (That the hint's command does,
// tests/main's mount_mends_test runs.)
TEST_F(KernelTest, AFileSystemLargerThanItsPartitionIsNotBound) {
  struct Case {
    const char* name;
    std::uint64_t image_size;
    std::uint64_t bytes_after;     // of the image after the partition, that it covers
    std::uint64_t past_image_end;  // of the file system
  };
  const Case cases[] = {
      {"bytes after the partition", 13 * kMiB, 2 * kMiB, 0},
      {"the image ends with the partition", 9 * kMiB, 0, 2 * kMiB},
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
    const std::vector<MountCause>& causes = refused.error().causes;
    ASSERT_EQ(causes.size(), 2u) << causes_of(refused.error());
    const ExtentProblem problem{ClaimedExtent{10240, 1024, 10 * kMiB, 0},
                                8 * kMiB,
                                11 * kMiB,
                                false,
                                c.bytes_after,
                                c.past_image_end};
    if (const auto* large = cause_as<FilesystemTooLarge>(causes[0])) {
      EXPECT_EQ(large->first_byte, kFirstByte);
      EXPECT_EQ(large->type, "ext4");
      EXPECT_EQ(large->problem, problem);
      EXPECT_EQ(large->other_name, "");
    }
    if (const auto* shrink = cause_as<ShrinkFilesystem>(causes[1])) {
      EXPECT_EQ(shrink->image, image.string());
      EXPECT_EQ(shrink->type, "ext4");
      EXPECT_EQ(shrink->first_byte, kFirstByte);
      EXPECT_EQ(shrink->problem, problem);
    }
    EXPECT_FALSE(is_mount_point(target));
    EXPECT_EQ(devices_bound_under(dir_), std::vector<std::string>{});
    EXPECT_TRUE(read_file(image) == bytes_before) << "the image changed";
    fs::remove(image);
  }
}

// A FAT made over 12 MiB in a partition of 8 MiB, with the root partition after it: not bound,
// for it would write over the root partition. Its boot sector's own fields tell, whatever its
// type text (which no driver reads) says, and whatever else the partition carries: a stale ext4
// super block at byte 1024 (in the FAT's reserved sectors) makes two claims, and each must fit.
TEST_F(KernelTest, AFatLargerThanItsPartitionIsNotBound) {
  struct Case {
    const char* name;
    bool blank_text;
    bool stale_ext4;
  };
  const Case cases[] = {
      {"its type text there", false, false},
      {"its type text blank", true, false},
      {"its type text blank and a stale ext4 super block", true, true},
  };
  const fs::path stale = make_ext4_image("stale.img", 0, 4 * kMiB);
  const std::string stale_super_block = read_file(stale).substr(1024, 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = make_file("pi.img", "");
    fs::resize_file(image, 20 * kMiB);
    const ProcessResult made =
        run_shell("mkfs.vfat -R 32 --offset " + std::to_string(kFirstByte / 512) + " " +
                  image.string() + " " + std::to_string(12 * 1024) + " >/dev/null");
    ASSERT_EQ(made.status, 0) << made.err;
    std::string bytes = read_file(image);
    for (const std::size_t text_at : {0x36, 0x52}) {
      if (c.blank_text && bytes.compare(kFirstByte + text_at, 3, "FAT") == 0) {
        bytes.replace(kFirstByte + text_at, 8, 8, ' ');
      }
    }
    if (c.stale_ext4) {
      bytes.replace(kFirstByte + 1024, 1024, stale_super_block);
    }
    ASSERT_TRUE(write_file(image, bytes));
    const PartitionPlace boot{{kFirstByte, 8 * kMiB}, PartitionSpan{9 * kMiB, 11 * kMiB}, "root"};
    const fs::path target = make_dir("boot");
    std::string err;
    const std::expected<MountedPartition, MountFailure> refused =
        mount_capturing(image, boot, target, err);
    EXPECT_EQ(err, "Mounting partition failed\n");
    ASSERT_FALSE(refused.has_value());
    const std::vector<MountCause>& causes = refused.error().causes;
    ASSERT_EQ(causes.size(), 2u) << causes_of(refused.error());
    const auto* large = cause_as<FilesystemTooLarge>(causes[0]);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large->first_byte, kFirstByte);
    EXPECT_EQ(large->type, "vfat");
    EXPECT_EQ(large->problem.claim.units, 24576u);
    EXPECT_EQ(large->problem.claim.unit_size, 512u);
    EXPECT_EQ(large->problem.claim.bytes, 12 * kMiB);
    EXPECT_EQ(large->problem.claim.fat_bits, 16);
    EXPECT_EQ(large->problem.partition_length, 8 * kMiB);
    EXPECT_TRUE(large->problem.over_other);
    EXPECT_EQ(large->problem.past_image_end, 0u);
    EXPECT_EQ(large->other_name, "root");
    if (const auto* again = cause_as<ShrinkFilesystem>(causes[1])) {
      EXPECT_EQ(again->image, image.string());
      EXPECT_EQ(again->type, "vfat");
      EXPECT_EQ(again->first_byte, kFirstByte);
      EXPECT_EQ(again->problem, large->problem);
    }
    EXPECT_EQ(devices_bound_under(dir_), std::vector<std::string>{});
    EXPECT_TRUE(read_file(image) == bytes) << "the image changed";
    fs::remove(image);
    fs::remove(target);
  }
}

// A root partition of no sector, or of one, at 1 MiB where an ext4 of 39 MiB begins (its super
// block at byte 1024, past the partition's bytes), the boot partition at 20 MiB: nothing is
// mounted and nothing stays bound. No length is refused before anything is bound (a size limit
// of 0 is none); one sector tells no size of its own, so its device ends with that sector, and
// no driver finds a file system in it.
TEST_F(KernelTest, APartitionTooSmallForWhatItHoldsIsNeverMountedPastIt) {
  const fs::path image = make_ext4_image("pi.img", kFirstByte, 40 * kMiB);
  const std::string bytes_before = read_file(image);
  struct Case {
    const char* name;
    std::uint64_t length;
  };
  for (const Case& c : {Case{"no sector", 0}, Case{"one sector", 512}}) {
    SCOPED_TRACE(c.name);
    const PartitionPlace root{{kFirstByte, c.length}, PartitionSpan{20 * kMiB, 20 * kMiB}, "boot"};
    const fs::path target = make_dir("root");
    std::string err;
    const std::expected<MountedPartition, MountFailure> refused =
        mount_capturing(image, root, target, err);
    EXPECT_EQ(err, "Mounting partition failed\n");
    ASSERT_FALSE(refused.has_value());
    const MountCause& main = refused.error().causes.front();
    if (c.length == 0) {
      if (const auto* misplaced = cause_as<Misplaced>(main)) {
        EXPECT_EQ(misplaced->problem,
                  (PlacementProblem{PlacementFault::empty, kFirstByte, kFirstByte + 1}));
      }
    } else if (const auto* none = cause_as<NoTypeAccepted>(main)) {
      EXPECT_EQ(none->first_byte, kFirstByte);
      EXPECT_EQ(none->size_limit, 512u);
      EXPECT_EQ(none->contents.kind, PartitionContents::Kind::unknown);
    }
    EXPECT_FALSE(mount_at(target).has_value());
    EXPECT_EQ(devices_left_bound_under(dir_), std::vector<std::string>{});
    EXPECT_TRUE(read_file(image) == bytes_before) << "the image changed";
    fs::remove(target);
  }
}

// A device gets the partition's length as its size limit wherever what the partition holds
// tells no size that kelvane reads: here an ext4 that also carries a FAT boot sector in its
// first sector (which ext4 leaves unused), two signatures. An ext4 alone tells its size and
// keeps the device as it always was, without a limit.
TEST_F(KernelTest, ContentsOfUnknownSizeGetADeviceEndingWithThePartition) {
  const fs::path small_fat = make_fat_image("fat.img", 0, kMiB);
  const std::string boot_sector = read_file(small_fat).substr(0, 512);
  struct Case {
    const char* name;
    bool fat_boot_sector;
    const char* size_limit;
  };
  const Case cases[] = {
      {"an ext4 alone", false, "0"},
      {"an ext4 with a FAT boot sector", true, "8388608"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = make_ext4_image("pi.img", kFirstByte, 9 * kMiB);
    if (c.fat_boot_sector) {
      std::string bytes = read_file(image);
      bytes.replace(kFirstByte, 512, boot_sector);
      ASSERT_TRUE(write_file(image, bytes));
    }
    const fs::path target = make_dir("root");
    std::string err;
    OpenedImage opened = inspected(image);
    EXPECT_EQ(probe_partition(opened.file, kFirstByte, 8 * kMiB).kind,
              c.fat_boot_sector ? PartitionContents::Kind::ambiguous
                                : PartitionContents::Kind::file_system);
    const std::expected<MountedPartition, MountFailure> mounted =
        mount_capturing(std::move(opened), partition_of(), target, err);
    EXPECT_EQ(err, "");
    ASSERT_TRUE(mounted.has_value()) << causes_of(mounted.error());
    const std::vector<std::string> bound = devices_bound_under(dir_);
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(mount_at(target)->type, "ext4");
    EXPECT_EQ(loop_attribute(bound.front(), "sizelimit"), c.size_limit);
    EXPECT_EQ(loop_attribute(bound.front(), "offset"), std::to_string(kFirstByte));
    ASSERT_EQ(::umount2(target.c_str(), 0), 0);
    EXPECT_EQ(devices_left_bound_under(dir_), std::vector<std::string>{});
    fs::remove(image);
    fs::remove(target);
  }
}

// An ext4 with a feature bit this kernel does not know (0x80000) is refused with the lines the
// kernel logged about the device and the bit named: incompatible, or one that only a read-write
// mount lacks. Where the log says nothing (/dev/null in the place of /dev/kmsg, or no /dev/kmsg
// at all), the cause is the driver's refusal alone. (That the read-only mount the hint gives
// works, tests/main's mount_mends_test runs.)
TEST_F(KernelTest, AFeatureTheKernelLacksIsToldInItsOwnWords) {
  struct Case {
    const char* name;
    const char* field;  // debugfs's name of the feature set
    std::size_t at;     // where the super block keeps it, from the file system's start
    enum { read, empty, absent } log;  // /dev/kmsg: the kernel's, /dev/null, or none at all
    const char* said;                  // the kernel's line; "..." any run; nullptr: none
    std::uint32_t incompatible;        // the bits named
    std::uint32_t read_only_compatible;
  };
  const Case cases[] = {
      {"incompatible", "feature_incompat", 1024 + 0x60, Case::read,
       "EXT4-fs (loop...): Couldn't mount because of unsupported optional features (80000)",
       0x80000, 0},
      {"read-only compatible", "feature_ro_compat", 1024 + 0x64, Case::read,
       "EXT4-fs (loop...): couldn't mount RDWR because of unsupported optional features (80000)", 0,
       0x80000},
      {"incompatible, the log empty", "feature_incompat", 1024 + 0x60, Case::empty, nullptr, 0, 0},
      {"incompatible, no log in /dev", "feature_incompat", 1024 + 0x60, Case::absent, nullptr, 0,
       0},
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
    const std::vector<MountCause>& causes = refused.error().causes;
    ASSERT_EQ(causes.size(), c.said == nullptr ? 1u : 3u) << causes_of(refused.error());
    if (const auto* driver = cause_as<DriverRefused>(causes[0])) {
      EXPECT_EQ(driver->driver, "ext4");
      EXPECT_EQ(driver->first_byte, kFirstByte);
      EXPECT_EQ(driver->type, "ext4");
      EXPECT_EQ(driver->error, Error::os(EINVAL));
    }
    if (c.said != nullptr) {
      if (const auto* said = cause_as<KernelSaid>(causes[1])) {
        EXPECT_TRUE(matches(said->line, c.said)) << said->line << "\n  expected: " << c.said;
      }
      if (const auto* features_named = cause_as<ExtFeaturesUnsupported>(causes[2])) {
        EXPECT_EQ(features_named->incompatible, c.incompatible);
        EXPECT_EQ(features_named->read_only_compatible, c.read_only_compatible);
        EXPECT_EQ(features_named->image, image.string());
        EXPECT_EQ(features_named->first_byte, kFirstByte);
        EXPECT_EQ(features_named->length, 8 * kMiB);
        EXPECT_EQ(features_named->directory, target.string());
      }
    }
    EXPECT_FALSE(is_mount_point(target));
    EXPECT_EQ(devices_left_bound_under(dir_), std::vector<std::string>{});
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
    const std::vector<MountCause>& causes = mounted.error().causes;
    ASSERT_EQ(causes.size(), 1u) << causes_of(mounted.error());
    if (const auto* attached = cause_as<AlreadyAttached>(causes.front())) {
      const HolderFacts& holder = attached->holder;
      EXPECT_EQ(holder.holder.device.node(), entry->source);
      ASSERT_TRUE(holder.place.has_value());
      EXPECT_EQ(holder.place->path, first.string());
      EXPECT_EQ(holder.place->pid, 0) << "mounted in this mount namespace";
      EXPECT_FALSE(holder.to_detach.has_value()) << "autoclear frees it with its unmount";
    }
    EXPECT_FALSE(is_mount_point(second));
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
  const std::vector<MountCause>& causes = mounted.error().causes;
  ASSERT_EQ(causes.size(), 1u) << causes_of(mounted.error());
  if (const auto* attached = cause_as<AlreadyAttached>(causes.front())) {
    const HolderFacts& holder = attached->holder;
    EXPECT_EQ(holder.holder.device.node(), entry->source);
    EXPECT_FALSE(holder.place.has_value());
    EXPECT_EQ(holder.holder.use.kind, DeviceUse::Kind::unused);
    EXPECT_FALSE(holder.holder.use_untold.has_value());
    // Autoclear frees it with the last descriptor: no command to give.
    EXPECT_FALSE(holder.to_detach.has_value());
  }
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
    ASSERT_TRUE(mounted.has_value()) << err << causes_of(mounted.error());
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

// A container's /dev whose node of the device offered is another device (here one bound to
// another file, which every binding through the node would meet busy): the node is named for
// what it is, nothing is bound, rather than a free device sought again and again.
TEST_F(KernelTest, ANodeOfTheDeviceOfferedThatIsAnotherDeviceIsNamed) {
  const fs::path image = make_ext4_image("pi.img", kFirstByte, 9 * kMiB);
  const fs::path other = make_file("other.img", "");
  fs::resize_file(other, kMiB);
  const ProcessResult bound = run_shell("losetup --find --show " + other.string());
  ASSERT_EQ(bound.status, 0) << bound.err;
  const std::string other_node = bound.out.substr(0, bound.out.find('\n'));
  struct stat other_device {};
  ASSERT_EQ(::stat(other_node.c_str(), &other_device), 0) << other_node;
  const fs::path target = make_dir("root");
  struct stat control {};
  ASSERT_EQ(::stat("/dev/loop-control", &control), 0);
  std::string err;
  std::expected<MountedPartition, MountFailure> mounted;
  int offered = -1;
  {
    const ScopedMount dev("kelvane-test", "/dev", "tmpfs", 0, "size=64k");
    ASSERT_TRUE(dev.mounted());
    ASSERT_EQ(::mknod("/dev/loop-control", S_IFCHR | 0600, control.st_rdev), 0);
    const Result<UniqueFd> loop_control = open_file("/dev/loop-control", O_RDWR);
    ASSERT_TRUE(loop_control.has_value());
    offered = ::ioctl(loop_control->get(), LOOP_CTL_GET_FREE);
    ASSERT_GE(offered, 0);
    const std::string node = "/dev/loop" + std::to_string(offered);
    ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, other_device.st_rdev), 0) << node;
    mounted = mount_capturing(image, partition_of(), target, err);
  }
  EXPECT_EQ(run_shell("losetup -d " + other_node).status, 0);
  const bool taken = fs::exists("/sys/block/loop" + std::to_string(offered) + "/loop");
  if (taken &&
      (mounted || !std::holds_alternative<OfferedDeviceUnusable>(mounted.error().causes.front()))) {
    if (mounted) {
      EXPECT_EQ(::umount2(target.c_str(), 0), 0);
    }
    GTEST_SKIP() << "another program bound loop" << offered << " in between";
  }
  EXPECT_EQ(err, "No free loop device\n");
  ASSERT_FALSE(mounted.has_value());
  if (const auto* wrong = cause_as<OfferedDeviceUnusable>(mounted.error().causes.front())) {
    EXPECT_EQ(wrong->why, OfferedDeviceUnusable::Why::node_not_made);
    EXPECT_EQ(wrong->error, Error::os(EEXIST));
    EXPECT_TRUE(wrong->device.name.starts_with("loop")) << wrong->device.name;
    EXPECT_EQ(wrong->device.name, "loop" + std::to_string(offered));
    EXPECT_NE(wrong->device.number, static_cast<std::uint64_t>(other_device.st_rdev));
    EXPECT_EQ(wrong->wrong, (WrongNode{WrongNode::Is::block_device,
                                       static_cast<std::uint64_t>(other_device.st_rdev)}));
  }
  EXPECT_FALSE(mount_at(target).has_value());
  EXPECT_EQ(devices_left_bound_under(dir_), std::vector<std::string>{});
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
      ASSERT_EQ(mounted.error().causes.size(), 1u) << causes_of(mounted.error());
      if (const auto* in_use = cause_as<ImageNotWritable>(mounted.error().causes.front())) {
        EXPECT_EQ(in_use->image, card_path);
        EXPECT_EQ(in_use->error, EBUSY);
      }
      continue;
    }
    ASSERT_TRUE(mounted.has_value()) << err;
    const std::expected<MountedPartition, MountFailure> again =
        mount_capturing(card_path, partition_of(), first, err);
    ASSERT_FALSE(again.has_value());
    ASSERT_FALSE(again.error().causes.empty());
    if (const auto* attached = cause_as<AlreadyAttached>(again.error().causes.front())) {
      EXPECT_EQ(attached->holder.holder.device.number, mounted->device)
          << "the device this run bound over the card";
      EXPECT_TRUE(attached->holder.holder.device.name.starts_with("loop"));
    }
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
        OpenedImage opened = inspected(image);
        ImageBacking backing(std::move(opened.file));
        (void)mount_partition(opened, backing, partition_of(), MountTarget(target.string()),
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
  OpenedImage image_file = inspected(image);
  std::string err;
  std::expected<MountedPartition, MountFailure> mounted;
  {
    const ScopedMount proc("kelvane-test", "/proc", "tmpfs", 0, "size=64k");
    ASSERT_TRUE(proc.mounted());
    ASSERT_TRUE(write_file("/proc/filesystems", "\text4\n"));
    mounted = mount_capturing(std::move(image_file), partition, target, err);
  }
  EXPECT_EQ(err, "Attaching loop device failed\n");
  ASSERT_FALSE(mounted.has_value());
  ASSERT_EQ(mounted.error().causes.size(), 1u) << causes_of(mounted.error());
  EXPECT_TRUE(std::holds_alternative<NoProcToReopen>(mounted.error().causes.front()))
      << causes_of(mounted.error());
  EXPECT_FALSE(is_mount_point(target));
}

}  // namespace
}  // namespace kelvane
