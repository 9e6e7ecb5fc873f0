#include "proc/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "base/decimal.h"
#include "base/file_io.h"
#include "base/folder.h"
#include "base/lines.h"
#include "base/unique_fd.h"
#include "proc/file_locks.h"

namespace kelvane {

namespace {

// Errors that leave a process or a descriptor out of the look: ENOENT and ESRCH, it ended or
// was closed while it was looked at; EACCES and EPERM, a policy hides the process from this
// one even as root (an LSM, a sandbox's own supervisor), as another pid namespace hides its
// processes altogether. A writer hidden so is not seen; the exclusive claim and the locks,
// which the kernel tells across namespaces, are asked before the look.
bool passed_over(int error) {
  return error == ENOENT || error == ESRCH || error == EACCES || error == EPERM;
}

// The next entry of `folder` that is not "." or "..", or nullptr at the end; `error` is set
// when reading it failed.
const dirent* next_entry(DIR* folder, int& error) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      error = errno;
      return nullptr;
    }
    if (entry->d_name[0] != '.') {
      return entry;
    }
  }
}

// The name of the process `pid` as PROC/PID/comm gives it, or an empty text.
std::string name_in(const std::string& proc, int pid) {
  std::string name = read_to_end(proc + "/" + std::to_string(pid) + "/comm").value_or("");
  if (name.ends_with('\n')) {
    name.pop_back();
  }
  return name;
}

using Look = std::expected<std::optional<ProcessName>, UnreadableProcess>;

// /proc itself could not be read.
Look proc_unreadable(const std::string& proc, int error) {
  UnreadableProcess unread;
  unread.path = proc;
  unread.error = error;
  return std::unexpected(std::move(unread));
}

// What a line of a PROC/PID/maps text says of `file`.
enum class Mapping {
  other,    // no shared writable mapping of it
  written,  // "7f2c1000-7f2c9000 rw-s 00000000 fe:01 1577   /srv/pi.img": shared and writable
  layered,  // shared and writable, of the file's inode number on another device: a file of an
            // overlay, whose mapping names the layer's file (as kernels before 6.9 show it),
            // which the map_files link of its range (the first word) leads back from
};

Mapping mapping_of(std::string_view line, const FileIdentity& file) {
  const std::optional<std::array<std::string_view, 5>> words = first_words<5>(line);
  if (!words) {
    return Mapping::other;
  }
  const std::array<std::string_view, 5>& fields = *words;
  const std::string_view perms = fields[1];
  const std::string_view device = fields[3];
  const std::size_t colon = device.find(':');
  if (perms.size() != 4 || perms[1] != 'w' || perms[3] != 's' || colon == std::string_view::npos) {
    return Mapping::other;
  }
  const std::optional<unsigned> major = parse_hex<unsigned>(device.substr(0, colon));
  const std::optional<unsigned> minor = parse_hex<unsigned>(device.substr(colon + 1));
  const std::optional<std::uint64_t> inode = parse_decimal<std::uint64_t>(fields[4]);
  if (!major || !minor || !inode || *inode != file.inode) {
    return Mapping::other;
  }
  return ::makedev(*major, *minor) == file.device ? Mapping::written : Mapping::layered;
}

// The entry PROC_PATH/PATH of the process `pid` could not be read.
Look unreadable_in(const std::string& proc_path, int pid, const std::string& path, int error) {
  return std::unexpected(
      UnreadableProcess{{pid, name_in(proc_path, pid)}, proc_path + "/" + path, error});
}

// Whether the process `pid` maps `file` shared and writable.
Look mapper_of(BorrowedFd proc, const std::string& proc_path, int pid, const FileIdentity& file) {
  const std::string own = std::to_string(pid);
  const auto unreadable = [&](const std::string& path, int error) {
    return unreadable_in(proc_path, pid, path, error);
  };
  const std::string maps = own + "/maps";
  const Result<std::string> text = read_to_end(proc_path + "/" + maps);
  if (!text) {
    return passed_over(text.error().os_code) ? Look{} : unreadable(maps, text.error().os_code);
  }
  for (const std::string_view line : lines_of(*text)) {
    const Mapping mapping = mapping_of(line, file);
    if (mapping == Mapping::other) {
      continue;
    }
    if (mapping == Mapping::layered) {
      const std::string link = own + "/map_files/" + std::string(line.substr(0, line.find(' ')));
      struct statx status {};
      if (::statx(proc.get(), link.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &status) !=
          0) {
        if (errno == ENOENT || errno == ESRCH) {
          continue;  // unmapped, or the process ended, meanwhile
        }
        return unreadable(link, errno);
      }
      if (!WriteTarget{0, file}.matches(status)) {
        continue;
      }
    }
    return ProcessName{pid, name_in(proc_path, pid)};
  }
  return Look{};
}

