// Mounting the partitions the command line asked for.
#pragma once

#include <cstdint>
#include <optional>

#include "base/file_identity.h"
#include "base/unique_fd.h"
#include "image/pi_layout.h"
#include "main/run_options.h"
#include "mount/loop_scan.h"

namespace kelvane {

// The image file as the inspection found it: only that file is bound for the mounts.
struct InspectedImage {
  FileIdentity identity;
  bool block_device = false;
  std::optional<std::uint64_t> size;  // bytes; unknown when a block device does not say
  UniqueFd file;                      // the descriptor the table was read from
};

// Needs a real user id of 0 (a fatal stop otherwise); mounts the boot partition, then the root
// partition, each as asked (the root partition first when the boot directory lies inside the
// root one), and writes one result line for each, followed by a "hint: " line for each reason
// a mount failed. `scan` is the run's one look at the loop devices, which each mount brings up
// to date. A failed mount is reported and the run goes on. A partition over the table,
// over the other partition or past the image's end is refused before anything is bound, as a
// failed mount.
void run_mount_requests(const RunOptions& options, const PiLayout& layout,
                        const InspectedImage& image, LoopScan& scan);

}  // namespace kelvane
