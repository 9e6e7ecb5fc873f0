// The process's one pass from the command line to the exit status.
#pragma once

namespace kelvane {

// Parses the command line, inspects the image, prints the report and mounts what
// was asked. Returns the exit status of a run that reaches its end (0); help,
// version, usage errors and fatal stops end the process inside.
int run_main_sequence(int argc, char** argv);

}  // namespace kelvane
