/*
 * Runs a child process with each output stream tied to a chosen sink, and gathers its text and
 * exit status. Opening a sink yields a child end, which the spawn duplicates onto standard output
 * or standard error, and, where there is text to collect, a parent end. The order matters: this
 * process drops its child ends after the spawn, reads both streams to their end, and only then
 * waits for the child.
 */
#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"

extern char** environ;

namespace kelvane::testing_support {

namespace {

// The reading end (for this process) and the writing end (for the child) of one sink.
struct SinkEnds {
  UniqueFd parent;
  UniqueFd child;
};

// On failure the child end stays invalid, which is what callers test; the parent end may be
// invalid even on success.
SinkEnds open_sink(Sink sink) {
  SinkEnds ends;
  switch (sink) {
    case Sink::pipe:
    case Sink::closed_pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) break;
      ends.parent.reset(fds[0]);
      ends.child.reset(fds[1]);
      // Closed before the child exists, so its very first write finds no reader.
      if (sink == Sink::closed_pipe) ends.parent.reset();
      break;
    }
    case Sink::full:
      ends.child = open_file("/dev/full", O_WRONLY).value_or(UniqueFd());
      break;
    case Sink::terminal: {
      // O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
      ends.parent.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
      if (!ends.parent.valid() || ::grantpt(ends.parent.get()) != 0 ||
          ::unlockpt(ends.parent.get()) != 0) {
        break;
      }
      if (const char* name = ::ptsname(ends.parent.get())) {
        ends.child = open_file(name, O_RDWR | O_NOCTTY).value_or(UniqueFd());
      }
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

// Reads both streams as the child writes them, so that neither fills up and stalls it,
// until each reaches its end (a terminal whose other side has closed answers EIO).
void collect(UniqueFd& out, UniqueFd& err, ProcessResult& result) {
  struct Stream {
    UniqueFd* fd;
    std::string* text;
  };
  Stream streams[] = {{&out, &result.out}, {&err, &result.err}};
  for (;;) {
    pollfd polled[2];
    nfds_t count = 0;
    for (const Stream& s : streams) {
      // Closed streams are left out, so a sink without a parent end is never polled.
      if (s.fd->valid()) polled[count++] = {s.fd->get(), POLLIN, 0};
    }
    if (count == 0) return;
    if (::poll(polled, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up may arrive alone, and the read then
      // reports the end.
      if (polled[i].revents == 0) continue;
      for (Stream& s : streams) {
        // Matched by descriptor because positions can differ: once standard output is closed,
        // polled[0] is standard error.
        if (!s.fd->valid() || s.fd->get() != polled[i].fd) continue;
        char buffer[4096];
        const ssize_t n = ::read(s.fd->get(), buffer, sizeof buffer);
        if (n > 0) {
          s.text->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          // End of stream or a real error retires the stream; an interrupted read is tried again
          // on the next round.
          s.fd->reset();
        }
      }
    }
  }
}

// The list points into `words`, which must outlive it unchanged; the closing null is the end mark
// that exec requires.
std::vector<char*> pointers(const std::vector<std::string>& words) {
  std::vector<char*> list;
  for (const std::string& word : words) list.push_back(const_cast<char*>(word.c_str()));
  list.push_back(nullptr);
  return list;
}

}  // namespace

ProcessResult run_process(const ProcessCommand& command) {
  SinkEnds out = open_sink(command.out);
  SinkEnds err = open_sink(command.err);
  ProcessResult result;
  if (!out.child.valid() || !err.child.valid()) {
    ADD_FAILURE() << "cannot set up the streams for " << command.program;
    return result;
  }
  std::vector<char*> argv = pointers(command.argv);
  std::vector<char*> envp;
  if (command.environment) envp = pointers(*command.environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 1 and 2 lack the close-on-exec flag, so they survive the exec while the
  // original descriptors close.
  posix_spawn_file_actions_adddup2(&actions, out.child.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.child.get(), STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so a SIGPIPE ignored here would otherwise be
  // ignored in the child too.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, command.program.c_str(), &actions, &attributes,
                                    argv.data(), command.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // Only the child holds the writing ends now: their end is the child's.
  out.child.reset();
  err.child.reset();
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << command.program << ": " << std::strerror(spawned);
    return result;
  }
  // Reading comes before waiting, since a child blocked on a full pipe would never exit. A
  // background process that inherited the streams also delays the end.
  collect(out.parent, err.parent, result);
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3; death by SIGKILL gives -1.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return result;
}

ProcessResult run_shell(const std::string& command) {
  ProcessCommand shell;
  shell.program = "/bin/sh";
  shell.argv = {"sh", "-c", command};
  return run_process(shell);
}

// Opens a real pseudo-terminal to find out; both ends close again when the temporary is destroyed.
bool can_open_terminal() { return open_sink(Sink::terminal).child.valid(); }

}  // namespace kelvane::testing_support
