// The built binary as a process: what goes to which stream, exit statuses, the name it
// was started under, and colour only on a terminal that wants it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/process.h"

namespace kelvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testing_support::ProcessResult;
using testing_support::Sink;

// The binary ctest names in KELVANE_BINARY.
std::string binary() {
  const char* path = std::getenv("KELVANE_BINARY");
  return path != nullptr ? path : "";
}

// Runs the binary under the name `argv0`. A binary of another architecture is started by
// the emulator, which is handed that name (-0) and the binary's path in front of the
// arguments.
ProcessResult run(const std::string& argv0, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment, Sink out = Sink::pipe,
                  Sink err = Sink::pipe) {
  if (binary().empty()) {
    ADD_FAILURE() << "KELVANE_BINARY does not name the binary";
    return {};
  }
#ifdef KELVANE_EMULATOR
  std::vector<std::string> argv{KELVANE_EMULATOR};
  argv.insert(argv.end(), {"-0", argv0, binary()});
  const std::string program = argv.front();
#else
  std::vector<std::string> argv{argv0};
  const std::string program = binary();
#endif
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return testing_support::run_process(
      {.program = program, .argv = argv, .environment = environment, .out = out, .err = err});
}

const std::vector<std::string> kColourTerminal{"TERM=xterm-256color"};

constexpr std::string_view kMissingImage =
    "error: The following required arguments were not provided:\n"
    "    <IMAGE>\n\n"
    "USAGE:\n    {} [OPTIONS] <IMAGE>\n\n"
    "For more information try --help\n";

std::string missing_image_report(std::string_view name) {
  std::string text(kMissingImage);
  return text.replace(text.find("{}"), 2, name);
}

struct ProcessCase {
  std::string argv0;
  std::vector<std::string> arguments;
  int status;
  std::string out;
  std::string err;
};

TEST(KelvaneProcess, WritesEachTextToItsStreamAndExitsWithItsStatus) {
  const std::string kMissingImage =
      "kelvane: Failed to open file: img.bin: No such file or directory (os error 2)\n";
  const ProcessCase cases[] = {
      // A successful parse hands the image on: here it does not exist.
      {"kelvane", {"img.bin"}, 101, "", kMissingImage},
      {"kelvane",
       {"-i", "-b", "/mnt/boot", "--mroot=/mnt/root", "img.bin"},
       101,
       "",
       kMissingImage},
      {"kv", {"-V"}, 0, "kelvane 0.1.0\n", ""},
      {"/usr/local/bin/kelvane", {"--version"}, 0, "kelvane 0.1.0\n", ""},
      {"my tool", {"--version"}, 0, "my-tool 0.1.0\n", ""},
      {"kelvane", {}, 2, "", missing_image_report("kelvane")},
      {"kv", {}, 2, "", missing_image_report("kv")},
      {"/usr/local/bin/kelvane", {}, 2, "", missing_image_report("kelvane")},
      {"my tool", {}, 2, "", missing_image_report("my tool")},
      {"kelvane",
       {"--bogus", "--help"},
       2,
       "",
       "error: Found argument '--bogus' which wasn't expected, or isn't valid in this context\n\n"
       "\tIf you tried to supply `--bogus` as a value rather than a flag, use `-- --bogus`\n\n"
       "USAGE:\n    kelvane [OPTIONS] <IMAGE>\n\n"
       "For more information try --help\n"},
  };
  for (const ProcessCase& c : cases) {
    // TERM asks for colour, but pipes never get it.
    const ProcessResult r = run(c.argv0, c.arguments, kColourTerminal);
    const std::string label = c.argv0 + " " + ::testing::PrintToString(c.arguments);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST(KelvaneProcess, HelpGoesToStandardOutputUnderEveryName) {
  for (const std::string argv0 : {"kelvane", "kv", "my tool"}) {
    const ProcessResult r = run(argv0, {"img.bin", "--help"}, kColourTerminal);
    EXPECT_EQ(r.status, 0) << argv0;
    EXPECT_THAT(r.out, HasSubstr("\nUSAGE:\n    " + argv0 + " [OPTIONS] <IMAGE>\n")) << argv0;
    EXPECT_THAT(r.out, HasSubstr("    -V, --version               Print version information\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("\x1b"))) << argv0;
    EXPECT_EQ(r.err, "") << argv0;
  }
}

TEST(KelvaneProcess, KeepsItsStatusWhenTheTextCannotBeWritten) {
  struct Case {
    std::vector<std::string> arguments;
    Sink out;
    Sink err;
    int status;
  };
  const Case cases[] = {
      {{"--help"}, Sink::full, Sink::pipe, 0},
      {{"--help"}, Sink::closed_pipe, Sink::pipe, 0},  // no death by SIGPIPE
      {{"-V"}, Sink::closed_pipe, Sink::pipe, 0},
      {{}, Sink::pipe, Sink::full, 2},
      {{}, Sink::pipe, Sink::closed_pipe, 2},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run("kelvane", c.arguments, {}, c.out, c.err);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(KelvaneProcess, ColoursOnlyATerminalThatWantsColour) {
  if (!testing_support::can_open_terminal()) {
    GTEST_SKIP() << "no pseudo-terminal can be opened here";
  }
  const std::string coloured_version = "\x1b[0mkelvane 0.1.0\n\x1b[0m";
  const std::string coloured_error_start =
      "\x1b[0m\x1b[1m\x1b[31merror:\x1b[0m\x1b[0m The following";
  struct Case {
    std::vector<std::string> environment;
    std::vector<std::string> arguments;
    Sink out;
    Sink err;
    bool coloured;
  };
  const Case cases[] = {
      {{"TERM=xterm"}, {"-V"}, Sink::terminal, Sink::pipe, true},
      {{"TERM="}, {"-V"}, Sink::terminal, Sink::pipe, true},
      {{"TERM=xterm", "NO_COLOR="}, {"-V"}, Sink::terminal, Sink::pipe, false},
      {{"TERM=xterm", "NO_COLOR=1"}, {"-V"}, Sink::terminal, Sink::pipe, false},
      {{"TERM=dumb"}, {"-V"}, Sink::terminal, Sink::pipe, false},
      {{}, {"-V"}, Sink::terminal, Sink::pipe, false},
      {{"TERM=xterm"}, {"-V"}, Sink::pipe, Sink::terminal, false},
      {{"TERM=xterm"}, {}, Sink::pipe, Sink::terminal, true},
      {{"TERM=xterm"}, {}, Sink::terminal, Sink::pipe, false},
      {{"TERM=xterm", "NO_COLOR="}, {}, Sink::pipe, Sink::terminal, false},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run("kelvane", c.arguments, c.environment, c.out, c.err);
    const std::string label =
        ::testing::PrintToString(c.environment) + ::testing::PrintToString(c.arguments);
    if (c.arguments.empty()) {
      EXPECT_EQ(r.status, 2) << label;
      EXPECT_EQ(r.err.starts_with(coloured_error_start), c.coloured) << label << r.err;
      EXPECT_EQ(r.err.find('\x1b') != std::string::npos, c.coloured) << label;
    } else {
      EXPECT_EQ(r.status, 0) << label;
      EXPECT_EQ(r.out, c.coloured ? coloured_version : "kelvane 0.1.0\n") << label;
    }
  }
}

}  // namespace
}  // namespace kelvane
