/*
 * Runs read_arguments and invocation_name on lists of strings and compares the results as text. In
 * the first test a row's strings are put behind a program name, viewed as string_views and read
 * against the shared definition; summary then flattens whichever kind of reading comes back into
 * one line. That keeps each row down to an argument list and one expected string. The second test
 * passes its lists unchanged, since there the program's path is itself the input.
 */
#include "main/argument_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "main/command_line.h"
#include "support/command_line_definition.h"

namespace kelvane {
namespace {

using testing_support::definition;

// The views point into the caller's strings, so that vector must outlive them; both tests keep it
// in a named variable or in the table.
std::vector<std::string_view> views(const std::vector<std::string>& arguments) {
  return {arguments.begin(), arguments.end()};
}

// Joins the ids with commas in the order of the indexes, so a row also checks that order. An empty
// list gives an empty string.
std::string ids(const std::vector<std::size_t>& indexes) {
  std::string out;
  for (const std::size_t i : indexes) {
    out += (out.empty() ? "" : ",") + std::string(definition().arguments[i].id);
  }
  return out;
}

// One line per reading: "image=a print-info", "help", "repeated print-info", ...
std::string summary(const ArgumentReading& reading) {
  const auto& args = definition().arguments;
  if (std::holds_alternative<HelpRequest>(reading)) return "help";
  if (std::holds_alternative<VersionRequest>(reading)) return "version";
  if (const auto* parsed = std::get_if<ParsedArguments>(&reading)) {
    std::string out;
    // Walks the definition, not the command line, so {"--mboot", "DIR", "i"} prints image first.
    // The order in which arguments were given is therefore not visible in a successful row.
    for (const ArgumentDef& row : args) {
      if (parsed->occurred(row.id)) {
        out += (out.empty() ? "" : " ") + std::string(row.id);
        // An empty value still prints its equals sign: "--mboot=" gives "mount-boot=", while a
        // flag, which has no value, prints its id alone.
        if (const auto value = parsed->value(row.id)) out += "=" + *value;
      }
    }
    return out;
  }
  // The last kind of reading left; std::get throws if it is anything else.
  const UsageError& e = std::get<UsageError>(reading);
  std::string out;
  switch (e.kind) {
    case UsageErrorKind::missing_required:
      out = "missing " + ids(e.missing);
      break;
    case UsageErrorKind::unknown_argument:
      // The shown text is what a user would read: from a group of short options only the failing
      // letter appears ("-ix" gives '-x'), and an invalid byte becomes U+FFFD, the bytes EF BF BD.
      out = "unknown '" + e.shown + "'";
      break;
    case UsageErrorKind::missing_value:
      out = "no-value " + std::string(args[e.argument].id);
      break;
    case UsageErrorKind::unexpected_value:
      // The shown text includes the equals sign, so "--info=" with nothing after it prints '='.
      out = "unexpected '" + e.shown + "' " + std::string(args[e.argument].id);
      break;
    case UsageErrorKind::invalid_utf8:
      out = "invalid-utf8 " + std::string(args[e.argument].id);
      break;
    case UsageErrorKind::repeated:
      out = "repeated " + std::string(args[e.argument].id);
      break;
  }
  // Suggestion and context are added for every kind of error, so a row without them also asserts
  // that neither was set.
  if (e.suggestion) out += " suggest=" + std::string(args[*e.suggestion].id);
  if (!e.context.empty()) out += " context=" + ids(e.context);
  return out;
}

struct ReadCase {
  std::vector<std::string> arguments;  // after the program's path
  std::string expected;
};

TEST(ReadArguments, MatchesEachArgumentListAsDefined) {
  // Help, version and unknown arguments stop the reading where they stand, so "-i -i -h" is help
  // although -i is repeated. The other checks wait for the end: a missing image comes before a
  // missing value, and both before repeats and invalid UTF-8, which go by whichever argument came
  // first. A separate value may not start with a dash unless it is "-" alone, but an attached one
  // may: "-b-x" gives "-x". In a group, an option that takes a value swallows the rest, so "-bh"
  // is the value "h", not help.
  const ReadCase cases[] = {
      // Values in every accepted form.
      {{"img.bin"}, "image=img.bin"},
      {{"-i", "--mboot", "/b", "--mroot=/r", "img"},
       "image=img print-info mount-boot=/b mount-root=/r"},
      {{"--mboot", "DIR", "i"}, "image=i mount-boot=DIR"},
      {{"--mboot=DIR", "i"}, "image=i mount-boot=DIR"},
      {{"-b", "DIR", "i"}, "image=i mount-boot=DIR"},
      {{"-bDIR", "i"}, "image=i mount-boot=DIR"},
      {{"-b=DIR", "i"}, "image=i mount-boot=DIR"},
      {{"i", "-rDIR"}, "image=i mount-root=DIR"},
      {{"--mboot=", "i"}, "image=i mount-boot="},
      {{"-b=", "i"}, "image=i mount-boot="},
      {{"--mboot=a=b", "i"}, "image=i mount-boot=a=b"},
      {{"--mboot=-x", "-b-y", "i"}, "repeated mount-boot"},
      {{"-b-x", "i"}, "image=i mount-boot=-x"},
      {{"--mboot", "-", "i"}, "image=i mount-boot=-"},
      {{"-"}, "image=-"},
      {{"-ib", "/mnt/boot", "img.bin"}, "image=img.bin print-info mount-boot=/mnt/boot"},
      {{"-bi", "img.bin"}, "image=img.bin mount-boot=i"},
      {{"--", "-a.img"}, "image=-a.img"},
      {{"-i", "--", "--"}, "image=-- print-info"},
      {{"\xC3\xA9t\xC3\xA9.img"}, "image=\xC3\xA9t\xC3\xA9.img"},
      // Help and version end the reading at once.
      {{"--help"}, "help"},
      {{"-h"}, "help"},
      {{"img.bin", "--help"}, "help"},
      {{"--help", "--bogus"}, "help"},
      {{"-ih"}, "help"},
      {{"--mboot", "--help"}, "help"},
      {{"-i", "-i", "-h"}, "help"},
      {{"-V"}, "version"},
      {{"--version", "-x", "a", "b"}, "version"},
      {{"-bh"}, "missing image context=mount-boot"},
      // Errors met while reading are reported at once.
      {{"--bogus", "--help"}, "unknown '--bogus'"},
      {{"-i", "-i", "--bogus"}, "unknown '--bogus' context=print-info"},
      {{"a.img", "b.img"}, "unknown 'b.img'"},
      {{"img", "--", "-x"}, "unknown '-x'"},
      {{"img.bin", "-x"}, "unknown '-x'"},
      {{"-i", "img", "-ix"}, "unknown '-x'"},
      {{"img", "-i=yes"}, "unknown '-='"},
      {{"img", "-\xFF"}, "unknown '-\xEF\xBF\xBD'"},
      {{"img", "b\xFF"}, "unknown 'b\xEF\xBF\xBD'"},
      {{"img.bin", "--mbot", "/mnt/boot"},
       "unknown '--mbot' suggest=mount-boot context=mount-boot"},
      {{"--mbot=x", "img"}, "unknown '--mbot' suggest=mount-boot context=mount-boot"},
      {{"img", "--mxoot", "d"}, "unknown '--mxoot' suggest=mount-root context=mount-root"},
      {{"-i", "img", "--inf"}, "unknown '--inf' suggest=print-info context=print-info"},
      {{"-r", "x", "--inf"}, "unknown '--inf' suggest=print-info context=mount-root,print-info"},
      {{"-i", "img", "--mount", "d"}, "unknown '--mount' context=print-info"},
      {{"img", "--hlp"}, "unknown '--hlp' suggest=help context=help"},
      {{"img", "--mb\xFFot"}, "unknown '--mb\xEF\xBF\xBDot' suggest=mount-boot context=mount-boot"},
      {{"img", "--"}, "image=img"},
      {{"img", "--=x"}, "unknown '--'"},
      {{"img", "--info=yes"}, "unexpected '=yes' print-info"},
      {{"-b", "x", "--info=", "img"}, "unexpected '=' print-info context=mount-boot"},
      {{"--help=x"}, "unexpected '=x' help"},
      {{"--version="}, "unexpected '=' version"},
      {{"img", "--info=\xFF"}, "unexpected '=\xEF\xBF\xBD' print-info"},
      // End-of-arguments checks, in their order.
      {{}, "missing image"},
      {{"--mboot", "img.bin"}, "missing image context=mount-boot"},
      {{"-i", "-i", "-b"}, "missing image context=print-info,mount-boot"},
      {{"img.bin", "--mboot"}, "no-value mount-boot"},
      {{"img.bin", "--mboot", "--info"}, "no-value mount-boot"},
      {{"img.bin", "-b", "-i"}, "no-value mount-boot"},
      {{"--mboot", "--", "img"}, "no-value mount-boot"},
      {{"img", "-i", "-i", "--mboot"}, "no-value mount-boot"},
      {{"img", "--mboot", "--mboot", "x"}, "no-value mount-boot"},
      {{"-i", "-i", "img.bin"}, "repeated print-info"},
      {{"-ii", "img.bin"}, "repeated print-info"},
      {{"img", "-b", "x", "--mboot=y"}, "repeated mount-boot"},
      {{"-r", "\xFF", "-i", "-i", "img"}, "invalid-utf8 mount-root"},
      {{"-i", "-i", "\xFF"}, "repeated print-info"},
      {{"\xFF", "-i", "-i"}, "invalid-utf8 image"},
      {{"img", "--mroot=\xC3"}, "invalid-utf8 mount-root"},
  };
  for (const ReadCase& c : cases) {
    // The reader expects the program's path in front, so even the row without arguments passes a
    // list of one.
    std::vector<std::string> arguments{"kelvane"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const auto list = views(arguments);
    EXPECT_EQ(summary(read_arguments(list, definition())), c.expected)
        << ::testing::PrintToString(c.arguments);
  }
}

TEST(InvocationName, IsTheLastPathComponentWhenThereIsOne) {
  // These lists include the program's path. The fallback is "kelvane", used when the list is
  // empty, the path has no last component or that component isn't valid UTF-8. Trailing slashes
  // and "." are skipped, so "bin/./kv/." gives "kv", but "bin/.." has no name to give. As the
  // fallback equals the usual name, the rows expecting another name are the ones that prove the
  // path was read.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"kelvane"}, "kelvane"},
      {{"kv"}, "kv"},
      {{"/usr/local/bin/kelvane"}, "kelvane"},
      {{"./bin/kv/"}, "kv"},
      {{"bin/./kv/."}, "kv"},
      {{"my tool"}, "my tool"},
      {{"/opt/k\xC3\xA9"}, "k\xC3\xA9"},
      {{"/opt/k\xFF"}, "kelvane"},
      {{"bin/.."}, "kelvane"},
      {{"/"}, "kelvane"},
      {{"."}, "kelvane"},
      {{""}, "kelvane"},
      {{}, "kelvane"},
  };
  for (const auto& [arguments, expected] : cases) {
    const auto list = views(arguments);
    EXPECT_EQ(invocation_name(list, definition()), expected) << ::testing::PrintToString(arguments);
  }
}

}  // namespace
}  // namespace kelvane
