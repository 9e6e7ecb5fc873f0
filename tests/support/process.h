// Starts a program as a child process with its standard output and standard error where a
// test wants them, waits for it and collects what it wrote.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvane::testing_support {

// Where one of the child's output streams goes.
enum class Sink {
  pipe,         // a pipe this process reads: the text is collected
  closed_pipe,  // a pipe whose reading end is already closed: writes fail with EPIPE
  full,         // /dev/full: writes fail with ENOSPC
  terminal,     // a pseudo-terminal in raw mode: the text is collected
};

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the child was ended by a signal or never ran
  std::string out;
  std::string err;
};

struct ProcessCommand {
  std::string program;            // the file that is started
  std::vector<std::string> argv;  // its arguments, argv[0] first
  // The child's environment; without one it has this process's.
  std::optional<std::vector<std::string>> environment;
  Sink out = Sink::pipe;
  Sink err = Sink::pipe;
};

// Runs the command to its end. The child starts with the default action for SIGPIPE,
// whatever this process has. A command that cannot be started fails the current test.
ProcessResult run_process(const ProcessCommand& command);

// `command` run by /bin/sh, with both streams collected.
ProcessResult run_shell(const std::string& command);

// Whether a pseudo-terminal can be had here (Sink::terminal).
bool can_open_terminal();

}  // namespace kelvane::testing_support
