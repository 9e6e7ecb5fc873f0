// The phrases that more than one hint says, each written once.
#pragma once

#include <string>
#include <string_view>

#include "base/shell_word.h"

namespace kelvane {

// Why a file ends before its own structures do.
inline constexpr std::string_view kCutShort = "cut short (an interrupted download or copy?)";

// A device node that the kernel has and a container's /dev lacks, after the node's name.
inline constexpr std::string_view kNoNodeHere =
    "has no node in this /dev, and this process may not make one";

// The command that frees the loop device at `node`.
[[nodiscard]] inline std::string free_device_command(std::string_view node) {
  return "losetup -d " + shell_word(node);
}

}  // namespace kelvane
