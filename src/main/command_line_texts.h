// What the command line writes: the help screen, the version line and the usage-error
// reports, with their streams, statuses and colour.
#pragma once

#include <string_view>

#include "main/argument_reader.h"
#include "main/command_line.h"

namespace kelvane {

// The text that the reading `ending` (a help or version request or a usage error, not
// parsed arguments) ends the process with, for the program started as `invocation`;
// coloured when `colour` says so for the stream it goes to.
[[nodiscard]] CommandLineExit ending_text(const ArgumentReading& ending,
                                          std::string_view invocation,
                                          const CommandLineDefinition& definition,
                                          const ColourCheck& colour);

// Colour on a terminal when TERM is set and not "dumb" and NO_COLOR is not set.
[[nodiscard]] bool terminal_wants_colour(OutputStream stream);

}  // namespace kelvane
