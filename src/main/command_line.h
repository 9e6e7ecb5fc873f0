// kelvane's command line: the argument table, what a successful reading yields, and the
// one pass from the process arguments to those, or to the text that ends the process.
// The matching is in main/argument_reader.h, the texts in main/command_line_texts.h.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "main/exit.h"

namespace kelvane {

// One row of the argument table. An argument with neither short letter nor long name
// is positional; one with a value name takes exactly one value per occurrence.
struct ArgumentDef {
  std::string_view id;          // key for ParsedArguments
  char short_letter = '\0';     // '\0': none
  std::string_view long_name;   // typed after "--"; empty: none
  std::string_view value_name;  // empty: a flag
  bool required = false;
  std::string_view help;

  [[nodiscard]] bool positional() const { return short_letter == '\0' && long_name.empty(); }
  [[nodiscard]] bool takes_value() const { return !value_name.empty(); }
};

// The arguments with these ids act while the arguments are read: they end the reading
// with the help screen or the version line.
inline constexpr std::string_view kHelpId = "help";
inline constexpr std::string_view kVersionId = "version";

struct CommandLineDefinition {
  std::string_view program_name;
  std::string_view version;
  std::vector<ArgumentDef> arguments;  // in definition order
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
