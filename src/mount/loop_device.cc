#include "mount/loop_device.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

namespace kelvane {

Result<LoopAllocator> LoopAllocator::open() {
  Result<UniqueFd> control = open_file("/dev/loop-control", O_RDWR | O_NOCTTY);
  if (!control) {
    return std::unexpected(control.error());
  }
  return LoopAllocator(std::move(*control));
}

Result<LoopNode> LoopAllocator::take_free_device() const {
  const int number = ::ioctl(fd_.get(), LOOP_CTL_GET_FREE);
  if (number < 0) {
    return std::unexpected(Error::os(errno));
  }
  // One attempt: no waiting for the node to appear and no creating it.
  const std::string path = "/dev/loop" + std::to_string(number);
  Result<UniqueFd> device = open_file(path, O_RDWR | O_NOCTTY);
  if (!device) {
    return std::unexpected(Error::os(device.error().os_code, path));
  }
  return LoopNode(std::move(*device));
}

Status LoopAllocator::lock() const {
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return std::unexpected(Error::os(errno));
    }
  }
  return {};
}

void LoopAllocator::unlock() const { (void)::flock(fd_.get(), LOCK_UN); }

LoopBinding LoopNode::new_binding() const { return LoopBinding(*this); }

std::optional<std::string> LoopNode::device_path() const {
  const std::string link = "/proc/self/fd/" + std::to_string(fd_.get());
  // readlink() truncates silently: a result that fills the buffer may be cut short.
  std::string path(64, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), path.data(), path.size());
    if (length < 0) {
      return std::nullopt;
    }
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::uint64_t LoopNode::number() const {
  struct stat status {};
  return ::fstat(fd_.get(), &status) == 0 ? static_cast<std::uint64_t>(status.st_rdev) : 0;
}

Status LoopNode::detach() const {
  if (::ioctl(fd_.get(), LOOP_CLR_FD, 0) < 0) {
    return std::unexpected(Error::os(errno));
  }
  return {};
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

LoopBinding LoopBinding::in_two_steps() const {
  LoopBinding changed = *this;
  changed.two_steps_ = true;
  return changed;
}

Status LoopBinding::attach(int backing_fd) const {
  if (two_steps_) {
    return attach_in_two_steps(backing_fd);
  }
  loop_config config{};
  config.fd = static_cast<std::uint32_t>(backing_fd);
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
  return attach_in_two_steps(backing_fd);
}

Status LoopBinding::attach_in_two_steps(int backing_fd) const {
  const int device = node_->fd_.get();
  // Between the two requests the device is bound to the whole file without autoclear:
  // an interrupt, a terminal hang-up or a kill request landing there would leave it
  // bound for good, so those wait until the status is in place or undone.
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaddset(&blocked, signal);
  }
  (void)::sigprocmask(SIG_BLOCK, &blocked, &previous);
  Status result;
  if (::ioctl(device, LOOP_SET_FD, backing_fd) < 0) {
    result = std::unexpected(Error::os(errno));
  } else if (::ioctl(device, LOOP_SET_STATUS64, &info_) < 0) {
    result = std::unexpected(Error::os(errno));
    // A device bound without its offset would show the wrong bytes: unbind it. If
    // that fails too, the status error is still the one that matters.
    (void)node_->detach();
  }
  (void)::sigprocmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

std::optional<BoundDevice> find_bound_device(const struct stat& backing, std::uint64_t offset) {
  const bool block_device = S_ISBLK(backing.st_mode);
  std::error_code ec;
  // /sys lists the devices that exist; opening a /dev/loopN that does not would create it.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ec)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with("loop") || name.size() == 4 ||
        name.find_first_not_of("0123456789", 4) != std::string::npos) {
      continue;
    }
    // /sys shows a device's loop/ attributes only while it is bound: the others need no
    // question. A bound one is asked all the same, since it may be unbinding right now.
    if (::access(("/sys/block/" + name + "/loop").c_str(), F_OK) != 0) {
      continue;
    }
    const std::string path = "/dev/" + name;
    const Result<UniqueFd> device = open_file(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (!device) {
      continue;
    }
    loop_info64 info{};
    // ENXIO: not bound, or being unbound right now.
    if (::ioctl(device->get(), LOOP_GET_STATUS64, &info) != 0 || info.lo_offset != offset) {
      continue;
    }
    const bool same_file = block_device
                               ? info.lo_rdevice == static_cast<std::uint64_t>(backing.st_rdev)
                               : info.lo_device == static_cast<std::uint64_t>(backing.st_dev) &&
                                     info.lo_inode == static_cast<std::uint64_t>(backing.st_ino);
    struct stat node {};
    if (same_file && ::fstat(device->get(), &node) == 0) {
      return BoundDevice{path, static_cast<std::uint64_t>(node.st_rdev)};
    }
  }
  return std::nullopt;
}

}  // namespace kelvane
