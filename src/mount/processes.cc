/*
 * Words a process number and its comm name as text, dropping comm's final newline so it cannot
 * split the parentheses.
 */
#include "mount/processes.h"

#include "base/file_io.h"

namespace kelvane {

std::string ProcessName::text() const {
  return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
}

std::string process_name(int pid) {
  std::string name = read_to_end("/proc/" + std::to_string(pid) + "/comm").value_or("");
  if (name.ends_with('\n')) {
    name.pop_back();
  }
  return name;
}

}  // namespace kelvane
