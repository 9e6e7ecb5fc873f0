// kelvane's command line: the argument definition, the matching of the process
// arguments against it, and the help screen, version line and usage-error reports.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/exit.h"

namespace kelvane {

// One argument of the command line. An argument with neither short letter nor long name
// is positional; one with a value name takes exactly one value per occurrence.
struct ArgumentSpec {
  std::string_view id;          // key for ParsedArguments
  char short_letter = '\0';     // '\0': none
  std::string_view long_name;   // typed after "--"; empty: none
  std::string_view value_name;  // empty: a flag
  bool required = false;
  std::string_view help;
};

// The arguments with the ids "help" and "version" act while the arguments are read: they
// end the reading with the help screen or the version line.
struct CommandLineDefinition {
  std::string_view program_name;
  std::string_view version;
  std::vector<ArgumentSpec> arguments;  // in definition order
};

[[nodiscard]] CommandLineDefinition make_command_line_definition();

// What a successful parse found: each argument given, with its value if it takes one.
class ParsedArguments {
 public:
  struct Entry {
    std::string id;
    std::optional<std::string> value;  // valid UTF-8
  };

  ParsedArguments() = default;
  explicit ParsedArguments(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  [[nodiscard]] std::optional<std::string> value(std::string_view id) const;
  [[nodiscard]] bool occurred(std::string_view id) const;

 private:
  std::vector<Entry> entries_;
};

enum class UsageErrorKind {
  missing_required,  // required arguments not given (`missing`)
  unknown_argument,  // `shown` was not expected
  missing_value,     // `argument` takes a value but got none
  unexpected_value,  // the flag `argument` got the attached value `shown` ("=" included)
  invalid_utf8,      // a value is not valid UTF-8
  repeated,          // `argument` was given more than once
};

// A usage error as found while reading; indexes refer to the definition's arguments.
struct UsageError {
  UsageErrorKind kind = UsageErrorKind::missing_required;
  std::string shown;  // with invalid UTF-8 replaced by U+FFFD
  std::size_t argument = 0;
  std::vector<std::size_t> missing;
  std::optional<std::size_t> suggestion;
  // Arguments for the usage line of the report, in the order of their first occurrence;
  // empty: the general usage.
  std::vector<std::size_t> context;

  friend bool operator==(const UsageError&, const UsageError&) = default;
};

struct HelpRequest {};
struct VersionRequest {};

using ArgumentReading = std::variant<ParsedArguments, HelpRequest, VersionRequest, UsageError>;

// Matches `arguments` (the first being the program's own path, which is skipped) against
// `definition`.
[[nodiscard]] ArgumentReading read_arguments(std::span<const std::string_view> arguments,
                                             const CommandLineDefinition& definition);

// The name the program was started under (last path component of the first argument),
// or the program name when there is none or it is not valid UTF-8.
[[nodiscard]] std::string invocation_name(std::span<const std::string_view> arguments,
                                          const CommandLineDefinition& definition);

enum class OutputStream { out, err };

// What the command line writes instead of returning, and the status to exit with.
struct CommandLineExit {
  OutputStream stream = OutputStream::out;
  std::string text;
  ExitStatus status = ExitStatus::success;

  friend bool operator==(const CommandLineExit&, const CommandLineExit&) = default;
};

struct ColourChoice {
  bool out = false;  // colour on standard output
  bool err = false;  // colour on standard error
};

using CommandLineOutcome = std::variant<ParsedArguments, CommandLineExit>;

// The whole command line without touching the process: the parsed arguments, or the help
// screen, version line or usage-error report with the stream and exit status.
[[nodiscard]] CommandLineOutcome evaluate_command_line(std::span<const std::string_view> arguments,
                                                       const CommandLineDefinition& definition,
                                                       ColourChoice colour);

// Returns the parsed process arguments, or writes the help screen / version line (success)
// or the usage-error report (usage) and ends the process. Colour is used on a terminal
// when TERM is set and not "dumb" and NO_COLOR is not set.
[[nodiscard]] ParsedArguments parse_command_line(int argc, char** argv,
                                                 const CommandLineDefinition& definition);

}  // namespace kelvane
