#include "proc/file_locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "base/decimal.h"
#include "base/file_io.h"
#include "base/folder.h"
#include "base/lines.h"
#include "proc/processes.h"

namespace kelvane {

namespace {

// Whether `lock` is on the file of `status`.
bool on_file(const LockLine& lock, const struct stat& status) {
  return lock.device == static_cast<std::uint64_t>(status.st_dev) &&
         lock.inode == static_cast<std::uint64_t>(status.st_ino);
}

// The lock of a line of fdinfo ("lock:\t1: OFDLCK ADVISORY READ -1 fe:00:1234 100 101");
// nothing for its other lines.
std::optional<LockLine> fdinfo_lock(std::string_view line) {
  constexpr std::string_view kLock = "lock:";
  if (!line.starts_with(kLock)) {
    return std::nullopt;
  }
  return parse_lock_line(line.substr(kLock.size()));
}

// The descriptor listed in `folder` (a process's fdinfo) that holds a lock on the file of
// `status` which `wanted` takes (it sees the lock only during the call: its texts are views
// into the fdinfo read); `except` left out.
template <typename Wanted>
std::optional<int> lock_in_fdinfo(const std::string& folder, const struct stat& status, int except,
                                  Wanted wanted) {
  const Folder descriptors = open_folder(folder);
  if (!descriptors) {
    return std::nullopt;
  }
  while (const dirent* descriptor = ::readdir(descriptors.get())) {
    const std::optional<int> fd = parse_decimal<int>(descriptor->d_name);
    if (!fd || *fd == except) {
      continue;
    }
    const Result<std::string> info = read_to_end(folder + "/" + descriptor->d_name);
    if (!info) {
      continue;
    }
    for (const std::string_view line : lines_of(*info)) {
      const std::optional<LockLine> lock = fdinfo_lock(line);
      if (lock && on_file(*lock, status) && wanted(*lock)) {
        return fd;
      }
    }
  }
  return std::nullopt;
}

// The process of an OFD lock: the one whose open file descriptions list it in their fdinfo, of
// those `wanted` takes; `except` left out.
template <typename Wanted>
std::optional<int> fdinfo_holder(const struct stat& status, int except, Wanted wanted) {
  const std::expected<std::vector<int>, int> pids = listed_pids();
  if (!pids) {
    return std::nullopt;
  }
  for (const int pid : *pids) {
    if (pid != except &&
        lock_in_fdinfo("/proc/" + std::to_string(pid) + "/fdinfo", status, -1, wanted)) {
      return pid;
    }
  }
  return std::nullopt;
}

bool any_lock(const LockLine&) { return true; }

}  // namespace

bool is_mounted_mark(const LockLine& lock) {
  constexpr auto kMark = static_cast<std::uint64_t>(kMountedMarkByte);
  return lock.kind == "OFDLCK" && lock.access == "READ" && lock.start == kMark && lock.end == kMark;
}

bool carries_mounted_mark(std::string_view fdinfo) {
  constexpr std::string_view kLock = "lock:";
  for (const std::string_view line : lines_of(fdinfo)) {
    if (line.starts_with(kLock)) {
      const std::optional<LockLine> lock = parse_lock_line(line.substr(kLock.size()));
      if (lock && is_mounted_mark(*lock)) {
        return true;
      }
    }
  }
  return false;
}

std::optional<LockLine> parse_lock_line(std::string_view line) {
  // At most: the id, "->", the kind, two words of a lease's state, the access and the four
  // fields of the process, the file and the range; room for a word more.
  std::array<std::string_view, 12> words;
  std::size_t count = 0;
  for (const std::string_view word : words_of(line)) {
    if (count == words.size()) {
      return std::nullopt;
    }
    words[count++] = word;
  }
  std::size_t at = 0;
  // "1:", the lock's number in the list.
  if (count == 0 || !words[0].ends_with(':') ||
      !parse_decimal<std::uint64_t>(words[0].substr(0, words[0].size() - 1))) {
    return std::nullopt;
  }
  ++at;
  LockLine lock;
  lock.waiting = at < count && words[at] == "->";
  at += lock.waiting ? 1 : 0;
  // The kind, then what comes last: the access, the process, the file and the range.
  if (count < at + 1 + 5) {
    return std::nullopt;
  }
  lock.kind = words[at];
  lock.access = words[count - 5];
  const std::optional<int> pid = parse_decimal<int>(words[count - 4]);
  const std::string_view file = words[count - 3];
  const std::optional<std::uint64_t> start = parse_decimal<std::uint64_t>(words[count - 2]);
  const std::string_view end = words[count - 1];
  // MAJOR:MINOR:INODE
  const std::size_t first = file.find(':');
  const std::size_t second = first == std::string_view::npos ? first : file.find(':', first + 1);
  if (!pid || !start || second == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<unsigned> major = parse_hex<unsigned>(file.substr(0, first));
  const std::optional<unsigned> minor =
      parse_hex<unsigned>(file.substr(first + 1, second - first - 1));
  const std::optional<std::uint64_t> inode = parse_decimal<std::uint64_t>(file.substr(second + 1));
  if (!major || !minor || !inode) {
    return std::nullopt;
  }
  if (end != "EOF") {
    lock.end = parse_decimal<std::uint64_t>(end);
    if (!lock.end) {
      return std::nullopt;
    }
  }
  lock.pid = *pid;
  lock.device = ::makedev(*major, *minor);
  lock.inode = *inode;
  lock.start = *start;
  return lock;
}

std::optional<ProcessName> lock_holder(const struct stat& status, const std::string& kind) {
  const Result<std::string> locks = read_to_end("/proc/locks");
  if (!locks) {
    return std::nullopt;
  }
  for (const std::string_view line : lines_of(*locks)) {
    const std::optional<LockLine> lock = parse_lock_line(line);
    // Waiting processes hold nothing; an OFD lock (pid -1) names no process.
    if (lock && !lock->waiting && lock->kind == kind && lock->pid >= 0 && on_file(*lock, status)) {
      return ProcessName{lock->pid, process_name(lock->pid)};
    }
  }
  return std::nullopt;
}

std::optional<OwnFlock> own_flock(const struct stat& status, int except) {
  // "lock:\t1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"
  bool exclusive = false;
  const std::optional<int> fd =
      lock_in_fdinfo("/proc/self/fdinfo", status, except, [&](const LockLine& lock) {
        exclusive = lock.access == "WRITE";
        return lock.kind == "FLOCK";
      });
  if (!fd) {
    return std::nullopt;
  }
  return OwnFlock{*fd, exclusive};
}

std::optional<ProcessName> flock_holder(const struct stat& status) {
  const std::optional<ProcessName> named = lock_holder(status, "FLOCK");
  const int self = ::getpid();
  if (!named || named->pid != self) {
    return named;
  }
  if (const std::optional<int> pid = fdinfo_holder(status, self, any_lock)) {
    return ProcessName{*pid, process_name(*pid)};
  }
  return std::nullopt;
}

std::optional<ProcessName> exclusive_flock(const struct stat& status) {
  const Result<std::string> locks = read_to_end("/proc/locks");
  if (!locks) {
    return ProcessName{};
  }
  for (const std::string_view line : lines_of(*locks)) {
    const std::optional<LockLine> lock = parse_lock_line(line);
    if (!lock || lock->waiting || lock->kind != "FLOCK" || lock->access != "WRITE" ||
        !on_file(*lock, status)) {
      continue;
    }
    // Held through a descriptor this process has too: `flock IMAGE kelvane ...` passes its own.
    if (own_flock(status, -1)) {
      return std::nullopt;
    }
    return ProcessName{lock->pid, process_name(lock->pid)};
  }
  return std::nullopt;
}

namespace {

// The first lock that a write lock on bytes [start, start + length) of `file` would conflict
// with (length 0: to the end), as F_OFD_GETLK tells it; nothing when there is none.
std::optional<struct flock> conflict_on(BorrowedFd file, off_t start, off_t length) {
  struct flock wanted {};
  wanted.l_type = F_WRLCK;
  wanted.l_whence = SEEK_SET;
  wanted.l_start = start;
  wanted.l_len = length;
  if (::fcntl(file.get(), F_OFD_GETLK, &wanted) != 0 || wanted.l_type == F_UNLCK) {
    return std::nullopt;
  }
  return wanted;
}

}  // namespace

std::optional<ProcessName> conflicting_lock(BorrowedFd file) {
  // The mark's byte alone is left out: a mounted kelvane run holds it, and a virtual machine that
  // holds it holds the bytes of the permissions it uses too.
  std::optional<struct flock> found = conflict_on(file, 0, kMountedMarkByte);
  if (!found) {
    found = conflict_on(file, kMountedMarkByte + 1, 0);
  }
  struct stat status {};
  if (!found || ::fstat(file.get(), &status) != 0) {
    return std::nullopt;
  }
  const struct flock& wanted = *found;
  if (wanted.l_pid > 0) {
    return ProcessName{wanted.l_pid, process_name(wanted.l_pid)};
  }
  if (const std::optional<int> pid =
          fdinfo_holder(status, 0, [](const LockLine& lock) { return !is_mounted_mark(lock); })) {
    return ProcessName{*pid, process_name(*pid)};
  }
  return ProcessName{};
}

std::optional<ProcessName> ofd_lock_holder(const struct stat& status, std::uint64_t byte) {
  const std::optional<int> pid = fdinfo_holder(status, 0, [byte](const LockLine& lock) {
    return lock.kind == "OFDLCK" && lock.access == "WRITE" && lock.start <= byte &&
           (!lock.end || *lock.end >= byte);
  });
  if (!pid) {
    return std::nullopt;
  }
  return ProcessName{*pid, process_name(*pid)};
}

}  // namespace kelvane
