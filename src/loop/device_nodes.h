// Block device nodes in /dev for devices that the kernel has but a container's /dev lacks.
//
// A container's /dev is a tmpfs filled when the container starts: a loop device the kernel
// makes later (the free one it offers when all others are in use), or a partition that partx
// adds, has no node there, while on the kernel's own devtmpfs every device has its node.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/error.h"
#include "loop/block_device.h"

namespace kelvane {

// What the node of a device's name is, when it is not that device.
struct WrongNode {
  enum class Is {
    no_block_device,  // a file of another kind
    block_device,     // the block device `found`
    loop_device,      // the loop device loop`found`, as asking it told
  };
  Is is = Is::no_block_device;
  std::uint64_t found = 0;

  friend bool operator==(const WrongNode&, const WrongNode&) = default;
};

// Why a device has no node in /dev.
struct NoNode {
  // ENOENT: it is missing and /dev is the kernel's devtmpfs (made by nobody but the kernel);
  // EEXIST: a node of that name is another device or no block device (`wrong`); else the errno
  // of mknod (EPERM, EACCES, EROFS: this process may not make nodes there) or of looking at it.
  int error = 0;
  std::optional<WrongNode> wrong;
};

// The node of the block device `device` (its MAJOR:MINOR as the kernel gives it, never computed
// from the name): there already, or made now (mode 0660, group disk where that group exists)
// when /dev is not devtmpfs. Another tool making the same node at the same time is harmless.
[[nodiscard]] std::expected<void, NoNode> ensure_block_node(const BlockDevice& device);

// The device number of the block device NAME as /sys/block/NAME/dev gives it.
[[nodiscard]] Result<std::uint64_t> block_device_number(const std::string& name);

}  // namespace kelvane
