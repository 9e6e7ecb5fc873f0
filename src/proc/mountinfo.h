// The lines of /proc/PID/mountinfo: one mount each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// One line of mountinfo:
//   "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
// that is ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS, optional fields up to the "-", then
// TYPE SOURCE and the super block's options. The texts have the kernel's octal escapes
// ("\040" for a space, "\011" a tab, "\012" a line feed, "\134" a backslash) undone.
struct MountInfo {
  int id = 0;
  int parent = 0;
  std::uint64_t device = 0;  // st_dev of the files on it
  std::string root;          // the directory of its file system that is mounted
  std::string mount_point;   // as this process's root sees it
  std::string options;       // the mount's own ("rw,nosuid,relatime")
  std::string type;          // "ext4", "fuse.sshfs"
  std::string source;        // "/dev/loop3p2", "tmpfs", "none"
};

// The mount that `line` (without its line feed) tells; nothing when the line lacks a field
// up to the source, or its numbers are not numbers.
[[nodiscard]] std::optional<MountInfo> parse_mountinfo_line(std::string_view line);

// The mounts of a mountinfo text, in its order (of two mounts on one point, the later is on
// top); lines that do not parse are left out.
[[nodiscard]] std::vector<MountInfo> parse_mountinfo(std::string_view text);

}  // namespace kelvane
