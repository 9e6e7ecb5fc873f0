// Processes as a hint names them.
#pragma once

#include <string>

namespace kelvane {

// A process, as a hint names it: "process 123 (qemu-system-aar)".
struct ProcessName {
  int pid = 0;
  std::string name;  // its /proc/PID/comm; empty when that cannot be read

  [[nodiscard]] std::string text() const;
};

// The name of the process `pid` (/proc/PID/comm), or an empty text.
[[nodiscard]] std::string process_name(int pid);

}  // namespace kelvane
