#include "main/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/exit.h"
#include "base/output.h"
#include "main/similarity.h"
#include "main/styled_text.h"
#include "base/utf8.h"

namespace kelvane {

namespace {

constexpr std::string_view kHelpId = "help";
constexpr std::string_view kVersionId = "version";
// Suggestions need a similarity strictly above this.
constexpr double kSuggestionThreshold = 0.8;

bool is_positional(const ArgumentSpec& spec) {
  return spec.short_letter == '\0' && spec.long_name.empty();
}

bool takes_value(const ArgumentSpec& spec) { return !spec.value_name.empty(); }

std::string angle(std::string_view value_name) { return "<" + std::string(value_name) + ">"; }

// "--mboot <MOUNT_BOOT>", "--info", "<IMAGE>": the form used in usage lines and errors.
std::string display_form(const ArgumentSpec& spec) {
  if (is_positional(spec)) {
    return angle(spec.value_name);
  }
  std::string form = spec.long_name.empty() ? "-" + std::string(1, spec.short_letter)
                                            : "--" + std::string(spec.long_name);
  if (takes_value(spec)) {
    form += " " + angle(spec.value_name);
  }
  return form;
}

UsageError usage_error(UsageErrorKind kind, std::size_t argument,
                       std::vector<std::size_t> context = {}) {
  UsageError error;
  error.kind = kind;
  error.argument = argument;
  error.context = std::move(context);
  return error;
}

// One argument as met while reading: its occurrences and the values they brought.
struct Given {
  std::size_t argument;
  std::size_t count = 0;
  bool lacked_value = false;
  std::vector<std::string_view> values;
};

class Reader {
 public:
  explicit Reader(const CommandLineDefinition& definition) : definition_(definition) {
    for (std::size_t i = 0; i < definition.arguments.size(); ++i) {
      if (is_positional(definition.arguments[i])) {
        positionals_.push_back(i);
      }
    }
  }

  ArgumentReading read(std::span<const std::string_view> arguments) {
    for (std::size_t k = 1; k < arguments.size(); ++k) {
      if (std::optional<ArgumentReading> end = step(arguments[k])) {
        return std::move(*end);
      }
    }
    return finish();
  }

 private:
  // Reads one argument; a result ends the reading.
  std::optional<ArgumentReading> step(std::string_view arg) {
    if (after_dashes_) {
      return positional(arg);
    }
    if (arg == "--") {
      after_dashes_ = true;
      drop_waiting();
      return std::nullopt;
    }
    if (arg.starts_with("--")) {
      drop_waiting();
      return long_option(arg.substr(2));
    }
    if (arg.size() > 1 && arg[0] == '-') {
      drop_waiting();
      return short_group(arg);
    }
    if (waiting_) {
      given_[*waiting_].values.push_back(arg);
      waiting_.reset();
      return std::nullopt;
    }
    return positional(arg);
  }

  std::optional<ArgumentReading> positional(std::string_view arg) {
    if (positionals_taken_ < positionals_.size()) {
      given_[occur(positionals_[positionals_taken_++])].values.push_back(arg);
      return std::nullopt;
    }
    return unknown(replace_invalid_utf8(arg), {});
  }

  std::optional<ArgumentReading> long_option(std::string_view text) {
    const std::size_t equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    std::optional<std::string_view> attached;
    if (equals != std::string_view::npos) {
      attached = text.substr(equals + 1);
    }
    const auto& args = definition_.arguments;
    const auto found = std::ranges::find_if(args, [&](const ArgumentSpec& spec) {
      return !spec.long_name.empty() && spec.long_name == name;
    });
    if (found == args.end()) {
      const std::optional<std::size_t> suggestion = suggest(name);
      std::vector<std::size_t> context = recognised();
      if (suggestion && std::ranges::find(context, *suggestion) == context.end()) {
        context.push_back(*suggestion);
      }
      ArgumentReading error = unknown("--" + replace_invalid_utf8(name), std::move(context));
      std::get<UsageError>(error).suggestion = suggestion;
      return error;
    }
    const auto index = static_cast<std::size_t>(found - args.begin());
    if (!takes_value(*found) && attached) {
      UsageError error = usage_error(UsageErrorKind::unexpected_value, index, recognised());
      error.shown = "=" + replace_invalid_utf8(*attached);
      return error;
    }
    return option(index, attached);
  }

