/*
 * Holds the argument table and leads the process arguments through the reader to parsed arguments
 * or to a finished text with its stream and status. evaluate_command_line makes that decision and
 * returns it; parse_command_line collects argv, asks for the decision and, for an ending text,
 * writes it and ends the process.
 */
#include "main/command_line.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "base/file_io.h"
#include "main/argument_reader.h"
#include "main/exit.h"

namespace kelvane {

CommandLineDefinition make_command_line_definition() {
  // The ids "help" and "version" must equal kHelpId and kVersionId, or the reader would record
  // them as plain flags. Positional rows are filled in the order they have here.
  return {
      .program_name = "kelvane",
      .version = KELVANE_VERSION,
      .arguments =
          {
              // id, short letter, long name, value name, required, help text
              {"help", 'h', "help", "", false, "Print help information"},
              {"version", 'V', "version", "", false, "Print version information"},
              {"image", '\0', "", "IMAGE", true, "Path to raspberry Pi image file"},
              {"print-info", 'i', "info", "", false, "Print partition info"},
              {"mount-boot", 'b', "mboot", "MOUNT_BOOT", false,
               "Mount boot partition to <MOUNT_BOOT>"},
              {"mount-root", 'r', "mroot", "MOUNT_ROOT", false,
               "Mount root partition to <MOUNT_ROOT>"},
          },
  };
}

CommandLineOutcome evaluate_command_line(std::span<const std::string_view> arguments,
                                         const CommandLineDefinition& definition,
                                         const ColourCheck& colour) {
  ArgumentReading reading = read_arguments(arguments, definition);
  if (auto* parsed = std::get_if<ParsedArguments>(&reading)) {
    return std::move(*parsed);
  }
  // Parsed arguments have to be gone by now: ending_text takes whatever is neither help nor
  // version for a UsageError.
  return ending_text(reading, invocation_name(arguments, definition), definition, colour);
}

ParsedArguments parse_command_line(int argc, char** argv, const CommandLineDefinition& definition) {
  std::vector<std::string_view> arguments;
  // The views point into argv; the parsed entries hold their own strings.
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
    arguments.emplace_back(argv[i]);
  }
  CommandLineOutcome outcome = evaluate_command_line(arguments, definition, terminal_wants_colour);
  if (auto* parsed = std::get_if<ParsedArguments>(&outcome)) {
    return std::move(*parsed);
  }
  const CommandLineExit& exit = std::get<CommandLineExit>(outcome);
  // A closed or full stream changes nothing: the status is what the request decided.
  (void)write_all(exit.stream == OutputStream::out ? STDOUT_FILENO : STDERR_FILENO, exit.text);
  // Control must not come back from here, as there are no parsed arguments to return.
  end_process(exit.status);
}

}  // namespace kelvane
