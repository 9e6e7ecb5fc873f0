#include "base/exit.h"

#include <cstdlib>

namespace kelvane {

void end_process(ExitStatus status) {
  const int code = static_cast<int>(status);
  if (status == ExitStatus::fatal) {
    // After a fatal stop nothing more runs: what failed may be what an exit handler needs
    // (a sanitizer build's leak check reads /proc and cannot work under a tracer).
    std::_Exit(code);
  }
  std::exit(code);
}

}  // namespace kelvane
