/*
 * Checks the texts that help, version and errors end with, byte for byte. Each argument vector
 * goes through exit_for, which reads it with read_arguments, gets the name to show from
 * invocation_name and has ending_text make one CommandLineExit of stream, text and status. The
 * first test compares that whole value without colour, the second where the invocation name turns
 * up, and the third what a colour choice per stream does to the text.
 */
#include "main/command_line_texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/argument_reader.h"
#include "main/command_line.h"
#include "support/command_line_definition.h"

namespace kelvane {
namespace {

using ::testing::HasSubstr;

using testing_support::definition;

// The version is written out, not taken from the build: a change of it shows here.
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

// The text that the reading of `arguments` (program path first) ends with.
CommandLineExit exit_for(const std::vector<std::string>& arguments, ColourChoice colour = {}) {
  // The views borrow the characters of `arguments`. A braced list at the call is a temporary that
  // lives to the end of the full expression, so it outlasts both the reading and the making of the
  // text.
  const std::vector<std::string_view> list(arguments.begin(), arguments.end());
  const ArgumentReading reading = read_arguments(list, definition());
  // Parsed arguments have no ending text to compare, so such a reading is turned away before
  // ending_text is called.
  if (std::holds_alternative<ParsedArguments>(reading)) {
    // ADD_FAILURE records the failure and goes on; a fatal assertion could not stand here, because
    // it returns without a value and this function has one to return.
    ADD_FAILURE() << "parsed " << ::testing::PrintToString(arguments);
    return {};
  }
  // The default `colour` of {} is the plain text that the colour test below uses as its baseline.
  return ending_text(reading, invocation_name(list, definition()), definition(), colour);
}

// Stream, text and status are expected together, so the right text on the wrong stream fails too.
struct TextCase {
  std::vector<std::string> arguments;
  CommandLineExit expected;
};

TEST(CommandLineTexts, AreWrittenWholeToTheirStreamWithTheirStatus) {
  // The error rows share their stream and status, so they give only the text.
  const auto usage_error = [](std::string text) {
    return CommandLineExit{OutputStream::err, std::move(text), ExitStatus::usage};
  };
  // In `kv -i --mboot img.bin` the option takes img.bin as its value, so the image is what is
  // reported absent. An unknown long option gets a usage line of the options already given (`-i`
  // shows as `--info`), and a near miss adds the suggested one: `--mbot` yields `--mboot
  // <MOUNT_BOOT>`. An unknown `-x` gets the general line. A lone byte FF as the image is a UTF-8
  // error, but in a surplus argument it is printed as the replacement character, bytes EF BF BD.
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
    // The arguments serve as the label of the row, and EXPECT lets the rows after a mismatch still
    // run.
    EXPECT_EQ(exit_for(c.arguments), c.expected) << ::testing::PrintToString(c.arguments);
  }
}

// The heading and the usage line take their names differently: `my tool` is hyphenated to
// `my-tool` in the heading and kept with its space in the usage line, while `kv` shows in the
// usage line under a heading that stays `kelvane`.
TEST(CommandLineTexts, UseTheInvocationNameOnlyInUsageLines) {
  const CommandLineExit help = exit_for({"/usr/bin/my tool", "-h"});
  EXPECT_THAT(help.text,
              ::testing::StartsWith("my-tool 0.1.0\n\nUSAGE:\n    my tool [OPTIONS] <IMAGE>\n"));
  EXPECT_THAT(exit_for({"kv", "-h"}).text,
              ::testing::StartsWith("kelvane 0.1.0\n\nUSAGE:\n    kv [OPTIONS] <IMAGE>\n"));
  // An error has no heading with a name, so only its usage line is looked for; the leading newline
  // ties USAGE to the start of a line.
  EXPECT_THAT(exit_for({"kv"}).text, HasSubstr("\nUSAGE:\n    kv [OPTIONS] <IMAGE>\n"));
}

TEST(CommandLineTexts, AreColouredOnlyOnTheStreamTheyGoTo) {
  // The coloured text is a row of pieces, each with a reset (ESC[0m) before and after it, which is
  // why two resets meet at each seam. Inside, `error:` is bold (1) and red (31), and `<IMAGE>` and
  // `--help` are green (32). USAGE stays plain in an error, unlike in the help.
  const std::string report_coloured =
      "\x1b[0m\x1b[1m\x1b[31merror:\x1b[0m"
      "\x1b[0m The following required arguments were not provided:\n    \x1b[0m"
      "\x1b[0m\x1b[32m<IMAGE>\x1b[0m"
      "\x1b[0m\n\nUSAGE:\n    kelvane [OPTIONS] <IMAGE>\n\nFor more information try \x1b[0m"
      "\x1b[0m\x1b[32m--help\x1b[0m"
      "\x1b[0m\n\x1b[0m";
  EXPECT_EQ(exit_for({"kelvane"}, {.out = false, .err = true}).text, report_coloured);
  // The report goes to err, so colour allowed on out must leave it equal to the plain text.
  EXPECT_EQ(exit_for({"kelvane"}, {.out = true, .err = false}).text, exit_for({"kelvane"}).text);
  // The version has no coloured word, yet as one plain piece it still gets its pair of resets.
  EXPECT_EQ(exit_for({"kelvane", "-V"}, {.out = true, .err = false}).text,
            "\x1b[0mkelvane 0.1.0\n\x1b[0m");
  EXPECT_EQ(exit_for({"kelvane", "-V"}, {.out = false, .err = true}).text, "kelvane 0.1.0\n");

  const std::string help = exit_for({"kelvane", "-h"}, {.out = true, .err = false}).text;
  // Here the name is a green piece of its own and the heading USAGE is yellow (33).
  EXPECT_THAT(help, ::testing::StartsWith("\x1b[0m\x1b[32mkelvane\x1b[0m\x1b[0m 0.1.0\n\n\x1b[0m"
                                          "\x1b[0m\x1b[33mUSAGE:\x1b[0m"));
  EXPECT_THAT(help, HasSubstr("\x1b[0m\x1b[33mARGS:\x1b[0m\x1b[0m\n    \x1b[0m"
                              "\x1b[0m\x1b[32m<IMAGE>\x1b[0m"
                              "\x1b[0m    Path to raspberry Pi image file\n\n\x1b[0m"
                              "\x1b[0m\x1b[33mOPTIONS:\x1b[0m"));
  // Both spellings of the option and its value name are separate green pieces, with the comma and
  // the space plain between them; the same `<MOUNT_BOOT>` inside the description is left
  // uncoloured.
  EXPECT_THAT(help, HasSubstr("\x1b[0m\n    \x1b[0m\x1b[0m\x1b[32m-b\x1b[0m\x1b[0m, \x1b[0m"
                              "\x1b[0m\x1b[32m--mboot\x1b[0m\x1b[0m \x1b[0m"
                              "\x1b[0m\x1b[32m<MOUNT_BOOT>\x1b[0m"
                              "\x1b[0m    Mount boot partition to <MOUNT_BOOT>\n    \x1b[0m"));
}

}  // namespace
}  // namespace kelvane
