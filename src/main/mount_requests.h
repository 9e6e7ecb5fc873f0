// Mounting the partitions the command line asked for.
#pragma once

#include <cstdint>
#include <optional>

#include "image/opened_image.h"
#include "image/pi_layout.h"
#include "loop/loop_scan.h"
#include "main/run_options.h"

namespace kelvane {

// Needs a real user id of 0 (a fatal stop otherwise); mounts the boot partition, then the root
// partition, each as asked (the root partition first when the boot directory lies inside the
// root one), and writes one result line for each, followed by a "hint: " line for each reason
// a mount failed. `scan` is the run's one look at the loop devices, which each mount brings up
// to date. A failed mount is reported and the run goes on. A partition over the table,
// over the other partition or past the image's end is refused before anything is bound, as a
// failed mount.
void run_mount_requests(const RunOptions& options, const PiLayout& layout, OpenedImage& image,
                        LoopScan& scan);

}  // namespace kelvane
