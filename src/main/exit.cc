#include "main/exit.h"

#include <cstdlib>

namespace kelvane {

void end_process(ExitStatus status) {
  const int code = static_cast<int>(status);
  if (status == ExitStatus::fatal) {
    // As after fatal_stop(): nothing more runs, not even the exit handlers.
    std::_Exit(code);
  }
  std::exit(code);
}

}  // namespace kelvane
