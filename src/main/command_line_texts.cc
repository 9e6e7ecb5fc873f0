/*
 * Builds the help screen, version line or usage-error report as a StyledText, and renders it to a
 * string only in ending_text, where the target stream and so the use of colour is settled. Help
 * and version go to standard output with success, errors to standard error with the usage status.
 * Column positions are computed from character counts of the bare text, taken before any styling,
 * so colour cannot shift the help texts.
 */
#include "main/command_line_texts.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/utf8.h"
#include "main/styled_text.h"

namespace kelvane {

namespace {

std::string angle(std::string_view value_name) { return "<" + std::string(value_name) + ">"; }

// "--mboot <MOUNT_BOOT>", "--info", "<IMAGE>": the form used in usage lines and errors.
std::string display_form(const ArgumentDef& row) {
  // Positionals come first, since they have no name to show. For options the long name wins over
  // the letter; one with only a letter appears as "-x <VALUE>".
  if (row.positional()) {
    return angle(row.value_name);
  }
  std::string form = row.long_name.empty() ? "-" + std::string(1, row.short_letter)
                                           : "--" + std::string(row.long_name);
  if (row.takes_value()) {
    form += " " + angle(row.value_name);
  }
  return form;
}

// The name on the help screen's first line and in the version line.
std::string shown_program_name(const CommandLineDefinition& definition,
                               std::string_view invocation) {
  // Only an invocation with a blank in it is shown: "my tool" becomes "my-tool", while a program
  // started as "other" still shows the definition's name.
  if (invocation.find(' ') == std::string_view::npos) {
    return std::string(definition.program_name);
  }
  std::string name(invocation);
  std::ranges::replace(name, ' ', '-');
  return name;
}

// The invocation, the options of `context` ("[OPTIONS]" when there are none), then every
// positional argument.
std::string usage_line(const CommandLineDefinition& definition, std::string_view invocation,
                       const std::vector<std::size_t>& context) {
  std::string usage(invocation);
  // With the table's index of mount-boot as context the line reads "kelvane --mboot <MOUNT_BOOT>
  // <IMAGE>"; with no context it reads "kelvane [OPTIONS] <IMAGE>". Positionals are appended in
  // any case, so `context` must not hold them or they would appear twice; the reader's
  // recognised() leaves them out.
  if (context.empty()) {
    usage += " [OPTIONS]";
  }
  for (const std::size_t index : context) {
    usage += " " + display_form(definition.arguments[index]);
  }
  for (const ArgumentDef& row : definition.arguments) {
    if (row.positional()) {
      usage += " " + display_form(row);
    }
  }
  return usage;
}

// "    <entry><blanks><help>\n", the help text starting after `column` characters.
void help_entry_end(StyledText& text, std::size_t used, std::size_t column, std::string_view help) {
  if (!help.empty()) {
    // The comparison guards the unsigned subtraction, which would wrap for an entry reaching past
    // the column; such an entry gets one blank. Without a help text no blanks are written, so the
    // line has none at its end.
    text.plain(std::string(column > used ? column - used : 1, ' '));
    text.plain(help);
  }
  text.plain("\n");
}

std::size_t section_width(const CommandLineDefinition& definition, bool positional) {
  // The widest display form of the section, at least 2. For the options of kelvane's table it is
  // "--mboot <MOUNT_BOOT>" with 20 characters, for the positionals "<IMAGE>" with 7.
  std::size_t width = 2;
  for (const ArgumentDef& row : definition.arguments) {
    if (row.positional() == positional) {
      width = std::max(width, character_count(display_form(row)));
    }
  }
  return width;
}

// Options are listed by short letter, lower case before upper case of the same letter.
std::string option_sort_key(const ArgumentDef& row) {
  // An option without a letter sorts by its whole long name among the two-character keys of the
  // others.
  if (row.short_letter == '\0') {
    return std::string(row.long_name);
  }
  const auto letter = static_cast<unsigned char>(row.short_letter);
  // The second character settles the case: 'v' gives "v0" and 'V' gives "v1", so both stay
  // together behind 'u'. The letter was made unsigned above because tolower and islower are
  // undefined for negative values other than EOF.
  return {static_cast<char>(std::tolower(letter)), std::islower(letter) ? '0' : '1'};
}

// These widths must agree with the literal blanks and the "-b, " that help_screen writes, or the
// help texts no longer line up.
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
  text.plain("\n    " + usage_line(definition, invocation, {}) + "\n");

  std::vector<const ArgumentDef*> positionals;
  std::vector<const ArgumentDef*> options;
  for (const ArgumentDef& row : definition.arguments) {
    (row.positional() ? positionals : options).push_back(&row);
  }
  // The stable sort keeps options with equal keys in definition order.
  std::ranges::stable_sort(options, {},
                           [](const ArgumentDef* row) { return option_sort_key(*row); });

