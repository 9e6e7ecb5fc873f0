// Kernel loop devices: the control device that hands out free ones, one open loop
// device, and the settings that bind a backing file to it.
#pragma once

#include <linux/loop.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "unique_fd.h"

namespace kelvane {

class LoopBinding;

// An open loop block device. It keeps neither its number nor its path: the path is
// read back from the descriptor. Closing it never unbinds the device.
class LoopNode {
 public:
  explicit LoopNode(UniqueFd fd) : fd_(std::move(fd)) {}

  // Fresh settings for this device: every field of the status record zero.
  [[nodiscard]] LoopBinding new_binding() const;

  // The device's path (for example /dev/loop3) as /proc/self/fd shows it; nothing
  // when the link cannot be read.
  [[nodiscard]] std::optional<std::string> device_path() const;

  // Unbinds the backing file (LOOP_CLR_FD).
  [[nodiscard]] Status detach() const;

 private:
  friend class LoopBinding;
  UniqueFd fd_;
};

// The settings for binding one backing file to one LoopNode, which it borrows: the
// node must outlive it. The setters hand back a changed copy, so calls chain.
class LoopBinding {
 public:
  [[nodiscard]] LoopBinding set_autoclear(bool on) const;
  [[nodiscard]] LoopBinding set_offset(std::uint64_t first_byte) const;

  // Opens the backing file (read-write unless LO_FLAGS_READ_ONLY is set), binds it
  // and applies the status record. The backing file is closed on every path; when
  // the status cannot be applied the file is unbound again and the status error
  // is returned.
  [[nodiscard]] Status attach(std::string_view backing_path) const;

  // The status record that attach hands to the kernel.
  [[nodiscard]] const loop_info64& info() const { return info_; }

 private:
  friend class LoopNode;
  explicit LoopBinding(const LoopNode& node) : node_(&node) {}

  const LoopNode* node_;
  loop_info64 info_{};
};

// The open loop-control device.
class LoopAllocator {
 public:
  [[nodiscard]] static Result<LoopAllocator> open();

  // Asks the kernel for a free device number and opens /dev/loopN. One attempt.
  [[nodiscard]] Result<LoopNode> take_free_device() const;

 private:
  explicit LoopAllocator(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

}  // namespace kelvane
