// Mounting one partition of an image file on a directory through a loop device.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvane {

// Binds the image to a free loop device from `first_byte` to the end of the file
// (autoclear on) and mounts it on `target` with the first block-device type the
// kernel accepts. The mount and its binding stay in place; after a failed mount the
// device is unbound again.
// Writes its own failure lines to standard error and ends the run (fatal stop)
// when the file-system list cannot be loaded or the device's path cannot be read.
[[nodiscard]] bool mount_partition(std::string_view image_path, std::string_view target,
                                   std::uint64_t first_byte);

}  // namespace kelvane
