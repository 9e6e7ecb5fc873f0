// Leases on files (fcntl F_SETLEASE): the kernel grants a read lease only on a file that nobody
// has open for writing, and a write lease only on one nobody else has open at all.
#pragma once

#include <csignal>

namespace kelvane {

// Breaking a lease sends its holder SIGIO, whose default action ends the process: a process that
// takes leases ignores it, once for the whole run, and asks a lease how it was broken with
// F_GETLEASE instead.
inline void ignore_lease_breaks() {
  static const bool ignored = [] {
    (void)std::signal(SIGIO, SIG_IGN);
    return true;
  }();
  (void)ignored;
}

}  // namespace kelvane
