#include "loop/loop_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

#include "base/file_io.h"
#include "proc/file_locks.h"

namespace kelvane {

namespace {

// Kernels before 5.8 refuse a new offset with EAGAIN while the device's page cache still holds
// pages, which udev's probe of the device just bound reads in; util-linux and systemd pause and
// try again. The probe reads a few blocks and is done within milliseconds: 20 ms apart and up to
// 64 tries (systemd's count), which bounds the time the two-step binding holds every signal off
// to 1.3 s.
constexpr int kStatusAttempts = 64;
constexpr std::chrono::milliseconds kStatusPause{20};

// The byte of /dev/loop-control that runs on `file` lock: the file's identity mixed (the
// finaliser of splitmix64) into 62 bits, within the offsets a lock can name.
std::uint64_t byte_of(const FileIdentity& file) {
  std::uint64_t mixed = file.device * 0x9e3779b97f4a7c15ULL ^ file.inode;
  mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ULL;
  mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebULL;
  mixed ^= mixed >> 31;
  return mixed >> 2;
}

}  // namespace

Result<LoopAllocator> LoopAllocator::open() {
  Result<UniqueFd> control = open_file("/dev/loop-control", O_RDWR | O_NOCTTY);
  if (!control) {
    return std::unexpected(control.error());
  }
  return LoopAllocator(std::move(*control));
}

std::expected<LoopNode, FreeDeviceRefused> LoopAllocator::take_free_device() const {
  using Stage = FreeDeviceRefused::Stage;
  const int number = ::ioctl(fd_.get(), LOOP_CTL_GET_FREE);
  if (number < 0) {
    return std::unexpected(FreeDeviceRefused{Stage::ask, {}, errno});
  }
  // One attempt: no waiting for the node to appear and no creating it.
  BlockDevice offered{loop_name_of(static_cast<std::uint64_t>(number)), 0};
  Result<UniqueFd> device = open_file(offered.node(), O_RDWR | O_NOCTTY);
  if (!device) {
    return std::unexpected(
        FreeDeviceRefused{Stage::open, std::move(offered), device.error().os_code});
  }
  return LoopNode(std::move(*device));
}

RunScope RunScope::of(const struct stat& status) {
  if (S_ISREG(status.st_mode)) {
    return {FileIdentity::of(status)};
  }
  return {};
}

bool LoopAllocator::take_flock(bool exclusive, bool& looked_at_own) const {
  if (::flock(fd_.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
    return true;
  }
  if (errno != EWOULDBLOCK || looked_at_own) {
    return false;
  }
  // Held through a descriptor of this very process (inherited across exec): exclusive, it keeps
  // every other run off already; shared where this one needs it exclusive, it keeps this one off
  // for good.
  looked_at_own = true;
  struct stat control {};
  if (::fstat(fd_.get(), &control) == 0) {
    if (const std::optional<OwnFlock> own = own_flock(control, fd_.get())) {
      if (own->exclusive || !exclusive) {
        return true;
      }
      errno = EDEADLK;
      return false;
    }
  }
  errno = EWOULDBLOCK;
  return false;
}

std::expected<void, LockRefused> LoopAllocator::lock(
    const RunScope& scope, std::chrono::milliseconds notice_after,
    std::chrono::milliseconds give_up_after,
    const std::function<void(const std::optional<ProcessName>& holder)>& waiting) const {
  constexpr std::chrono::milliseconds kPause{5};
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  bool looked_at_own = false;
  bool flocked = false;
  // What is waited for: the flock, then, for a file, its byte.
  std::optional<std::uint64_t> byte;
  for (;;) {
    if (!flocked) {
      flocked = take_flock(!scope.file, looked_at_own);
      if (!flocked && errno != EWOULDBLOCK && errno != EINTR) {
        return std::unexpected(LockRefused{errno, std::nullopt});
      }
    }
    if (flocked) {
      if (!scope.file) {
        return {};
      }
      byte = byte_of(*scope.file);
      struct flock wanted {};
      wanted.l_type = F_WRLCK;
      wanted.l_whence = SEEK_SET;
      wanted.l_start = static_cast<off_t>(*byte);
      wanted.l_len = 1;
      if (::fcntl(fd_.get(), F_OFD_SETLK, &wanted) == 0) {
        return {};
      }
      if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
        const int error = errno;
        (void)::flock(fd_.get(), LOCK_UN);
        return std::unexpected(LockRefused{error, std::nullopt});
      }
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= give_up_after) {
      const std::optional<ProcessName> holding = holder(byte);
      unlock();
      return std::unexpected(LockRefused{ETIMEDOUT, holding});
    }
    if (!told && waited >= notice_after) {
      told = true;
      waiting(holder(byte));
    }
    std::this_thread::sleep_for(kPause);
  }
}

std::optional<ProcessName> LoopAllocator::holder(std::optional<std::uint64_t> byte) const {
  struct stat control {};
  if (::fstat(fd_.get(), &control) != 0) {
    return std::nullopt;
  }
  return byte ? ofd_lock_holder(control, *byte) : flock_holder(control);
}

void LoopAllocator::unlock() const {
  struct flock all {};
  all.l_type = F_UNLCK;
  all.l_whence = SEEK_SET;  // l_start and l_len 0: every byte
  (void)::fcntl(fd_.get(), F_OFD_SETLK, &all);
  (void)::flock(fd_.get(), LOCK_UN);
}

LoopBinding LoopNode::new_binding() const { return LoopBinding(*this); }

std::optional<std::string> LoopNode::device_path() const {
  Result<std::string> path = link_target(fd_path(fd_));
  if (!path) {
    return std::nullopt;
  }
  return std::move(*path);
}

std::uint64_t LoopNode::number() const {
  struct stat status {};
  return ::fstat(fd_.get(), &status) == 0 ? static_cast<std::uint64_t>(status.st_rdev) : 0;
}

std::optional<std::uint64_t> LoopNode::sequence() const {
  std::uint64_t sequence = 0;
  if (::ioctl(fd_.get(), BLKGETDISKSEQ, &sequence) != 0 || sequence == 0) {
    return std::nullopt;
  }
  return sequence;
}

Status LoopNode::detach() const {
  if (::ioctl(fd_.get(), LOOP_CLR_FD, 0) < 0) {
    return std::unexpected(Error::os(errno));
  }
  return {};
}

bool LoopBinding::set_status(int device) const {
  for (int attempt = 1;; ++attempt) {
    if (::ioctl(device, LOOP_SET_STATUS64, &info_) == 0) {
      return true;
    }
    if (errno != EAGAIN || attempt == kStatusAttempts) {
      return false;
    }
    std::this_thread::sleep_for(kStatusPause);
  }
}

LoopBinding LoopBinding::set_autoclear(bool on) const {
  LoopBinding changed = *this;
  changed.info_.lo_flags &= ~static_cast<std::uint32_t>(LO_FLAGS_AUTOCLEAR);
  if (on) {
    changed.info_.lo_flags |= LO_FLAGS_AUTOCLEAR;
  }
  return changed;
}

LoopBinding LoopBinding::set_offset(std::uint64_t first_byte) const {
  LoopBinding changed = *this;
  changed.info_.lo_offset = first_byte;
  return changed;
}

LoopBinding LoopBinding::set_size_limit(std::uint64_t bytes) const {
  LoopBinding changed = *this;
  changed.info_.lo_sizelimit = bytes;
  return changed;
}

Status LoopBinding::attach(BorrowedFd backing) const {
  if (two_steps_) {
    return attach_in_two_steps(backing);
  }
  loop_config config{};
  config.fd = static_cast<std::uint32_t>(backing.get());
  config.block_size = 0;  // the backing file's own
  config.info = info_;
  if (::ioctl(node_->fd_.get(), LOOP_CONFIGURE, &config) == 0) {
    return {};
  }
  const int error = errno;
  if (error != EINVAL && error != ENOTTY) {
    return std::unexpected(Error::os(error));
  }
  // Before Linux 5.8 the request is unknown (and LOOP_SET_FD would fail the same way on
  // a device that is no loop device).
  return attach_in_two_steps(backing);
}

Status LoopBinding::attach_in_two_steps(BorrowedFd backing) const {
  const int device = node_->fd_.get();
  // Between the two requests the device is bound to the whole file without autoclear: a
  // signal that ends the process landing there would leave it bound for good, so every
  // signal waits until the status is in place or undone.
  sigset_t blocked;
  sigset_t previous;
  sigfillset(&blocked);  // every signal that can wait: only SIGKILL and SIGSTOP cannot
  (void)::sigprocmask(SIG_BLOCK, &blocked, &previous);
  Status result;
  if (::ioctl(device, LOOP_SET_FD, backing.get()) < 0) {
    result = std::unexpected(Error::os(errno));
  } else if (!set_status(device)) {
    result = std::unexpected(Error::os(errno));
    // A device bound without its offset would show the wrong bytes: unbind it. If
    // that fails too, the status error is still the one that matters.
    (void)node_->detach();
  }
  (void)::sigprocmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

}  // namespace kelvane
