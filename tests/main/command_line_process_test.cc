// The built binary as a process: what goes to which stream, exit statuses, the name it
// was started under, and colour only on a terminal that wants it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace kelvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Where the child's standard output or standard error goes.
enum class Sink { pipe, closed_pipe, full, terminal };

struct ProcessResult {
  int status = -1;  // exit status, or -1 when ended by a signal
  std::string out;
  std::string err;
};

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;  // a terminal whose other end is closed answers EIO
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The reading end (for the parent) and the writing end (for the child) of one sink.
struct SinkEnds {
  UniqueFd parent;
  UniqueFd child;
};

SinkEnds open_sink(Sink sink) {
  SinkEnds ends;
  switch (sink) {
    case Sink::pipe:
    case Sink::closed_pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) break;
      ends.parent.reset(fds[0]);
      ends.child.reset(fds[1]);
      if (sink == Sink::closed_pipe) ends.parent.reset();
      break;
    }
    case Sink::full:
      ends.child.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
      break;
    case Sink::terminal: {
      ends.parent.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
      if (!ends.parent.valid() || ::grantpt(ends.parent.get()) != 0 ||
          ::unlockpt(ends.parent.get()) != 0) {
        break;
      }
      ends.child.reset(::open(::ptsname(ends.parent.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
      termios mode{};
      // Raw mode: the bytes arrive as written, without "\n" becoming "\r\n".
      if (ends.child.valid() && ::tcgetattr(ends.child.get(), &mode) == 0) {
        ::cfmakeraw(&mode);
        (void)::tcsetattr(ends.child.get(), TCSANOW, &mode);
      }
      break;
    }
  }
  return ends;
}

// The words in front of the arguments: the name the binary is started under, or, for a
// binary of another architecture, the emulator's words, "-0", that name and the binary.
std::vector<std::string> launch_words(const std::string& argv0) {
#ifdef KELVANE_EMULATOR
  std::vector<std::string> words{KELVANE_EMULATOR};
  words.insert(words.end(), {"-0", argv0, KELVANE_BINARY});
  return words;
#else
  return {argv0};
#endif
}

// The file that posix_spawn starts for those words.
const char* argv_program(const std::vector<std::string>& launch) {
#ifdef KELVANE_EMULATOR
  return launch.front().c_str();
#else
  (void)launch;
  return KELVANE_BINARY;
#endif
}

ProcessResult run(const std::string& argv0, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment, Sink out = Sink::pipe,
                  Sink err = Sink::pipe) {
  SinkEnds out_ends = open_sink(out);
  SinkEnds err_ends = open_sink(err);
  ProcessResult result;
  if (!out_ends.child.valid() || !err_ends.child.valid()) {
    ADD_FAILURE() << "cannot set up the child's streams";
    return result;
  }
  // Under an emulator the name goes to it (-0), the binary's path after it.
  const std::vector<std::string> launch = launch_words(argv0);
  std::vector<char*> argv;
  for (const std::string& word : launch) argv.push_back(const_cast<char*>(word.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_ends.child.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_ends.child.get(), STDERR_FILENO);
  // The child starts with the default action for a broken pipe, whatever this process has.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, argv_program(launch), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  out_ends.child.reset();
  err_ends.child.reset();
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << KELVANE_BINARY;
    return result;
  }
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  // The texts are far smaller than a pipe's buffer, so the child never waits for us.
  if (out_ends.parent.valid()) result.out = read_all(out_ends.parent.get());
  if (err_ends.parent.valid()) result.err = read_all(err_ends.parent.get());
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return result;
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
      {"kv", {"-V"}, 0, "kelvane " KELVANE_VERSION "\n", ""},
      {"/usr/local/bin/kelvane", {"--version"}, 0, "kelvane " KELVANE_VERSION "\n", ""},
      {"my tool", {"--version"}, 0, "my-tool " KELVANE_VERSION "\n", ""},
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
  if (!open_sink(Sink::terminal).child.valid()) {
    GTEST_SKIP() << "no pseudo-terminal can be opened here";
  }
  const std::string coloured_version = "\x1b[0mkelvane " KELVANE_VERSION "\n\x1b[0m";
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
      EXPECT_EQ(r.out, c.coloured ? coloured_version : "kelvane " KELVANE_VERSION "\n") << label;
    }
  }
}

}  // namespace
}  // namespace kelvane
