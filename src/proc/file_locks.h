// Locks on files, as /proc/locks and a process's /proc/PID/fdinfo tell them: who holds one.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "proc/processes.h"

namespace kelvane {

// One lock, as a line of /proc/locks tells it, and a line of a process's fdinfo after its
// "lock:\t":
//   "1: FLOCK  ADVISORY  WRITE 1234 08:02:1577 0 EOF"
//   "1: -> FLOCK  ADVISORY  WRITE 1301 08:02:1577 0 EOF"  a process waiting for the one above
//   "2: POSIX  ADVISORY  READ 4321 fe:00:1234 100 101"
//   "3: OFDLCK ADVISORY  READ -1 fe:00:1234 0 EOF"         an OFD lock: no process named
// that is ID: [->] KIND WORDS... ACCESS PID MAJOR:MINOR:INODE START END, the major and minor in
// hexadecimal; the words between the kind and the access differ by kind (a lease's state).
struct LockLine {
  std::string_view kind;     // "FLOCK", "POSIX", "OFDLCK", "LEASE", "DELEG"
  bool waiting = false;      // not held: asked for, and blocked by the lock before it
  std::string_view access;   // "READ", "WRITE"; "UNLCK" for a lease that is being broken
  int pid = 0;               // the process that took it, in this pid namespace; -1 for none
  std::uint64_t device = 0;  // the file's st_dev
  std::uint64_t inode = 0;
  std::uint64_t start = 0;           // the first byte locked
  std::optional<std::uint64_t> end;  // the last byte locked; nothing: to the end ("EOF")
};

// The lock that `line` (without its line feed) tells; nothing when it lacks a field or a field
// is not what its place holds ("<none>:0" for a file without an inode).
[[nodiscard]] std::optional<LockLine> parse_lock_line(std::string_view line);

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

// The byte of an image that a mounted kelvane run holds an OFD read lock on, through the
// descriptor its loop devices keep: to QEMU's image locking (byte 100 + i while it uses
// permission i, 200 + i while it shares it with no one; write is 1) the image is written by one
// who lets no other writer in, so a virtual machine started on it later refuses to run.
inline constexpr off_t kMountedMarkByte = 201;

// Whether `lock` is a mounted kelvane run's mark, which no virtual machine holds alone.
[[nodiscard]] bool is_mounted_mark(const LockLine& lock);

// Whether the descriptor whose PROC/PID/fdinfo text is `fdinfo` holds the mark: it is a kelvane
// run's backing descriptor, through which only its loop devices write.
[[nodiscard]] bool carries_mounted_mark(std::string_view fdinfo);

// A process that holds an exclusive flock on the file of `status` (as crosvm and libkrun lock
// the raw images they run), unless this process holds it too through a descriptor of its own;
// a holder of pid 0 when /proc/locks cannot be read.
[[nodiscard]] std::optional<ProcessName> exclusive_flock(const struct stat& status);

// The process that holds an open-file-description write lock on byte `byte` of the file of
// `status`, as its fdinfo shows (/proc/locks names no process for such a lock); nothing when no
// one does or it cannot be told.
[[nodiscard]] std::optional<ProcessName> ofd_lock_holder(const struct stat& status,
                                                         std::uint64_t byte);

// Whether a process holds a lock on the open file `file` that a writer would conflict with: an
// open-file-description lock (as QEMU takes on the disk images it runs) or a POSIX lock. The
// process that holds it, when /proc tells (for an OFD lock, the fdinfo of the process that
// holds the file open); a holder of pid 0 when it cannot be named. Nothing when there is none.
[[nodiscard]] std::optional<ProcessName> conflicting_lock(BorrowedFd file);

}  // namespace kelvane
