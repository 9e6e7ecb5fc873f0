// kelvane's command line: its argument table, and the one pass from the process arguments
// to the parsed arguments or to the text that ends the process. The types are in
// main/argument_types.h, the matching in main/argument_reader.h, the texts in
// main/command_line_texts.h.
#pragma once

#include <span>
#include <string_view>
#include <variant>

#include "main/argument_types.h"
#include "main/command_line_texts.h"

namespace kelvane {

[[nodiscard]] CommandLineDefinition make_command_line_definition();

using CommandLineOutcome = std::variant<ParsedArguments, CommandLineExit>;

// The whole command line without touching the process: the parsed arguments, or the help
// screen, version line or usage-error report with the stream and exit status.
[[nodiscard]] CommandLineOutcome evaluate_command_line(std::span<const std::string_view> arguments,
                                                       const CommandLineDefinition& definition,
                                                       const ColourCheck& colour);

// evaluate_command_line on the process arguments, with colour where the terminal wants it
// (terminal_wants_colour). Returns the parsed arguments, or writes the text and ends the
// process with its status.
[[nodiscard]] ParsedArguments parse_command_line(int argc, char** argv,
                                                 const CommandLineDefinition& definition);

}  // namespace kelvane