  std::optional<ArgumentReading> short_group(std::string_view arg) {
    const auto& args = definition_.arguments;
    for (std::size_t pos = 1; pos < arg.size();) {
      const std::size_t start = pos;
      bool valid = true;
      const char32_t letter = next_character(arg, pos, valid);
      const auto found = std::ranges::find_if(args, [&](const ArgumentSpec& spec) {
        return spec.short_letter != '\0' && valid &&
               static_cast<char32_t>(static_cast<unsigned char>(spec.short_letter)) == letter;
      });
      if (found == args.end()) {
        return unknown("-" + replace_invalid_utf8(arg.substr(start, pos - start)), {});
      }
      const auto index = static_cast<std::size_t>(found - args.begin());
      if (!takes_value(*found)) {
        if (std::optional<ArgumentReading> end = option(index, std::nullopt)) {
          return end;
        }
        continue;
      }
      // A value-taking letter takes the rest of the group ("-bDIR", "-b=DIR").
      std::optional<std::string_view> rest;
      if (pos < arg.size()) {
        rest = arg.substr(arg[pos] == '=' ? pos + 1 : pos);
      }
      return option(index, rest);
    }
    return std::nullopt;
  }

  // A recognised option, with the value attached to it if any.
  std::optional<ArgumentReading> option(std::size_t index,
                                        std::optional<std::string_view> attached) {
    const ArgumentSpec& spec = definition_.arguments[index];
    if (spec.id == kHelpId) {
      return HelpRequest{};
    }
    if (spec.id == kVersionId) {
      return VersionRequest{};
    }
    const std::size_t g = occur(index);
    if (takes_value(spec)) {
      if (attached) {
        given_[g].values.push_back(*attached);
      } else {
        waiting_ = g;
      }
    }
    return std::nullopt;
  }

  // An option waiting for its value gets none when another option or "--" comes.
  void drop_waiting() {
    if (waiting_) {
      given_[*waiting_].lacked_value = true;
      waiting_.reset();
    }
  }

  // Counts an occurrence of `index`; returns its place in `given_`.
  std::size_t occur(std::size_t index) {
    auto it = std::ranges::find(given_, index, &Given::argument);
    if (it == given_.end()) {
      given_.push_back({index, 0, false, {}});
      it = given_.end() - 1;
    }
    ++it->count;
    return static_cast<std::size_t>(it - given_.begin());
  }

  // The non-positional arguments met so far, in the order of their first occurrence.
  std::vector<std::size_t> recognised() const {
    std::vector<std::size_t> list;
    for (const Given& g : given_) {
      if (!is_positional(definition_.arguments[g.argument])) {
        list.push_back(g.argument);
      }
    }
    return list;
  }

  static ArgumentReading unknown(std::string shown, std::vector<std::size_t> context) {
    UsageError error = usage_error(UsageErrorKind::unknown_argument, 0, std::move(context));
    error.shown = std::move(shown);
    return error;
  }

  // The long name most like `name`, if any is like it enough; a tie goes to the later one.
  std::optional<std::size_t> suggest(std::string_view name) const {
    const std::u32string typed = decode_utf8_lossy(name);
    std::optional<std::size_t> best;
    double best_score = 0.0;
    for (std::size_t i = 0; i < definition_.arguments.size(); ++i) {
      const std::string_view long_name = definition_.arguments[i].long_name;
      if (long_name.empty()) {
        continue;
      }
      const double score = jaro_winkler(typed, decode_utf8_lossy(long_name));
      if (score > kSuggestionThreshold && score >= best_score) {
        best = i;
        best_score = score;
      }
    }
    return best;
  }

