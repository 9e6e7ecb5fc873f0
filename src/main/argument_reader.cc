/*
 * Reads the arguments from left to right in one pass, then judges what was gathered. Reader::step
 * sorts each argument by its form; occurrences and values collect in `given_`, and `waiting_`
 * carries an option without an attached value over to the next argument. Help, version, unknown
 * arguments and unexpected values end the pass at once, so they win over whatever stands behind
 * them. Missing, repeated and invalid values are only found by finish, which otherwise builds the
 * ParsedArguments.
 */
#include "main/argument_reader.h"

#include <algorithm>
#include <utility>

#include "base/output.h"
#include "base/utf8.h"
#include "main/similarity.h"

namespace kelvane {

namespace {

// Suggestions need a similarity strictly above this.
constexpr double kSuggestionThreshold = 0.8;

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
      if (definition.arguments[i].positional()) {
        positionals_.push_back(i);
      }
    }
  }

  ArgumentReading read(std::span<const std::string_view> arguments) {
    // Starts at 1 to pass over the program's path; an empty span goes straight to finish, which
    // then reports the required arguments as missing.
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
    // Behind "--" even "-i" is a positional. No option can be waiting here, since the branch below
    // dropped it when it set the flag.
    if (after_dashes_) {
      return positional(arg);
    }
    // Must be tested before the "--" prefix, or a bare "--" would be looked up as a long option
    // with an empty name.
    if (arg == "--") {
      after_dashes_ = true;
      drop_waiting();
      return std::nullopt;
    }
    if (arg.starts_with("--")) {
      drop_waiting();
      return long_option(arg.substr(2));
    }
    // A lone "-" is no option and falls through as a value or positional. Since this test precedes
    // the one for a waiting option, a value that begins with a dash has to be attached: "-b -x"
    // leaves b without a value, "-b=-x" gives it "-x".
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
    // Each positional row takes one argument, in definition order, so a positional is never
    // counted twice; one more argument than there are rows is an unknown argument.
    if (positionals_taken_ < positionals_.size()) {
      given_[occur(positionals_[positionals_taken_++])].values.push_back(arg);
      return std::nullopt;
    }
    return unknown(replace_invalid_utf8(arg), {});
  }

  std::optional<ArgumentReading> long_option(std::string_view text) {
    // Only the first '=' splits: "--mboot=a=b" has the value "a=b". "--mboot=" attaches an empty
    // value, which counts as given, unlike "--mboot", which waits for the next argument. Without
    // '=' the npos length makes the name the whole text.
    const std::size_t equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    std::optional<std::string_view> attached;
    if (equals != std::string_view::npos) {
      attached = text.substr(equals + 1);
    }
    const auto& args = definition_.arguments;
    const auto found = std::ranges::find_if(args, [&](const ArgumentDef& row) {
      // Rows without a long name are left out, or "--=x" would match the first of them by its
      // empty name.
      return !row.long_name.empty() && row.long_name == name;
    });
    if (found == args.end()) {
      const std::optional<std::size_t> suggestion = suggest(name);
      std::vector<std::size_t> context = recognised();
      // The suggested option joins the usage line of the report, but not twice if it was already
      // given.
      if (suggestion && std::ranges::find(context, *suggestion) == context.end()) {
        context.push_back(*suggestion);
      }
      ArgumentReading error = unknown("--" + replace_invalid_utf8(name), std::move(context));
      std::get<UsageError>(error).suggestion = suggestion;
      return error;
    }
    const auto index = static_cast<std::size_t>(found - args.begin());
    // Tested before option() gets to act, so "--help=x" is an error and not a request for help.
    // This occurrence is not counted yet: the usage line names the flag only if it was given
    // earlier too.
    if (!found->takes_value() && attached) {
      UsageError error = usage_error(UsageErrorKind::unexpected_value, index, recognised());
      error.shown = "=" + replace_invalid_utf8(*attached);
      return error;
    }
    return option(index, attached);
  }

  std::optional<ArgumentReading> short_group(std::string_view arg) {
    const auto& args = definition_.arguments;
    // There is no increment because next_character moves `pos` past the letter; `start` keeps the
    // beginning, so that an unknown character of several bytes is shown whole.
    for (std::size_t pos = 1; pos < arg.size();) {
      const std::size_t start = pos;
      bool valid = true;
      const char32_t letter = next_character(arg, pos, valid);
      const auto found = std::ranges::find_if(args, [&](const ArgumentDef& row) {
        // An invalid sequence matches no row, whatever character was returned for it. The cast
        // through unsigned char keeps a negative char from widening to a huge number.
        return row.short_letter != '\0' && valid &&
               static_cast<char32_t>(static_cast<unsigned char>(row.short_letter)) == letter;
      });
      if (found == args.end()) {
        return unknown("-" + replace_invalid_utf8(arg.substr(start, pos - start)), {});
      }
      const auto index = static_cast<std::size_t>(found - args.begin());
      if (!found->takes_value()) {
        // Help or version ends the reading inside the group: in "-hx" the x is never looked at,
        // while "-xh" fails at x first.
        if (std::optional<ArgumentReading> end = option(index, std::nullopt)) {
          return end;
        }
        continue;
      }
      // A value-taking letter takes the rest of the group ("-bDIR", "-b=DIR").
      std::optional<std::string_view> rest;
      // In "-ibDIR" the flag i passes and b takes "DIR". With nothing behind the letter `rest`
      // stays unset and the option waits for the next argument; "-b=" sets it to an empty value
      // instead.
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
    const ArgumentDef& row = definition_.arguments[index];
    // The ids are checked before occur, so these two never enter `given_` and need no entry in the
    // result.
    if (row.id == kHelpId) {
      return HelpRequest{};
    }
    if (row.id == kVersionId) {
      return VersionRequest{};
    }
    const std::size_t g = occur(index);
    if (row.takes_value()) {
      if (attached) {
        given_[g].values.push_back(*attached);
      } else {
        // A place, not a pointer: `given_` may reallocate while it grows, but its entries never
        // move to another index.
        waiting_ = g;
      }
    }
    return std::nullopt;
  }

  // An option waiting for its value gets none when another option or "--" comes.
  void drop_waiting() {
    // The lack is only noted, so a later help request or unknown argument still decides the
    // outcome. A later occurrence with a value does not clear it: "-b -i -b DIR" is reported as a
    // missing value, not as a repetition.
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
      if (!definition_.arguments[g.argument].positional()) {
        list.push_back(g.argument);
      }
    }
    return list;
  }

  static ArgumentReading unknown(std::string shown, std::vector<std::size_t> context) {
    // The index 0 means nothing for this kind of error; the report works from `shown`.
    UsageError error = usage_error(UsageErrorKind::unknown_argument, 0, std::move(context));
    error.shown = std::move(shown);
    return error;
  }

  // The long name most like `name`, if any is like it enough; a tie goes to the later one.
  std::optional<std::size_t> suggest(std::string_view name) const {
    // Both names are compared as characters, not bytes, so a letter of several bytes counts as one
    // difference.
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

  // The order of the checks decides which error is reported when several apply. A missing required
  // argument comes first, so "-b" alone complains about the image; then an option still waiting at
  // the end; then, in order of first occurrence, a lacked value, invalid UTF-8 and repetition.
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
      if (args[g.argument].takes_value() && g.lacked_value) {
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
      // After the checks above an option that takes a value has exactly one, and a flag has none,
      // so its entry keeps an empty optional. The copies into strings free the result from the
      // caller's views.
      if (!g.values.empty()) {
        entry.value = std::string(g.values.front());
      }
      entries.push_back(std::move(entry));
    }
    return ParsedArguments(std::move(entries));
  }

  // Not owned: the definition has to outlive the Reader, which read_arguments ensures by using it
  // within a single expression.
  const CommandLineDefinition& definition_;
  std::vector<std::size_t> positionals_;
  std::size_t positionals_taken_ = 0;
  std::vector<Given> given_;            // in the order of first occurrence
  std::optional<std::size_t> waiting_;  // place in `given_` of an option awaiting its value
  bool after_dashes_ = false;
};

// The last component of a path, as a file name: none for "", "/", "." or a path ending in "..".
std::optional<std::string_view> last_path_component(std::string_view path) {
  std::optional<std::string_view> last;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    // Empty and "." components are passed over, so "/usr/bin/" gives "bin" and "a/." gives "a". A
    // ".." is kept as a candidate, so "a/.." ends with none while "../a" gives "a".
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

}  // namespace

ArgumentReading read_arguments(std::span<const std::string_view> arguments,
                               const CommandLineDefinition& definition) {
  return Reader(definition).read(arguments);
}

std::string invocation_name(std::span<const std::string_view> arguments,
                            const CommandLineDefinition& definition) {
  if (!arguments.empty()) {
    const std::optional<std::string_view> name = last_path_component(arguments.front());
    if (name && is_valid_utf8(*name)) {
      return printable(*name);
    }
  }
  return std::string(definition.program_name);
}

}  // namespace kelvane