// Whether the process `pid` has what `target` names open for writing: a descriptor, or for a
// file also a shared writable mapping, which outlives the descriptor it was made through.
Look look_at(BorrowedFd proc, const std::string& proc_path, int pid, const WriteTarget& target) {
  const std::string own = std::to_string(pid);
  const auto unreadable = [&](const std::string& path, int error) {
    return unreadable_in(proc_path, pid, path, error);
  };
  if (target.mappings_only) {
    return target.file ? mapper_of(proc, proc_path, pid, *target.file) : Look{};
  }
  const Folder descriptors = open_folder(proc, own + "/fd");
  if (!descriptors) {
    return passed_over(errno) ? Look{} : unreadable(own + "/fd", errno);
  }
  int error = 0;
  while (const dirent* descriptor = next_entry(descriptors.get(), error)) {
    const std::string fd = own + "/fd/" + descriptor->d_name;
    // The link leads to the open file itself, whatever its name; AT_STATX_DONT_SYNC takes the
    // attributes a FUSE or network file system has cached rather than asking its storage.
    struct statx status {};
    if (::statx(::dirfd(descriptors.get()), descriptor->d_name, AT_STATX_DONT_SYNC,
                STATX_TYPE | STATX_INO, &status) != 0) {
      if (passed_over(errno)) {
        continue;
      }
      return unreadable(fd, errno);
    }
    if (!target.matches(status)) {
      continue;
    }
    const std::string info = own + "/fdinfo/" + descriptor->d_name;
    const Result<std::string> text = read_to_end(proc_path + "/" + info);
    if (!text) {
      if (passed_over(text.error().os_code)) {
        continue;
      }
      return unreadable(info, text.error().os_code);
    }
    const std::optional<int> mode = access_mode(*text);
    if (!mode) {
      return unreadable(info, ENODATA);
    }
    // A kelvane run's descriptor of the image, marked: its loop devices write, which the look
    // at the devices decides on.
    if (*mode != O_RDONLY && !(target.file && carries_mounted_mark(*text))) {
      return ProcessName{pid, name_in(proc_path, pid)};
    }
  }
  if (error != 0 && !passed_over(error)) {
    return unreadable(own + "/fd", error);
  }
  return target.file ? mapper_of(proc, proc_path, pid, *target.file) : Look{};
}

}  // namespace

bool WriteTarget::matches(const struct statx& status) const {
  if (file) {
    return S_ISREG(status.stx_mode) &&
           ::makedev(status.stx_dev_major, status.stx_dev_minor) == file->device &&
           status.stx_ino == file->inode;
  }
  return S_ISBLK(status.stx_mode) &&
         ::makedev(status.stx_rdev_major, status.stx_rdev_minor) == device;
}

std::expected<std::vector<int>, int> listed_pids(BorrowedFd proc) {
  const Folder processes = open_folder(proc, ".");
  if (!processes) {
    return std::unexpected(errno);
  }
  std::vector<int> pids;
  int error = 0;
  while (const dirent* entry = next_entry(processes.get(), error)) {
    if (const std::optional<int> pid = parse_decimal<int>(entry->d_name); pid && *pid > 0) {
      pids.push_back(*pid);
    }
  }
  if (error != 0) {
    return std::unexpected(error);
  }
  return pids;
}

std::expected<std::vector<int>, int> listed_pids(const std::string& proc) {
  const Result<UniqueFd> folder = open_file(proc, O_RDONLY | O_DIRECTORY);
  if (!folder) {
    return std::unexpected(folder.error().os_code);
  }
  return listed_pids(*folder);
}

std::string process_name(int pid) { return name_in("/proc", pid); }

std::optional<int> access_mode(std::string_view fdinfo) {
  const std::optional<std::string_view> text = value_of(fdinfo, "flags:");
  const std::optional<unsigned long> flags =
      text ? parse_digits<unsigned long>(*text, 8) : std::nullopt;
  if (!flags) {
    return std::nullopt;
  }
  return static_cast<int>(*flags & O_ACCMODE);
}

Look writer_of(std::uint64_t number, const std::string& proc) {
  return writer_of(WriteTarget{number, std::nullopt}, proc);
}

Look writer_of(const WriteTarget& target, const std::string& proc) {
  const Result<UniqueFd> root = open_file(proc, O_RDONLY | O_DIRECTORY);
  if (!root) {
    return proc_unreadable(proc, root.error().os_code);
  }
  const std::expected<std::vector<int>, int> pids = listed_pids(*root);
  if (!pids) {
    return proc_unreadable(proc, pids.error());
  }
  const int self = ::getpid();
  for (const int pid : *pids) {
    if (pid == self) {
      continue;  // this run's own descriptors are on its own devices
    }
    Look found = look_at(*root, proc, pid, target);
    if (!found || *found) {
      return found;
    }
  }
  return Look{};
}

}  // namespace kelvane
