// The tool's command-line definition, made once, for the tests that read arguments with it.
// Only the tests of the driver (tests/main) include it.
#pragma once

#include "main/command_line.h"

namespace kelvane::testing_support {

inline const CommandLineDefinition& definition() {
  static const CommandLineDefinition d = make_command_line_definition();
  return d;
}

}  // namespace kelvane::testing_support
