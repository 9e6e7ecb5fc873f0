// The argument table's rows and what a successful reading of the command line yields: the
// types that the reader, the texts and the pass over the command line all use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace kelvane
