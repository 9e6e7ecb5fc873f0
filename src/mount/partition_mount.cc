#include "partition_mount.h"

#include <optional>
#include <string>

#include "filesystem_mount.h"
#include "loop_device.h"
#include "output.h"

namespace kelvane {

bool mount_partition(std::string_view image_path, std::string_view target,
                     std::uint64_t first_byte) {
  const Result<FilesystemList> filesystems = FilesystemList::load();
  if (!filesystems) {
    fatal_stop("No supported filesystems: " + filesystems.error().describe());
  }

  // Declaration order is teardown order: the device's descriptor closes before the
  // control's, and the list goes last.
  const Result<LoopAllocator> control = LoopAllocator::open();
  if (!control) {
    err_line("Opening loop control failed");
    return false;
  }
  const Result<LoopNode> device = control->take_free_device();
  if (!device) {
    err_line("No free loop device");
    return false;
  }
  // Autoclear: the kernel frees the device when its last user lets go, so a
  // successful mount keeps it exactly as long as the mount lasts. No size limit:
  // the device reaches to the end of the image.
  if (!device->new_binding().set_autoclear(true).set_offset(first_byte).attach(image_path)) {
    err_line("Attaching loop device failed");
    return false;
  }
  const std::optional<std::string> source = device->device_path();
  if (!source) {
    // No detach: ending the process closes the descriptors, and with autoclear on
    // and nothing mounted the kernel then frees the device.
    fatal_stop("Could not read the loop device's path from /proc/self/fd");
  }
  if (!mount_filesystem(*source, target, *filesystems, 0, std::nullopt)) {
    err_line("Mounting partition failed");
    if (!device->detach()) {
      err_line("Loop device detach failed");
    }
    return false;
  }
  // The mounted file system now holds the device; closing our descriptor leaves it bound.
  return true;
}

}  // namespace kelvane
