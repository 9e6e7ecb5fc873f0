#include "loop_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kelvane {

Result<LoopAllocator> LoopAllocator::open() {
  Result<UniqueFd> control = open_file("/dev/loop-control", O_RDWR);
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
  Result<UniqueFd> device = open_file("/dev/loop" + std::to_string(number), O_RDWR);
  if (!device) {
    return std::unexpected(device.error());
  }
  return LoopNode(std::move(*device));
}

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

Status LoopBinding::attach(std::string_view backing_path) const {
  // The path goes to the kernel NUL-terminated; one holding a NUL would name another file.
  if (backing_path.find('\0') != std::string_view::npos) {
    return std::unexpected(Error::invalid_data("backing file path holds a NUL byte"));
  }
  const int access = (info_.lo_flags & LO_FLAGS_READ_ONLY) != 0 ? O_RDONLY : O_RDWR;
  // The kernel keeps its own reference to the file once bound, so this descriptor
  // is closed on every path out.
  const Result<UniqueFd> backing = open_file(std::string(backing_path), access);
  if (!backing) {
    return std::unexpected(backing.error());
  }
  const int device = node_->fd_.get();
  if (::ioctl(device, LOOP_SET_FD, backing->get()) < 0) {
    return std::unexpected(Error::os(errno));
  }
  if (::ioctl(device, LOOP_SET_STATUS64, &info_) < 0) {
    const Error status_error = Error::os(errno);
    // A device bound without its offset would show the wrong bytes: unbind it. If
    // that fails too, the status error is still the one that matters.
    (void)::ioctl(device, LOOP_CLR_FD, 0);
    return std::unexpected(status_error);
  }
  return {};
}

}  // namespace kelvane
