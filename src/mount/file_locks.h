// Locks on files, as /proc/locks and a process's /proc/PID/fdinfo tell them: who holds one.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "mount/processes.h"

namespace kelvane {

// The file in a line of /proc/locks or of a process's fdinfo: " MAJOR:MINOR:INODE ", the first
// two in hexadecimal, for the file of `status`.
[[nodiscard]] std::string lock_key(const struct stat& status);

// The process that holds the first lock of /proc/locks of `kind` ("FLOCK", "POSIX", "OFDLCK")
// on the file of `status`, for those that /proc/locks names; waiting processes do not count.
[[nodiscard]] std::optional<ProcessName> lock_holder(const struct stat& status,
                                                     const std::string& kind);

// Whether a process holds a lock on the open file `file` that a writer would conflict with: an
// open-file-description lock (as QEMU takes on the disk images it runs) or a POSIX lock. The
// process that holds it, when /proc tells (for an OFD lock, the fdinfo of the process that
// holds the file open); a holder of pid 0 when it cannot be named. Nothing when there is none.
[[nodiscard]] std::optional<ProcessName> conflicting_lock(BorrowedFd file);

}  // namespace kelvane