  ArgumentReading finish() const {
    const auto& args = definition_.arguments;
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i].required && std::ranges::find(given_, i, &Given::argument) == given_.end()) {
        missing.push_back(i);
      }
    }
    if (!missing.empty()) {
      UsageError error = usage_error(UsageErrorKind::missing_required, 0, recognised());
      error.missing = std::move(missing);
      return error;
    }
    if (waiting_) {
      return usage_error(UsageErrorKind::missing_value, given_[*waiting_].argument);
    }
    for (const Given& g : given_) {
      if (takes_value(args[g.argument]) && g.lacked_value) {
        return usage_error(UsageErrorKind::missing_value, g.argument);
      }
      if (!std::ranges::all_of(g.values, is_valid_utf8)) {
        return usage_error(UsageErrorKind::invalid_utf8, g.argument);
      }
      if (g.count > 1) {
        return usage_error(UsageErrorKind::repeated, g.argument);
      }
    }
    std::vector<ParsedArguments::Entry> entries;
    for (const Given& g : given_) {
      ParsedArguments::Entry entry{.id = std::string(args[g.argument].id), .value = {}};
      if (!g.values.empty()) {
        entry.value = std::string(g.values.front());
      }
      entries.push_back(std::move(entry));
    }
    return ParsedArguments(std::move(entries));
  }

  const CommandLineDefinition& definition_;
  std::vector<std::size_t> positionals_;
  std::size_t positionals_taken_ = 0;
  std::vector<Given> given_;            // in the order of first occurrence
  std::optional<std::size_t> waiting_;  // place in `given_` of an option awaiting its value
  bool after_dashes_ = false;
};

// The name on the help screen's first line and in the version line.
std::string shown_program_name(const CommandLineDefinition& definition,
                               std::string_view invocation) {
  if (invocation.find(' ') == std::string_view::npos) {
    return std::string(definition.program_name);
  }
  std::string name(invocation);
  std::ranges::replace(name, ' ', '-');
  return name;
}

std::string general_usage(const CommandLineDefinition& definition, std::string_view invocation) {
  std::string usage = std::string(invocation) + " [OPTIONS]";
  for (const ArgumentSpec& spec : definition.arguments) {
    if (is_positional(spec)) {
      usage += " " + display_form(spec);
    }
  }
  return usage;
}

std::string usage_line(const CommandLineDefinition& definition, std::string_view invocation,
                       const std::vector<std::size_t>& context) {
  if (context.empty()) {
    return general_usage(definition, invocation);
  }
  std::string usage(invocation);
  for (const std::size_t index : context) {
    usage += " " + display_form(definition.arguments[index]);
  }
  for (const ArgumentSpec& spec : definition.arguments) {
    if (is_positional(spec)) {
      usage += " " + display_form(spec);
    }
  }
  return usage;
}

// "    <entry><blanks><help>\n", the help text starting after `column` characters.
void help_entry_end(StyledText& text, std::size_t used, std::size_t column, std::string_view help) {
  if (!help.empty()) {
    text.plain(std::string(column > used ? column - used : 1, ' '));
    text.plain(help);
  }
  text.plain("\n");
}

std::size_t section_width(const CommandLineDefinition& definition, bool positional) {
  std::size_t width = 2;
  for (const ArgumentSpec& spec : definition.arguments) {
    if (is_positional(spec) == positional) {
      width = std::max(width, character_count(display_form(spec)));
    }
  }
  return width;
}

// Options are listed by short letter, lower case before upper case of the same letter.
std::string option_sort_key(const ArgumentSpec& spec) {
  if (spec.short_letter == '\0') {
    return std::string(spec.long_name);
  }
  const auto letter = static_cast<unsigned char>(spec.short_letter);
  return {static_cast<char>(std::tolower(letter)), std::islower(letter) ? '0' : '1'};
}

constexpr std::size_t kIndent = 4;
constexpr std::size_t kGap = 4;
constexpr std::size_t kShortWidth = 4;  // "-b, "

