// The kernel's file-system types, and mounting a block device with the first of
// them that the kernel accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "image/filesystem_probe.h"

namespace kelvane {

struct FilesystemType {
  std::string name;
  bool nodev = false;  // the kernel marks types that need no block device "nodev"
};

// The types of /proc/filesystems in file order; names may repeat.
class FilesystemList {
 public:
  // Reads /proc/filesystems: its OS error, or an invalid-data error for a line that
  // is not valid UTF-8. Never a partial list.
  [[nodiscard]] static Result<FilesystemList> load();

  // The same rules on text already read: lines end at "\n" (a "\r" before it is
  // dropped) and split at Unicode white space; "\tNAME" is a block-device type,
  // "nodev NAME [...]" a type without a device, anything else with two or more
  // fields is skipped.
  [[nodiscard]] static Result<FilesystemList> parse(std::string_view text);

  [[nodiscard]] const std::vector<FilesystemType>& types() const { return types_; }

  // The names that need a block device, in list order.
  [[nodiscard]] std::vector<std::string_view> block_types() const;

  // The types to try, in order, on a partition that holds `contents`. Types whose drivers
  // are certain to refuse it are left out, so the first type the kernel accepts is the one
  // the whole list would have found, without the refused attempts and the kernel's error
  // lines about them. A file system the prober recognised is also tried by its own name when
  // its driver is not listed: the kernel loads the driver's module when asked for it by
  // name. FAT is always mounted as vfat, never as msdos, which is vfat without long file
  // names. When nothing is recognised, every block-device type is tried but those.
  [[nodiscard]] std::vector<std::string> types_for(const PartitionContents& contents) const;

 private:
  std::vector<FilesystemType> types_;
};

// A file system that mount_filesystem mounted. Destroying it does not unmount.
struct MountedFilesystem {
  std::string target;
  std::string type;
};

// Mounts `source` on `target`, trying each block-device type of `filesystems` in
// order until the kernel accepts one. Fails with the last attempt's OS error, with
// a not-found error when the list has no block-device type, and with an
// invalid-data error before any attempt when source, target or data holds a NUL
// byte. An empty source and absent data go to the kernel as null pointers.
[[nodiscard]] Result<MountedFilesystem> mount_filesystem(std::string_view source,
                                                         std::string_view target,
                                                         const FilesystemList& filesystems,
                                                         unsigned long flags,
                                                         std::optional<std::string_view> data);

// The same with the types to try, in order.
[[nodiscard]] Result<MountedFilesystem> mount_filesystem(std::string_view source,
                                                         std::string_view target,
                                                         std::span<const std::string> types,
                                                         unsigned long flags,
                                                         std::optional<std::string_view> data);

}  // namespace kelvane
