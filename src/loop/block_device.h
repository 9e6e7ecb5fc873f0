// A block device as the kernel names it: its name in /dev and /sys/block (loop3, loop3p2) and
// its number (st_rdev). Facts carry it as it is; the command driver words its node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/decimal.h"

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

// The name of the loop device of index `index` (LOOP_CTL_GET_FREE's answer, a minor's loop):
// loop3.
[[nodiscard]] inline std::string loop_name_of(std::uint64_t index) {
  return "loop" + std::to_string(index);
}

// A loop device's name read back: "loop3" → 3; "loop3p2" → 3 with `partition` 2.
struct LoopName {
  std::uint64_t device = 0;
  std::optional<std::uint64_t> partition;
};

// The loop device or partition that `name` names; nothing for any other name.
[[nodiscard]] inline std::optional<LoopName> loop_name(std::string_view name) {
  constexpr std::string_view kPrefix = "loop";
  if (!name.starts_with(kPrefix)) {
    return std::nullopt;
  }
  name.remove_prefix(kPrefix.size());
  const std::size_t p = name.find('p');
  const std::optional<std::uint64_t> device = parse_decimal<std::uint64_t>(name.substr(0, p));
  if (!device) {
    return std::nullopt;
  }
  if (p == std::string_view::npos) {
    return LoopName{*device, std::nullopt};
  }
  const std::optional<std::uint64_t> partition = parse_decimal<std::uint64_t>(name.substr(p + 1));
  if (!partition) {
    return std::nullopt;
  }
  return LoopName{*device, partition};
}

}  // namespace kelvane