StyledText help_screen(const CommandLineDefinition& definition, std::string_view invocation) {
  StyledText text;
  text.add(Style::good, shown_program_name(definition, invocation));
  text.plain(" ");
  text.plain(definition.version);
  text.plain("\n\n");
  text.add(Style::warning, "USAGE:");
  text.plain("\n    " + general_usage(definition, invocation) + "\n");

  std::vector<const ArgumentSpec*> positionals;
  std::vector<const ArgumentSpec*> options;
  for (const ArgumentSpec& spec : definition.arguments) {
    (is_positional(spec) ? positionals : options).push_back(&spec);
  }
  std::ranges::stable_sort(options, {},
                           [](const ArgumentSpec* spec) { return option_sort_key(*spec); });

  if (!positionals.empty()) {
    const std::size_t column = kIndent + section_width(definition, true) + kGap;
    text.plain("\n");
    text.add(Style::warning, "ARGS:");
    text.plain("\n");
    for (const ArgumentSpec* spec : positionals) {
      const std::string form = display_form(*spec);
      text.plain("    ");
      text.add(Style::good, form);
      help_entry_end(text, kIndent + character_count(form), column, spec->help);
    }
  }
  if (!options.empty()) {
    const std::size_t column = kIndent + kShortWidth + section_width(definition, false) + kGap;
    text.plain("\n");
    text.add(Style::warning, "OPTIONS:");
    text.plain("\n");
    for (const ArgumentSpec* spec : options) {
      std::size_t used = 0;
      const auto put = [&](Style style, const std::string& part) {
        text.add(style, part);
        used += character_count(part);
      };
      put(Style::plain, "    ");
      if (spec->short_letter == '\0') {
        put(Style::plain, "    ");
      } else {
        put(Style::good, "-" + std::string(1, spec->short_letter));
        put(Style::plain, spec->long_name.empty() ? " " : ", ");
      }
      if (!spec->long_name.empty()) {
        put(Style::good, "--" + std::string(spec->long_name));
      }
      if (takes_value(*spec)) {
        put(Style::plain, " ");
        put(Style::good, angle(spec->value_name));
      }
      help_entry_end(text, used, column, spec->help);
    }
  }
  return text;
}

StyledText version_line(const CommandLineDefinition& definition, std::string_view invocation) {
  StyledText text;
  text.plain(shown_program_name(definition, invocation) + " " + std::string(definition.version) +
             "\n");
  return text;
}

std::string help_option(const CommandLineDefinition& definition) {
  for (const ArgumentSpec& spec : definition.arguments) {
    if (spec.id == kHelpId) {
      return display_form(spec);
    }
  }
  return "--help";
}

// "' + quoted (yellow) + '"
void quoted(StyledText& text, std::string_view before, std::string_view subject) {
  text.plain(before);
  text.plain("'");
  text.add(Style::warning, subject);
  text.plain("'");
}

StyledText error_report(const CommandLineDefinition& definition, std::string_view invocation,
                        const UsageError& error) {
  const auto& args = definition.arguments;
  StyledText text;
  text.add(Style::error, "error:");
  text.plain(" ");
  switch (error.kind) {
    case UsageErrorKind::missing_required:
      text.plain("The following required arguments were not provided:");
      for (const std::size_t index : error.missing) {
        text.plain("\n    ");
        text.add(Style::good, display_form(args[index]));
      }
      break;
    case UsageErrorKind::unknown_argument:
      quoted(text, "Found argument ", error.shown);
      text.plain(" which wasn't expected, or isn't valid in this context");
      if (error.suggestion) {
        text.plain("\n\n\tDid you mean '");
        text.add(Style::good, "--" + std::string(args[*error.suggestion].long_name));
        text.plain("'?");
      }
      if (error.shown.starts_with('-')) {
        text.plain("\n\n\tIf you tried to supply `" + error.shown +
                   "` as a value rather than a flag, use `-- " + error.shown + "`");
      }
      break;
    case UsageErrorKind::missing_value:
      quoted(text, "The argument ", display_form(args[error.argument]));
      text.plain(" requires a value but none was supplied");
      break;
    case UsageErrorKind::unexpected_value:
      quoted(text, "The value ", error.shown);
      quoted(text, " was provided to ", display_form(args[error.argument]));
      text.plain(" but it wasn't expecting any more values");
      break;
    case UsageErrorKind::invalid_utf8:
      text.plain("Invalid UTF-8 was detected in one or more arguments");
      break;
    case UsageErrorKind::repeated:
      quoted(text, "The argument ", display_form(args[error.argument]));
      text.plain(" was provided more than once, but cannot be used multiple times");
      break;
  }
  text.plain("\n\n");
  if (error.kind != UsageErrorKind::unexpected_value) {
    text.plain("USAGE:\n    ");
  }
  text.plain(usage_line(definition, invocation, error.context));
  text.plain("\n\nFor more information try ");
  text.add(Style::good, help_option(definition));
  text.plain("\n");
  return text;
}

