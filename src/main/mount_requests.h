// Mounting the partitions the command line asked for.
#pragma once

#include "image/pi_layout.h"
#include "run_options.h"

namespace kelvane {

// Needs a real user id of 0 (a fatal stop otherwise); mounts the boot partition, then the root
// partition, each as asked, and writes one result line for each. A failed mount is reported
// and the run goes on.
void run_mount_requests(const RunOptions& options, const PiLayout& layout);

}  // namespace kelvane
