// Fuzz target: any argument list for the command line. The first input byte's low bit
// asks for colour; the rest is split at NUL bytes into the arguments, the program's own
// path first (no bytes left: no arguments at all). Beyond surviving, the outcome must be
// well formed: parsed values come from the arguments, every text is valid UTF-8 and goes
// to the stream its status calls for, and colour changes nothing but the added styles.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/utf8.h"
#include "main/argument_reader.h"
#include "main/command_line.h"

namespace kelvane {
namespace {

// Aborting is what makes the fuzzer keep the input as a crash, and unlike assert it works in
// builds with NDEBUG as well.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "command line check failed: %s\n", what);
    std::abort();
  }
}

// Built on the first call and kept for all later inputs. The reader, the evaluation and the checks
// share this one object, so an index in a UsageError can be looked up in it directly.
const CommandLineDefinition& definition() {
  static const CommandLineDefinition d = make_command_line_definition();
  return d;
}

// The pieces are views into the fuzzer's buffer, valid only while that input is. Empty pieces are
// kept: "a\0\0b" gives "a", "" and "b", and a NUL at the end adds an empty last argument.
std::vector<std::string_view> split(std::string_view bytes) {
  std::vector<std::string_view> arguments;
  if (bytes.empty()) {
    return arguments;
  }
  for (;;) {
    const std::size_t nul = bytes.find('\0');
    // With no NUL left, substr(0, npos) takes the whole rest, so the last argument is stored
    // before the loop returns.
    arguments.push_back(bytes.substr(0, nul));
    if (nul == std::string_view::npos) {
      return arguments;
    }
    bytes.remove_prefix(nul + 1);
  }
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The text without the colour sequences that rendering adds.
std::string without_styles(std::string_view text) {
  // A sequence that rendering uses but this list lacks would stay in the text and fail the
  // comparisons in check_exit. None is a prefix of another, so their order does not matter.
  static constexpr std::string_view kSequences[] = {"\x1b[0m", "\x1b[1m", "\x1b[31m", "\x1b[32m",
                                                    "\x1b[33m"};
  std::string out;
  while (!text.empty()) {
    const auto* found = std::ranges::find_if(
        kSequences, [&](std::string_view sequence) { return text.starts_with(sequence); });
    if (found != std::end(kSequences)) {
      text.remove_prefix(found->size());
    } else {
      out.push_back(text.front());
      text.remove_prefix(1);
    }
  }
  return out;
}

void check_parsed(const ParsedArguments& parsed, std::span<const std::string_view> arguments) {
  // A substring is enough because a value may be attached to its option, as in
  // "--mroot=/mnt/root". subspan(1) leaves out the program's path, so the list must not be empty
  // here.
  const auto from_arguments = [&](std::string_view value) {
    return std::ranges::any_of(arguments.subspan(1),
                               [&](std::string_view a) { return contains(a, value); });
  };
  for (const ArgumentDef& row : definition().arguments) {
    const std::optional<std::string> value = parsed.value(row.id);
    if (!parsed.occurred(row.id)) {
      // An argument that did not occur must be optional and must not yield a value, so no default
      // can slip in unseen.
      require(!row.required && !value, "required arguments present");
      continue;
    }
    require(row.id != "help" && row.id != "version", "help and version end the reading");
    // An empty value_name marks a flag: it may occur but must carry no value, while every other
    // argument that occurred must have one.
    require(value.has_value() == !row.value_name.empty(), "a value exactly where one is taken");
    if (value) {
      require(is_valid_utf8(*value), "values are valid UTF-8");
      require(from_arguments(*value), "values come from the arguments");
    }
  }
}

// The indices point into definition().arguments. They are unsigned, so the comparison with count
// is the whole range check.
void check_usage_error(const UsageError& error) {
  const std::size_t count = definition().arguments.size();
  require(error.argument < count, "error argument in range");
  require(std::ranges::all_of(error.missing, [&](std::size_t i) { return i < count; }),
          "missing arguments in range");
  // Sorted as a copy, since the error is const. Sorting brings duplicates together: {3, 1, 3}
  // becomes {1, 3, 3}, where adjacent_find sees the pair.
  std::vector<std::size_t> context = error.context;
  require(std::ranges::all_of(context, [&](std::size_t i) { return i < count; }),
          "usage line arguments in range");
  std::ranges::sort(context);
  require(std::ranges::adjacent_find(context) == context.end(), "usage line names each once");
  if (error.suggestion) {
    // The range test must stay in front, as the second operand uses the suggestion as an index.
    require(
        *error.suggestion < count && !definition().arguments[*error.suggestion].long_name.empty(),
        "suggestion is a long option");
  }
  require(is_valid_utf8(error.shown), "shown argument is valid UTF-8");
}

// Expects a reading that is not ParsedArguments: a UsageError must end with the usage status on
// err, anything else with success on out.
void check_exit(const CommandLineExit& exit, const ArgumentReading& reading,
                std::span<const std::string_view> arguments, bool colour) {
  const bool error = std::holds_alternative<UsageError>(reading);
  require(exit.status == (error ? ExitStatus::usage : ExitStatus::success), "status");
  require(exit.stream == (error ? OutputStream::err : OutputStream::out), "stream");
  require(is_valid_utf8(exit.text), "text is valid UTF-8");
  // With colour a reset sequence follows the last line feed.
  const std::string plain = without_styles(exit.text);
  require(plain.ends_with('\n'), "text ends with a line feed");
  require(!error || plain.starts_with("error: "), "a usage error report starts with 'error: '");
  if (!colour) {
    // An argument may hold an escape byte itself and be shown in the text, so the text must be
    // free of them only when no argument has one.
    const bool escape_given =
        std::ranges::any_of(arguments, [](std::string_view a) { return contains(a, "\x1b"); });
    require(escape_given || !contains(exit.text, "\x1b"), "no colour asked, none given");
    return;
  }
  // The same arguments once more with the default choice. Both texts are stripped before they are
  // compared, because stripping also removes sequences that came from the arguments.
  const CommandLineOutcome uncoloured =
      evaluate_command_line(arguments, definition(), ColourChoice{});
  const auto* other = std::get_if<CommandLineExit>(&uncoloured);
  require(other != nullptr && other->status == exit.status && other->stream == exit.stream,
          "colour changes no outcome");
  require(without_styles(other->text) == plain, "colour changes no text");
}

}  // namespace
}  // namespace kelvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane;
  if (size == 0) {
    return 0;
  }
  const bool colour = (data[0] & 1) != 0;
  // An input of one byte leaves an empty view here, which split turns into an empty argument list.
  const std::vector<std::string_view> arguments =
      split(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

  const std::string name = invocation_name(arguments, definition());
  require(!name.empty() && is_valid_utf8(name) && !contains(name, "/"), "invocation name");

  // The reading is also done on its own, as the outcome no longer shows the UsageError behind an
  // exit. The two must agree on whether the arguments were parsed.
  const ArgumentReading reading = read_arguments(arguments, definition());
  if (const auto* error = std::get_if<UsageError>(&reading)) {
    check_usage_error(*error);
  }
  const CommandLineOutcome outcome =
      evaluate_command_line(arguments, definition(), ColourChoice{.out = colour, .err = colour});
  if (const auto* parsed = std::get_if<ParsedArguments>(&outcome)) {
    require(std::holds_alternative<ParsedArguments>(reading), "parsed only when read so");
    check_parsed(*parsed, arguments);
  } else {
    require(!std::holds_alternative<ParsedArguments>(reading), "exit only when not parsed");
    check_exit(std::get<CommandLineExit>(outcome), reading, arguments, colour);
  }
  return 0;
}