// The last component of a path, as a file name: none for "", "/", "." or a path ending in "..".
std::optional<std::string_view> last_path_component(std::string_view path) {
  std::optional<std::string_view> last;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (!component.empty() && component != ".") {
      last = component;
    }
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  if (last == "..") {
    return std::nullopt;
  }
  return last;
}

bool colour_wanted(int fd) {
  const char* term = std::getenv("TERM");
  return ::isatty(fd) == 1 && term != nullptr && std::strcmp(term, "dumb") != 0 &&
         std::getenv("NO_COLOR") == nullptr;
}

}  // namespace

CommandLineDefinition make_command_line_definition() {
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

std::optional<std::string> ParsedArguments::value(std::string_view id) const {
  const auto it = std::ranges::find(entries_, id, &Entry::id);
  return it == entries_.end() ? std::nullopt : it->value;
}

bool ParsedArguments::occurred(std::string_view id) const {
  return std::ranges::find(entries_, id, &Entry::id) != entries_.end();
}

ArgumentReading read_arguments(std::span<const std::string_view> arguments,
                               const CommandLineDefinition& definition) {
  return Reader(definition).read(arguments);
}

std::string invocation_name(std::span<const std::string_view> arguments,
                            const CommandLineDefinition& definition) {
  if (!arguments.empty()) {
    const std::optional<std::string_view> name = last_path_component(arguments.front());
    if (name && is_valid_utf8(*name)) {
      return std::string(*name);
    }
  }
  return std::string(definition.program_name);
}

namespace {

// The text and status for a reading that ends the process.
CommandLineExit exit_for(const ArgumentReading& reading, std::span<const std::string_view> arguments,
                         const CommandLineDefinition& definition, ColourChoice colour) {
  const std::string invocation = invocation_name(arguments, definition);
  if (std::holds_alternative<HelpRequest>(reading)) {
    return CommandLineExit{OutputStream::out,
                           help_screen(definition, invocation).render(colour.out),
                           ExitStatus::success};
  }
  if (std::holds_alternative<VersionRequest>(reading)) {
    return CommandLineExit{OutputStream::out,
                           version_line(definition, invocation).render(colour.out),
                           ExitStatus::success};
  }
  return CommandLineExit{
      OutputStream::err,
      error_report(definition, invocation, std::get<UsageError>(reading)).render(colour.err),
      ExitStatus::usage};
}

}  // namespace

CommandLineOutcome evaluate_command_line(std::span<const std::string_view> arguments,
                                         const CommandLineDefinition& definition,
                                         ColourChoice colour) {
  ArgumentReading reading = read_arguments(arguments, definition);
  if (auto* parsed = std::get_if<ParsedArguments>(&reading)) {
    return std::move(*parsed);
  }
  return exit_for(reading, arguments, definition, colour);
}

ParsedArguments parse_command_line(int argc, char** argv, const CommandLineDefinition& definition) {
  std::vector<std::string_view> arguments;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
    arguments.emplace_back(argv[i]);
  }
  ArgumentReading reading = read_arguments(arguments, definition);
  if (auto* parsed = std::get_if<ParsedArguments>(&reading)) {
    return std::move(*parsed);
  }
  // Only a text that is written needs the terminal test.
  const ColourChoice colour{.out = colour_wanted(STDOUT_FILENO),
                            .err = colour_wanted(STDERR_FILENO)};
  const CommandLineExit exit = exit_for(reading, arguments, definition, colour);
  // A closed or full stream changes nothing: the status is what the request decided.
  (void)write_all(exit.stream == OutputStream::out ? STDOUT_FILENO : STDERR_FILENO, exit.text);
  end_process(exit.status);
}

}  // namespace kelvane
