#include "main/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/styled_text.h"

namespace kelvane {
namespace {

using ::testing::HasSubstr;

const CommandLineDefinition& definition() {
  static const CommandLineDefinition d = make_command_line_definition();
  return d;
}

std::vector<std::string_view> views(const std::vector<std::string>& arguments) {
  return {arguments.begin(), arguments.end()};
}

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
    for (const ArgumentSpec& spec : args) {
      if (parsed->occurred(spec.id)) {
        out += (out.empty() ? "" : " ") + std::string(spec.id);
        if (const auto value = parsed->value(spec.id)) out += "=" + *value;
      }
    }
    return out;
  }
  const UsageError& e = std::get<UsageError>(reading);
  std::string out;
  switch (e.kind) {
    case UsageErrorKind::missing_required:
      out = "missing " + ids(e.missing);
      break;
    case UsageErrorKind::unknown_argument:
      out = "unknown '" + e.shown + "'";
      break;
    case UsageErrorKind::missing_value:
      out = "no-value " + std::string(args[e.argument].id);
      break;
    case UsageErrorKind::unexpected_value:
      out = "unexpected '" + e.shown + "' " + std::string(args[e.argument].id);
      break;
    case UsageErrorKind::invalid_utf8:
      out = "invalid-utf8 " + std::string(args[e.argument].id);
      break;
    case UsageErrorKind::repeated:
      out = "repeated " + std::string(args[e.argument].id);
      break;
  }
  if (e.suggestion) out += " suggest=" + std::string(args[*e.suggestion].id);
  if (!e.context.empty()) out += " context=" + ids(e.context);
  return out;
}

struct ReadCase {
  std::vector<std::string> arguments;  // after the program's path
  std::string expected;
};

TEST(ReadArguments, MatchesEachArgumentListAsDefined) {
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
    std::vector<std::string> arguments{"kelvane"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const auto list = views(arguments);
    EXPECT_EQ(summary(read_arguments(list, definition())), c.expected)
        << ::testing::PrintToString(c.arguments);
  }
}

TEST(ParsedArguments, AnswersForGivenAndAbsentArguments) {
  const std::vector<std::string> arguments{"kelvane", "-i", "pi.img", "--mroot", "/mnt/root"};
  const auto list = views(arguments);
  const ArgumentReading reading = read_arguments(list, definition());
  const auto* parsed = std::get_if<ParsedArguments>(&reading);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->value("image"), "pi.img");
  EXPECT_TRUE(parsed->occurred("print-info"));
  EXPECT_EQ(parsed->value("print-info"), std::nullopt);
  EXPECT_EQ(parsed->value("mount-boot"), std::nullopt);
  EXPECT_FALSE(parsed->occurred("mount-boot"));
  EXPECT_EQ(parsed->value("mount-root"), "/mnt/root");
}

