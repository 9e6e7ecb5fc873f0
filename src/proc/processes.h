// Processes by pid and name, and what they have open.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_identity.h"
#include "base/unique_fd.h"

namespace kelvane {

// A process: its pid, and its name as /proc tells it (the hints write "process 123
// (qemu-system-aar)").
struct ProcessName {
  int pid = 0;
  std::string name;  // its /proc/PID/comm; empty when that cannot be read
};

// The processes that the /proc folder opened as `proc` lists, by pid, in the order listed (its
// other entries, self, sys, ..., left out: a pid is a positive decimal number); the errno when
// it cannot be read to its end.
[[nodiscard]] std::expected<std::vector<int>, int> listed_pids(BorrowedFd proc);
// The same for the /proc folder at `proc`, opened for it.
[[nodiscard]] std::expected<std::vector<int>, int> listed_pids(const std::string& proc = "/proc");

// The name of the process `pid` (/proc/PID/comm), or an empty text.
[[nodiscard]] std::string process_name(int pid);

// An entry of /proc that could not be read, so what a process has open is not known.
struct UnreadableProcess {
  ProcessName process;  // pid 0: /proc itself
  std::string path;     // /proc/123/fd/4
  int error = 0;
};

// The first process, this one left out, that has the block device `number` open for writing,
// as fuser finds it: a descriptor in PROC/PID/fd that leads to a block device of that number,
// whose PROC/PID/fdinfo says O_WRONLY or O_RDWR. Readers (udev's probe, a scan's asking child)
// do not count, nor do processes that end or descriptors closed while they are looked at, nor
// processes that a policy hides from this one (EACCES, EPERM: as those of another pid
// namespace, which /proc does not list). Any other entry that cannot be read leaves it untold.
// No link is followed into another file system's storage: a stopped FUSE daemon cannot hold
// the look.
[[nodiscard]] std::expected<std::optional<ProcessName>, UnreadableProcess> writer_of(
    std::uint64_t number, const std::string& proc = "/proc");

// What a writer is looked for on: the block device `device`, or when `file` is given the
// regular file of that identity, whatever its name (a hard link, a path through a bind mount).
struct WriteTarget {
  std::uint64_t device = 0;
  std::optional<FileIdentity> file;
  // For a file that nobody else has open, as a lease proved: only its shared writable mappings
  // are looked for, which a lease on a file of an overlay or of FUSE does not see.
  bool mappings_only = false;

  [[nodiscard]] bool matches(const struct statx& status) const;
};

// The same look for `target`; for a file a process that maps it shared and writable
// (PROC/PID/maps, "rw-s") writes it too, though it closed the descriptor it mapped it through.
[[nodiscard]] std::expected<std::optional<ProcessName>, UnreadableProcess> writer_of(
    const WriteTarget& target, const std::string& proc = "/proc");

// The access mode (O_RDONLY, O_WRONLY or O_RDWR) of a /proc/PID/fdinfo/N text, from its line
// "flags:\t02100002" (octal); nothing when it has no such line.
[[nodiscard]] std::optional<int> access_mode(std::string_view fdinfo);

}  // namespace kelvane
