#include "mount_requests.h"

#include <unistd.h>

#include <string>

#include "mount/partition_mount.h"
#include "output.h"

namespace kelvane {

namespace {

void mount_one(std::string_view name, const std::string& image, const std::string& target,
               std::uint64_t first_byte) {
  if (mount_partition(image, target, first_byte)) {
    out_line("Mounted " + std::string(name) + " partition to: '" + target + "'");
  } else {
    err_line("Failed to mount " + std::string(name) + " partition to: '" + target + "'");
  }
}

}  // namespace

void run_mount_requests(const RunOptions& options, const PiLayout& layout) {
  // The real user id, not the effective one: a set-user-id copy run by someone else is refused.
  if (::getuid() != 0) {
    fatal_stop("Mounting partitions requires root");
  }
  if (options.mount_boot) {
    mount_one("boot", options.image, *options.mount_boot, layout.boot.start);
  }
  if (options.mount_root) {
    mount_one("root", options.image, *options.mount_root, layout.root.start);
  }
}

}  // namespace kelvane
