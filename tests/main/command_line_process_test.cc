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

using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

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
const std::string kVersion = KELVANE_VERSION;

struct ProcessCase {
  std::string argv0;
  std::vector<std::string> arguments;
  int status;
  ::testing::Matcher<const std::string&> out;
  ::testing::Matcher<const std::string&> err;
};

// The texts themselves are the command-line unit tests'; here, what only a process shows:
// which stream each answer goes to, the exit status, and the name the binary was started
// under, which the usage lines and the version line use.
TEST(KelvaneProcess, WritesEachAnswerToItsStreamWithItsStatusAndName) {
  const auto usage_line = [](const std::string& name) {
    return HasSubstr("\nUSAGE:\n    " + name + " [OPTIONS] <IMAGE>\n");
  };
  const auto missing_image = [&](const std::string& name) {
    return AllOf(StartsWith("error: The following required arguments were not provided:\n"),
                 usage_line(name));
  };
  const ProcessCase cases[] = {
      // A successful parse hands the image on: here it does not exist.
      {"kelvane",
       {"-i", "-b", "/mnt/boot", "--mroot=/mnt/root", "img.bin"},
       101,
       IsEmpty(),
       Eq("kelvane: Failed to open file: img.bin: No such file or directory (os error 2)\n")},
      {"/usr/local/bin/kelvane", {"--version"}, 0, Eq("kelvane " + kVersion + "\n"), IsEmpty()},
      {"my tool", {"-V"}, 0, Eq("my-tool " + kVersion + "\n"), IsEmpty()},
      {"kv", {"img.bin", "--help"}, 0, AllOf(StartsWith("kelvane "), usage_line("kv")), IsEmpty()},
      {"my tool", {"--help"}, 0, AllOf(StartsWith("my-tool "), usage_line("my tool")), IsEmpty()},
      {"/usr/local/bin/kelvane", {}, 2, IsEmpty(), missing_image("kelvane")},
      {"my tool", {}, 2, IsEmpty(), missing_image("my tool")},
      {"kv",
       {"--bogus", "--help"},
       2,
       IsEmpty(),
       AllOf(StartsWith("error: Found argument '--bogus' which wasn't expected"),
             usage_line("kv"))},
  };
  for (const ProcessCase& c : cases) {
    // TERM asks for colour, but pipes never get it.
    const ProcessResult r = run(c.argv0, c.arguments, kColourTerminal);
    SCOPED_TRACE(c.argv0 + " " + ::testing::PrintToString(c.arguments));
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.out, AllOf(c.out, Not(HasSubstr("\x1b"))));
    EXPECT_THAT(r.err, AllOf(c.err, Not(HasSubstr("\x1b"))));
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
  const std::string version = "kelvane " + kVersion + "\n";
  const std::string coloured_version = "\x1b[0m" + version + "\x1b[0m";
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
      EXPECT_EQ(r.out, c.coloured ? coloured_version : version) << label;
    }
  }
}

}  // namespace
}  // namespace kelvane
