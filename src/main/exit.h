// How the process ends: the statuses it ends with, and the one call that ends it.
#pragma once

#include "base/output.h"

namespace kelvane {

enum class ExitStatus {
  success = 0,  // the run reached its end, or printed the help screen or the version line
  usage = 2,    // the command line could not be read
  fatal = kFatalStopStatus,  // a fatal stop
};

// Ends the process with `status`. Every text has been written whole by then (write_all),
// so nothing is left in a buffer. A fatal stop ends at once, without the exit handlers, as
// fatal_stop() does; any other status ends the process as a return from main does.
[[noreturn]] void end_process(ExitStatus status);

}  // namespace kelvane
