// Locks on files, as /proc/locks and a process's /proc/PID/fdinfo tell them: who holds one.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "proc/processes.h"

namespace kelvane {

// The file in a line of /proc/locks or of a process's fdinfo: " MAJOR:MINOR:INODE ", the first
// two in hexadecimal, for the file of `status`.
[[nodiscard]] std::string lock_key(const struct stat& status);

// The process that holds the first lock of /proc/locks of `kind` ("FLOCK", "POSIX", "OFDLCK")
// on the file of `status`, for those that /proc/locks names; waiting processes do not count.
[[nodiscard]] std::optional<ProcessName> lock_holder(const struct stat& status,
                                                     const std::string& kind);

// A flock on the file of `status` held through an open file description that this process has a
// descriptor of besides `except`: one it inherited, as `flock FILE COMMAND` passes its own on.
// Such a lock is this process's as much as anyone's: it never has to wait for it.
struct OwnFlock {
  int descriptor = -1;
  bool exclusive = false;  // LOCK_EX; else LOCK_SH
};
[[nodiscard]] std::optional<OwnFlock> own_flock(const struct stat& status, int except);

// The process that holds the flock on the file of `status`, as /proc/locks names it: the one
// that took it. When that is this very process, which took it before an exec and has not kept
// the descriptor, the lock lives on in another process that inherited it: the first one whose
// fdinfo shows it. Nothing when no one holds it or it cannot be told.
[[nodiscard]] std::optional<ProcessName> flock_holder(const struct stat& status);

// Whether a process holds a lock on the open file `file` that a writer would conflict with: an
// open-file-description lock (as QEMU takes on the disk images it runs) or a POSIX lock. The
// process that holds it, when /proc tells (for an OFD lock, the fdinfo of the process that
// holds the file open); a holder of pid 0 when it cannot be named. Nothing when there is none.
[[nodiscard]] std::optional<ProcessName> conflicting_lock(BorrowedFd file);

}  // namespace kelvane
