#include "proc/mountinfo.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {
namespace {

struct LineCase {
  std::string_view name;
  std::string_view line;
  std::optional<MountInfo> mount;
};

std::string shown(const std::optional<MountInfo>& mount) {
  if (!mount) {
    return "nothing";
  }
  return std::to_string(mount->id) + " " + std::to_string(mount->parent) + " " +
         std::to_string(::major(mount->device)) + ":" + std::to_string(::minor(mount->device)) +
         " [" + mount->root + "] [" + mount->mount_point + "] [" + mount->options + "] [" +
         mount->type + "] [" + mount->source + "]";
}

TEST(MountinfoLine, ReadsTheFieldsAsTheKernelWritesThem) {
  const LineCase cases[] = {
      {"ordinary", "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue",
       MountInfo{36, 35, ::makedev(98, 0), "/mnt1", "/mnt2", "rw,noatime", "ext3", "/dev/root"}},
      {"no optional fields", "25 1 7:3 / /boot rw,relatime - vfat /dev/loop3p1 rw,fmask=0022",
       MountInfo{25, 1, ::makedev(7, 3), "/", "/boot", "rw,relatime", "vfat", "/dev/loop3p1"}},
      {"two optional fields", "30 25 0:26 / /run rw shared:5 master:2 - tmpfs tmpfs rw,size=1024k",
       MountInfo{30, 25, ::makedev(0, 26), "/", "/run", "rw", "tmpfs", "tmpfs"}},
      {"escaped space, tab, line feed and backslash",
       "40 25 8:2 /a\\040b /mnt/my\\040disk\\011x\\012y\\134z rw - ext4 /dev/sd\\040a rw",
       MountInfo{40, 25, ::makedev(8, 2), "/a b", "/mnt/my disk\tx\ny\\z", "rw", "ext4",
                 "/dev/sd a"}},
      {"a backslash without three octal digits stands for itself",
       "41 25 8:2 / /m\\09 rw - ext4 /dev/x\\ rw",
       MountInfo{41, 25, ::makedev(8, 2), "/", "/m\\09", "rw", "ext4", "/dev/x\\"}},
      {"an empty source", "42 25 0:40 / /t rw - tmpfs  rw",
       MountInfo{42, 25, ::makedev(0, 40), "/", "/t", "rw", "tmpfs", ""}},
      {"no super block options", "43 25 0:41 / /t rw - tmpfs none",
       MountInfo{43, 25, ::makedev(0, 41), "/", "/t", "rw", "tmpfs", "none"}},
      {"fields after the super block options", "44 25 0:42 / /t rw - tmpfs none rw later",
       MountInfo{44, 25, ::makedev(0, 42), "/", "/t", "rw", "tmpfs", "none"}},
      {"a large minor", "45 25 259:1048575 / /t rw - ext4 /dev/nvme rw",
       MountInfo{45, 25, ::makedev(259, 1048575), "/", "/t", "rw", "ext4", "/dev/nvme"}},
      {"no separator", "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 ext3 /dev/root rw",
       std::nullopt},
      {"no source", "36 35 98:0 / /mnt rw - ext3", std::nullopt},
      {"no type", "36 35 98:0 / /mnt rw -", std::nullopt},
      {"cut after the options", "36 35 98:0 / /mnt rw", std::nullopt},
      {"cut after the mount point", "36 35 98:0 / /mnt", std::nullopt},
      {"no device number", "36 35 98 / /mnt rw - ext3 /dev/root rw", std::nullopt},
      {"a device number in hex", "36 35 fe:0 / /mnt rw - ext3 /dev/root rw", std::nullopt},
      {"no id", "x 35 98:0 / /mnt rw - ext3 /dev/root rw", std::nullopt},
      {"no parent", "36 - 98:0 / /mnt rw - ext3 /dev/root rw", std::nullopt},
      {"empty", "", std::nullopt},
      {"garbage", "\x01\xff nonsense", std::nullopt},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(shown(parse_mountinfo_line(c.line)), shown(c.mount)) << c.name;
  }
}

// A table: every line that parses, in order, the last one without a line feed, the bad one left
// out; its mount points as the code compares them.
TEST(Mountinfo, ReadsEveryLineOfATable) {
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:5 / /dev rw,nosuid shared:2 - devtmpfs udev rw,size=4k\n"
      "garbage\n"
      "\n"
      "24 23 0:21 / /dev rw shared:3 - tmpfs tmpfs rw\n"
      "25 22 7:3 / /mnt/pi\\040boot rw - vfat /dev/loop3p1 rw";
  const std::vector<MountInfo> mounts = parse_mountinfo(table);
  std::vector<std::string> points;
  for (const MountInfo& mount : mounts) {
    points.push_back(std::to_string(mount.id) + " " + mount.mount_point + " " + mount.type);
  }
  EXPECT_EQ(points, (std::vector<std::string>{"22 / ext4", "23 /dev devtmpfs", "24 /dev tmpfs",
                                              "25 /mnt/pi boot vfat"}));
}

}  // namespace
}  // namespace kelvane
