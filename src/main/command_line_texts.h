// What the command line writes: the help screen, the version line and the usage-error
// reports, with their streams, statuses and colour.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "main/argument_reader.h"
#include "main/argument_types.h"
#include "main/exit.h"

namespace kelvane {

enum class OutputStream { out, err };

// What the command line writes instead of returning, and the status to end with.
struct CommandLineExit {
  OutputStream stream = OutputStream::out;
  std::string text;
  ExitStatus status = ExitStatus::success;

  friend bool operator==(const CommandLineExit&, const CommandLineExit&) = default;
};

// Whether a text written to the stream gets colour; asked only for the stream that a text
// is written to.
using ColourCheck = std::function<bool(OutputStream)>;

// A fixed answer for each stream.
struct ColourChoice {
  bool out = false;  // colour on standard output
  bool err = false;  // colour on standard error

  bool operator()(OutputStream stream) const { return stream == OutputStream::out ? out : err; }
};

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