  if (!positionals.empty()) {
    // "<IMAGE>" gives 4 + 7 + 4 = 15. Its line has used 11 characters, so 4 blanks follow before
    // the help text.
    const std::size_t column = kIndent + section_width(definition, true) + kGap;
    text.plain("\n");
    text.add(Style::warning, "ARGS:");
    text.plain("\n");
    for (const ArgumentDef* row : positionals) {
      const std::string form = display_form(*row);
      text.plain("    ");
      text.add(Style::good, form);
      help_entry_end(text, kIndent + character_count(form), column, row->help);
    }
  }
  if (!options.empty()) {
    // Here 4 + 4 + 20 + 4 = 32 for kelvane's table; the part for the short letter is added
    // separately because the display form of an option with a long name does not include it.
    const std::size_t column = kIndent + kShortWidth + section_width(definition, false) + kGap;
    text.plain("\n");
    text.add(Style::warning, "OPTIONS:");
    text.plain("\n");
    for (const ArgumentDef* row : options) {
      std::size_t used = 0;
      // Everything in front of the help text has to go through `put`: a piece added directly to
      // `text` would be missing from `used` and push the help text to the right.
      const auto put = [&](Style style, const std::string& part) {
        text.add(style, part);
        used += character_count(part);
      };
      put(Style::plain, "    ");
      if (row->short_letter == '\0') {
        // Four blanks take the place of "-b, ", so that long names start in the same column with
        // or without a letter.
        put(Style::plain, "    ");
      } else {
        put(Style::good, "-" + std::string(1, row->short_letter));
        put(Style::plain, row->long_name.empty() ? " " : ", ");
      }
      if (!row->long_name.empty()) {
        put(Style::good, "--" + std::string(row->long_name));
      }
      if (row->takes_value()) {
        put(Style::plain, " ");
        put(Style::good, angle(row->value_name));
      }
      help_entry_end(text, used, column, row->help);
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
  // Looked up by id, so the closing hint of an error report follows the table if the option's name
  // changes there; the fixed text serves a definition without such a row.
  for (const ArgumentDef& row : definition.arguments) {
    if (row.id == kHelpId) {
      return display_form(row);
    }
  }
  return "--help";
}

// "' + quoted (yellow) + '"
void quoted(StyledText& text, std::string_view before, std::string_view subject) {
  text.plain(before);
  text.plain("'");
  text.add(Style::warning, printable(subject));  // it may be what the user typed
  text.plain("'");
}

StyledText error_report(const CommandLineDefinition& definition, std::string_view invocation,
                        const UsageError& error) {
  const auto& args = definition.arguments;
  StyledText text;
  text.add(Style::error, "error:");
  text.plain(" ");
  // Each case writes only its own message; the usage line and the closing hint below are shared.
  // There is no default, so a new kind needs its own case here or its report would have no
  // message.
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
        // The reader suggests only rows with a long name, so the text behind the dashes is never
        // empty.
        text.add(Style::good, "--" + std::string(args[*error.suggestion].long_name));
        text.plain("'?");
      }
      // The advice works because the reader takes everything behind "--" as positional. A surplus
      // argument such as "extra" has no leading dash and gets no such hint.
      if (error.shown.starts_with('-')) {
        text.plain("\n\n\tIf you tried to supply `" + printable(error.shown) +
                   "` as a value rather than a flag, use `-- " + printable(error.shown) + "`");
      }
      break;
    case UsageErrorKind::missing_value:
      // This error carries no context, so its usage line is the general one with "[OPTIONS]".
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

}  // namespace

CommandLineExit ending_text(const ArgumentReading& ending, std::string_view invocation,
                            const CommandLineDefinition& definition, const ColourCheck& colour) {
  if (std::holds_alternative<HelpRequest>(ending)) {
    // Colour is asked for the stream the text goes to: redirecting standard output leaves the
    // colours of an error report on the terminal untouched.
    return {OutputStream::out,
            help_screen(definition, invocation).render(colour(OutputStream::out)),
            ExitStatus::success};
  }
  if (std::holds_alternative<VersionRequest>(ending)) {
    return {OutputStream::out,
            version_line(definition, invocation).render(colour(OutputStream::out)),
            ExitStatus::success};
  }
  // std::get throws if `ending` holds ParsedArguments, so callers must deal with a successful
  // reading first.
  return {OutputStream::err,
          error_report(definition, invocation, std::get<UsageError>(ending))
              .render(colour(OutputStream::err)),
          ExitStatus::usage};
}

bool terminal_wants_colour(OutputStream stream) {
  const char* term = std::getenv("TERM");
  // The null test has to precede strcmp, which may not be given a null pointer. NO_COLOR counts by
  // its mere presence: even an empty value turns colour off.
  return ::isatty(stream == OutputStream::out ? STDOUT_FILENO : STDERR_FILENO) == 1 &&
         term != nullptr && std::strcmp(term, "dumb") != 0 && std::getenv("NO_COLOR") == nullptr;
}

}  // namespace kelvane
