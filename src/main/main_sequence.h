// The process's one pass from the command line to the exit status.
#pragma once

#include "main/exit.h"

namespace kelvane {

// Parses the command line, inspects the image, prints the report and mounts what
// was asked. Returns the exit status of a run that reaches its end (success); help,
// version, usage errors and fatal stops end the process inside.
[[nodiscard]] ExitStatus run_main_sequence(int argc, char** argv);

}  // namespace kelvane