TEST(InvocationName, IsTheLastPathComponentWhenThereIsOne) {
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

constexpr std::string_view kHelp =
    "kelvane 0.1.0\n"
    "\n"
    "USAGE:\n"
    "    kelvane [OPTIONS] <IMAGE>\n"
    "\n"
    "ARGS:\n"
    "    <IMAGE>    Path to raspberry Pi image file\n"
    "\n"
    "OPTIONS:\n"
    "    -b, --mboot <MOUNT_BOOT>    Mount boot partition to <MOUNT_BOOT>\n"
    "    -h, --help                  Print help information\n"
    "    -i, --info                  Print partition info\n"
    "    -r, --mroot <MOUNT_ROOT>    Mount root partition to <MOUNT_ROOT>\n"
    "    -V, --version               Print version information\n";

// The whole command line's answer for `arguments` (program path first).
CommandLineExit exit_for(const std::vector<std::string>& arguments, ColourChoice colour = {}) {
  const auto list = views(arguments);
  CommandLineOutcome outcome = evaluate_command_line(list, definition(), colour);
  if (auto* exit = std::get_if<CommandLineExit>(&outcome)) return *exit;
  ADD_FAILURE() << "parsed " << ::testing::PrintToString(arguments);
  return {};
}

struct TextCase {
  std::vector<std::string> arguments;
  CommandLineExit expected;
};

TEST(CommandLineTexts, AreWrittenWholeToTheirStreamWithTheirStatus) {
  const auto usage_error = [](std::string text) {
    return CommandLineExit{OutputStream::err, std::move(text), ExitStatus::usage};
  };
  const TextCase cases[] = {
      {{"kelvane", "--help"}, {OutputStream::out, std::string(kHelp), ExitStatus::success}},
      {{"kelvane", "pi.img", "-h", "--bogus"},
       {OutputStream::out, std::string(kHelp), ExitStatus::success}},
      {{"/usr/local/bin/kelvane", "-V"},
       {OutputStream::out, "kelvane 0.1.0\n", ExitStatus::success}},
      {{"kv", "--version"}, {OutputStream::out, "kelvane 0.1.0\n", ExitStatus::success}},
      {{"my tool", "--version"}, {OutputStream::out, "my-tool 0.1.0\n", ExitStatus::success}},
      {{"kelvane"},
       usage_error("error: The following required arguments were not provided:\n"
                   "    <IMAGE>\n\n"
                   "USAGE:\n    kelvane [OPTIONS] <IMAGE>\n\n"
                   "For more information try --help\n")},
      {{"kv", "-i", "--mboot", "img.bin"},
       usage_error("error: The following required arguments were not provided:\n"
                   "    <IMAGE>\n\n"
                   "USAGE:\n    kv --info --mboot <MOUNT_BOOT> <IMAGE>\n\n"
                   "For more information try --help\n")},
      {{"kelvane", "img.bin", "--mbot", "/mnt/boot"},
       usage_error("error: Found argument '--mbot' which wasn't expected, or isn't valid in this "
                   "context\n\n"
                   "\tDid you mean '--mboot'?\n\n"
                   "\tIf you tried to supply `--mbot` as a value rather than a flag, use `-- "
                   "--mbot`\n\n"
                   "USAGE:\n    kelvane --mboot <MOUNT_BOOT> <IMAGE>\n\n"
                   "For more information try --help\n")},
      {{"kelvane", "-i", "img.bin", "--mount", "d"},
       usage_error("error: Found argument '--mount' which wasn't expected, or isn't valid in this "
                   "context\n\n"
                   "\tIf you tried to supply `--mount` as a value rather than a flag, use `-- "
                   "--mount`\n\n"
                   "USAGE:\n    kelvane --info <IMAGE>\n\n"
                   "For more information try --help\n")},
      {{"kelvane", "-i", "img.bin", "-x"},
       usage_error("error: Found argument '-x' which wasn't expected, or isn't valid in this "
                   "context\n\n"
                   "\tIf you tried to supply `-x` as a value rather than a flag, use `-- -x`\n\n"
                   "USAGE:\n    kelvane [OPTIONS] <IMAGE>\n\n"
                   "For more information try --help\n")},
      {{"kelvane", "a.img", "b\xFF.img"},
       usage_error("error: Found argument 'b\xEF\xBF\xBD.img' which wasn't expected, or isn't "
                   "valid in this context\n\n"
                   "USAGE:\n    kelvane [OPTIONS] <IMAGE>\n\n"
                   "For more information try --help\n")},
      {{"kelvane", "-i", "img.bin", "--mboot"},
       usage_error("error: The argument '--mboot <MOUNT_BOOT>' requires a value but none was "
                   "supplied\n\n"
                   "USAGE:\n    kelvane [OPTIONS] <IMAGE>\n\n"
                   "For more information try --help\n")},
      {{"kelvane", "img.bin", "--info=yes"},
       usage_error("error: The value '=yes' was provided to '--info' but it wasn't expecting any "
                   "more values\n\n"
                   "kelvane [OPTIONS] <IMAGE>\n\n"
                   "For more information try --help\n")},
      {{"kelvane", "-r", "/mnt", "img.bin", "--info=yes"},
       usage_error("error: The value '=yes' was provided to '--info' but it wasn't expecting any "
                   "more values\n\n"
                   "kelvane --mroot <MOUNT_ROOT> <IMAGE>\n\n"
                   "For more information try --help\n")},
      {{"kelvane", "\xFF"},
       usage_error("error: Invalid UTF-8 was detected in one or more arguments\n\n"
                   "USAGE:\n    kelvane [OPTIONS] <IMAGE>\n\n"
                   "For more information try --help\n")},
      {{"kelvane", "-i", "-b", "/b", "-i", "img.bin"},
       usage_error("error: The argument '--info' was provided more than once, but cannot be used "
                   "multiple times\n\n"
                   "USAGE:\n    kelvane [OPTIONS] <IMAGE>\n\n"
                   "For more information try --help\n")},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(exit_for(c.arguments), c.expected) << ::testing::PrintToString(c.arguments);
  }
}

TEST(CommandLineTexts, UseTheInvocationNameOnlyInUsageLines) {
  const CommandLineExit help = exit_for({"/usr/bin/my tool", "-h"});
  EXPECT_THAT(help.text,
              ::testing::StartsWith("my-tool 0.1.0\n\nUSAGE:\n    my tool [OPTIONS] <IMAGE>\n"));
  EXPECT_THAT(exit_for({"kv", "-h"}).text,
              ::testing::StartsWith("kelvane 0.1.0\n\nUSAGE:\n    kv [OPTIONS] <IMAGE>\n"));
  EXPECT_THAT(exit_for({"kv"}).text, HasSubstr("\nUSAGE:\n    kv [OPTIONS] <IMAGE>\n"));
}

struct PieceCase {
  std::vector<std::pair<Style, std::string>> pieces;
  std::string plain;
  std::string coloured;
};

TEST(StyledText, WrapsEveryPieceInResetsOnlyWithColour) {
  const PieceCase cases[] = {
      {{{Style::plain, "a b"}}, "a b", "\x1b[0ma b\x1b[0m"},
      {{{Style::error, "error:"}, {Style::plain, " x"}},
       "error: x",
       "\x1b[0m\x1b[1m\x1b[31merror:\x1b[0m\x1b[0m x\x1b[0m"},
      {{{Style::good, "-b"}, {Style::plain, ", "}, {Style::good, "--mboot"}},
       "-b, --mboot",
       "\x1b[0m\x1b[32m-b\x1b[0m\x1b[0m, \x1b[0m\x1b[0m\x1b[32m--mboot\x1b[0m"},
      {{{Style::warning, "USAGE:"},
        {Style::plain, "\n"},
        {Style::plain, "    k"},
        {Style::plain, ""}},
       "USAGE:\n    k",
       "\x1b[0m\x1b[33mUSAGE:\x1b[0m\x1b[0m\n    k\x1b[0m"},
      {{}, "", ""},
  };
  for (const PieceCase& c : cases) {
    StyledText text;
    for (const auto& [style, piece] : c.pieces) text.add(style, piece);
    EXPECT_EQ(text.render(false), c.plain);
    EXPECT_EQ(text.render(true), c.coloured);
  }
}

TEST(CommandLineTexts, AreColouredOnlyOnTheStreamTheyGoTo) {
  const std::string report_coloured =
      "\x1b[0m\x1b[1m\x1b[31merror:\x1b[0m"
      "\x1b[0m The following required arguments were not provided:\n    \x1b[0m"
      "\x1b[0m\x1b[32m<IMAGE>\x1b[0m"
      "\x1b[0m\n\nUSAGE:\n    kelvane [OPTIONS] <IMAGE>\n\nFor more information try \x1b[0m"
      "\x1b[0m\x1b[32m--help\x1b[0m"
      "\x1b[0m\n\x1b[0m";
  EXPECT_EQ(exit_for({"kelvane"}, {.out = false, .err = true}).text, report_coloured);
  EXPECT_EQ(exit_for({"kelvane"}, {.out = true, .err = false}).text, exit_for({"kelvane"}).text);
  EXPECT_EQ(exit_for({"kelvane", "-V"}, {.out = true, .err = false}).text,
            "\x1b[0mkelvane 0.1.0\n\x1b[0m");
  EXPECT_EQ(exit_for({"kelvane", "-V"}, {.out = false, .err = true}).text, "kelvane 0.1.0\n");

  const std::string help = exit_for({"kelvane", "-h"}, {.out = true, .err = false}).text;
  EXPECT_THAT(help, ::testing::StartsWith("\x1b[0m\x1b[32mkelvane\x1b[0m\x1b[0m 0.1.0\n\n\x1b[0m"
                                          "\x1b[0m\x1b[33mUSAGE:\x1b[0m"));
  EXPECT_THAT(help, HasSubstr("\x1b[0m\x1b[33mARGS:\x1b[0m\x1b[0m\n    \x1b[0m"
                              "\x1b[0m\x1b[32m<IMAGE>\x1b[0m"
                              "\x1b[0m    Path to raspberry Pi image file\n\n\x1b[0m"
                              "\x1b[0m\x1b[33mOPTIONS:\x1b[0m"));
  EXPECT_THAT(help, HasSubstr("\x1b[0m\n    \x1b[0m\x1b[0m\x1b[32m-b\x1b[0m\x1b[0m, \x1b[0m"
                              "\x1b[0m\x1b[32m--mboot\x1b[0m\x1b[0m \x1b[0m"
                              "\x1b[0m\x1b[32m<MOUNT_BOOT>\x1b[0m"
                              "\x1b[0m    Mount boot partition to <MOUNT_BOOT>\n    \x1b[0m"));
}

}  // namespace
}  // namespace kelvane
