// A block device as the kernel names it: its name in /dev and /sys/block (loop3, loop3p2) and
// its number (st_rdev). Facts carry it as it is; the command driver words its node.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane {

// /sys/block gives a partition's start and a device's size in 512-byte units, whatever the
// device's own sector size.
inline constexpr std::uint64_t kSysSectorSize = 512;  // bytes

struct BlockDevice {
  std::string name;          // loop3, loop3p2
  std::uint64_t number = 0;  // its MAJOR:MINOR; 0 when not known (a node that could not be opened)

  // Its node in /dev: /dev/loop3.
  [[nodiscard]] std::string node() const { return "/dev/" + name; }

  friend bool operator==(const BlockDevice&, const BlockDevice&) = default;
};

}  // namespace kelvane
