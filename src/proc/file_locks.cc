#include "proc/file_locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "base/file_io.h"

namespace kelvane {

namespace {

// The lines of `text` that hold `key`.
template <typename Visit>
void lines_with(std::string_view text, const std::string& key, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (const std::size_t at = line.find(key); at != std::string_view::npos) {
      if (visit(line, at)) {
        return;
      }
    }
  }
}

// The process of an OFD lock: the one whose open file descriptions list it in their fdinfo
// ("lock:\t1: OFDLCK ADVISORY READ -1 fe:00:1234 100 101"), `except` left out.
std::optional<int> fdinfo_holder(const std::string& key, int except = 0) {
  DIR* const processes = ::opendir("/proc");
  if (processes == nullptr) {
    return std::nullopt;
  }
  std::optional<int> holder;
  while (const dirent* process = ::readdir(processes)) {
    const std::string_view pid = process->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos ||
        pid == std::to_string(except)) {
      continue;
    }
    const std::string folder = "/proc/" + std::string(pid) + "/fdinfo";
    DIR* const descriptors = ::opendir(folder.c_str());
    if (descriptors == nullptr) {
      continue;
    }
    while (const dirent* descriptor = ::readdir(descriptors)) {
      if (descriptor->d_name[0] == '.') {
        continue;
      }
      const Result<std::string> info = read_to_end(folder + "/" + descriptor->d_name);
      bool found = false;
      if (info) {
        lines_with(*info, key, [&found](std::string_view line, std::size_t) {
          found = line.starts_with("lock:");
          return found;
        });
      }
      if (found) {
        holder = std::stoi(std::string(pid));
        break;
      }
    }
    ::closedir(descriptors);
    if (holder) {
      break;
    }
  }
  ::closedir(processes);
  return holder;
}

}  // namespace

std::string lock_key(const struct stat& status) {
  char key[64];
  std::snprintf(key, sizeof key, " %02x:%02x:%llu ", ::major(status.st_dev), ::minor(status.st_dev),
                static_cast<unsigned long long>(status.st_ino));
  return key;
}

std::optional<ProcessName> lock_holder(const struct stat& status, const std::string& kind) {
  const Result<std::string> locks = read_to_end("/proc/locks");
  if (!locks) {
    return std::nullopt;
  }
  // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"; lines with "->" are processes waiting.
  std::optional<ProcessName> holder;
  lines_with(*locks, lock_key(status), [&](std::string_view line, std::size_t at) {
    if (line.find("->") != std::string_view::npos || line.find(kind) == std::string_view::npos) {
      return false;
    }
    const std::size_t pid_end = line.rfind(' ', at);
    const std::size_t pid_start = line.rfind(' ', pid_end - 1) + 1;
    const std::string pid(line.substr(pid_start, at - pid_start));
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
      return false;  // -1: an OFD lock, which /proc/locks does not name a process for
    }
    holder = ProcessName{std::stoi(pid), process_name(std::stoi(pid))};
    return true;
  });
  return holder;
}

std::optional<OwnFlock> own_flock(const struct stat& status, int except) {
  DIR* const descriptors = ::opendir("/proc/self/fdinfo");
  if (descriptors == nullptr) {
    return std::nullopt;
  }
  const std::string key = lock_key(status);
  const std::string skip = std::to_string(except);
  std::optional<OwnFlock> own;
  while (const dirent* descriptor = ::readdir(descriptors)) {
    const std::string_view name = descriptor->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos ||
        name == skip) {
      continue;
    }
    const Result<std::string> info = read_to_end("/proc/self/fdinfo/" + std::string(name));
    if (!info) {
      continue;
    }
    // "lock:\t1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"
    lines_with(*info, key, [&](std::string_view line, std::size_t) {
      if (line.starts_with("lock:") && line.find(" FLOCK ") != std::string_view::npos) {
        own =
            OwnFlock{std::stoi(std::string(name)), line.find(" WRITE ") != std::string_view::npos};
      }
      return own.has_value();
    });
    if (own) {
      break;
    }
  }
  ::closedir(descriptors);
  return own;
}

std::optional<ProcessName> flock_holder(const struct stat& status) {
  const std::optional<ProcessName> named = lock_holder(status, "FLOCK");
  const int self = ::getpid();
  if (!named || named->pid != self) {
    return named;
  }
  if (const std::optional<int> pid = fdinfo_holder(lock_key(status), self)) {
    return ProcessName{*pid, process_name(*pid)};
  }
  return std::nullopt;
}

std::optional<ProcessName> conflicting_lock(BorrowedFd file) {
  struct flock wanted {};
  wanted.l_type = F_WRLCK;
  wanted.l_whence = SEEK_SET;  // l_start and l_len 0: the whole file
  struct stat status {};
  if (::fcntl(file.get(), F_OFD_GETLK, &wanted) != 0 || wanted.l_type == F_UNLCK ||
      ::fstat(file.get(), &status) != 0) {
    return std::nullopt;
  }
  if (wanted.l_pid > 0) {
    return ProcessName{wanted.l_pid, process_name(wanted.l_pid)};
  }
  if (const std::optional<int> pid = fdinfo_holder(lock_key(status))) {
    return ProcessName{*pid, process_name(*pid)};
  }
  return ProcessName{};
}

}  // namespace kelvane
