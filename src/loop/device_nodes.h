// Block device nodes in /dev for devices that the kernel has but a container's /dev lacks.
//
// A container's /dev is a tmpfs filled when the container starts: a loop device the kernel
// makes later (the free one it offers when all others are in use), or a partition that partx
// adds, has no node there, while on the kernel's own devtmpfs every device has its node.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kelvane {

// The node /dev/NAME for the block device `number` (its MAJOR:MINOR as the kernel gives it,
// never computed from the name): there already, or made now (mode 0660, group disk where that
// group exists) when /dev is not devtmpfs. Another tool making the same node at the same time
// is harmless. Errors:
// - ENOENT: it is missing and /dev is the kernel's devtmpfs (made by nobody but the kernel);
// - EEXIST: a node of that name is another device or no block device (context: what it is);
// - the errno of mknod (EPERM, EACCES, EROFS): this process may not make nodes there.
[[nodiscard]] Status ensure_block_node(const std::string& name, std::uint64_t number);

// The device number of the block device NAME as /sys/block/NAME/dev gives it.
[[nodiscard]] Result<std::uint64_t> block_device_number(const std::string& name);

}  // namespace kelvane
