#include "main_sequence.h"

#include <csignal>

#include "command_line.h"

namespace kelvane {

int run_main_sequence(int argc, char** argv) {
  // A closed pipe must show up as a failed write, not end the process by a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const ParsedArguments arguments = parse_command_line(argc, argv, make_command_line_definition());
  (void)arguments;
  return 0;
}

}  // namespace kelvane
