#include "main/mount_requests.h"

#include <unistd.h>

#include <string>

#include "base/output.h"
#include "mount/partition_mount.h"

namespace kelvane {

namespace {

// A partition that a mount would damage gets the mount procedure's line and a reason.
std::unexpected<MountFailure> refused(const PlacementProblem& problem) {
  err_line("Mounting partition failed");
  return std::unexpected(MountFailure{{describe(problem)}});
}

void mount_one(std::string_view name, const PartitionSource& partition, const std::string& target,
               const std::optional<PlacementProblem>& misplaced) {
  const std::expected<void, MountFailure> mounted =
      misplaced ? refused(*misplaced) : mount_partition(partition, target);
  if (mounted) {
    out_line("Mounted " + std::string(name) + " partition to: '" + printable(target) + "'");
    return;
  }
  std::string lines =
      "Failed to mount " + std::string(name) + " partition to: '" + printable(target) + "'";
  for (const std::string& reason : mounted.error().reasons) {
    lines += "\nhint: " + printable(reason);  // the paths it names as they came
  }
  err_line(lines);
}

PartitionSource source_of(const RunOptions& options, const InspectedImage& image,
                          const PartitionEntry& entry, bool fat) {
  return {.image_path = options.image,
          .image = image.identity,
          .image_is_block_device = image.block_device,
          .first_byte = entry.start,
          .length = entry.length,
          .fat = fat};
}

}  // namespace

void run_mount_requests(const RunOptions& options, const PiLayout& layout,
                        const InspectedImage& image) {
  // The real user id, not the effective one: a set-user-id copy run by someone else is refused.
  if (::getuid() != 0) {
    fatal_stop("Mounting partitions requires root");
  }
  // The layout rule has made the boot partition FAT32 and the root partition Linux.
  if (options.mount_boot) {
    mount_one("boot", source_of(options, image, layout.boot, true), *options.mount_boot,
              check_placement(layout.boot, layout.root, image.size));
  }
  if (options.mount_root) {
    mount_one("root", source_of(options, image, layout.root, false), *options.mount_root,
              check_placement(layout.root, layout.boot, image.size));
  }
}

}  // namespace kelvane
