// Matching the process arguments against the argument table.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "main/argument_types.h"

namespace kelvane {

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

}  // namespace kelvane
