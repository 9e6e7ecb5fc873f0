// Kernel loop devices: the control device that hands out free ones, one open loop
// device, and the settings that bind a backing file to it.
#pragma once

#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/file_identity.h"
#include "base/unique_fd.h"
#include "loop/block_device.h"
#include "proc/processes.h"

// A block device's disk sequence number, which grows with every binding (Linux 5.15; older
// headers lack it).
#ifndef BLKGETDISKSEQ
#define BLKGETDISKSEQ _IOR(0x12, 128, __u64)
#endif

namespace kelvane {

class LoopBinding;
namespace loop_testing {
struct Access;
}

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

  // The device's number (st_rdev): what the files of a file system on it have as st_dev.
  [[nodiscard]] std::uint64_t number() const;

  // The kernel's disk sequence number of the device's present binding (it grows with every
  // binding on the machine): nothing on kernels before 5.15.
  [[nodiscard]] std::optional<std::uint64_t> sequence() const;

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
  // The device's bytes end `bytes` after its offset: the kernel refuses reads and writes past
  // them. 0, the default, is no limit: to the end of the backing file.
  [[nodiscard]] LoopBinding set_size_limit(std::uint64_t bytes) const;

  // Binds the open file `backing` to the device with the status record, in one
  // LOOP_CONFIGURE, so that no one ever sees the device bound without its offset and
  // autoclear. Only a kernel that does not know that request (EINVAL, ENOTTY) gets the
  // two older requests; the second is made again after a pause while the kernel answers
  // EAGAIN (the device's cache still holds pages), and when it fails for good it unbinds the
  // file again and its error is returned. The descriptor stays the caller's: the kernel takes its
  // own reference.
  [[nodiscard]] Status attach(BorrowedFd backing) const;

 private:
  friend class LoopNode;
  friend struct loop_testing::Access;  // the two older requests on any kernel, for tests
  explicit LoopBinding(const LoopNode& node) : node_(&node) {}

  [[nodiscard]] Status attach_in_two_steps(BorrowedFd backing) const;
  // LOOP_SET_STATUS64, tried again while the kernel answers EAGAIN; false with errno set.
  [[nodiscard]] bool set_status(int device) const;

  const LoopNode* node_;
  loop_info64 info_{};
  bool two_steps_ = false;  // only loop_testing sets it: attach() goes by the kernel's answer
};

// Why take_free_device gave no device: the step that failed, the device, the errno.
struct FreeDeviceRefused {
  enum class Stage {
    ask,   // loop-control gave no free number (LOOP_CTL_GET_FREE)
    open,  // the node of the device it offered could not be opened
  };
  Stage stage = Stage::ask;
  BlockDevice device;  // open: the device offered (loop8), its number not known
  int error = 0;
};

// Why lock gave up: the errno (ETIMEDOUT, EDEADLK, or that of flock), and for ETIMEDOUT who
// held the lock then, as /proc/locks tells; nothing when it does not tell.
struct LockRefused {
  int error = 0;
  std::optional<ProcessName> holder;
};

// What a run holds other runs off from between its look for the devices that hold an image and
// its binding: one image file, by identity (any name or path of it, hard links and bind mounts
// too, is the same file), or every image at once. A block device (a card, or a loop device of
// an image file) is the latter: which file lies at the bottom of its stack is not known before
// the look, so it shuts out every run, and every run on a file shuts it out.
struct RunScope {
  std::optional<FileIdentity> file;  // nothing: every image

  // The scope of a run on the image of `status`: its file when it is a regular file.
  [[nodiscard]] static RunScope of(const struct stat& status);
};

// The open loop-control device.
class LoopAllocator {
 public:
  [[nodiscard]] static Result<LoopAllocator> open();

  // Asks the kernel for a free device number and opens /dev/loopN. One attempt.
  [[nodiscard]] std::expected<LoopNode, FreeDeviceRefused> take_free_device() const;

  // Holds other kelvane runs off between looking for a device already bound to an image and
  // binding a new one, until the allocator is closed or `unlock` is called: those on the same
  // image file, and those on block devices; runs on other image files go on alongside. A run on
  // a file holds a shared flock on /dev/loop-control and an open-file-description write lock on
  // one byte of it that the file's identity picks (two files that pick the same byte only wait
  // for each other); a run on a block device holds the flock exclusive. So an exclusive flock
  // on /dev/loop-control (`flock /dev/loop-control ...`) holds every run off, as it always did.
  // Never waits in silence: while another process holds what it needs it tries again every few
  // milliseconds, calls `waiting` once after `notice_after` with who holds it (from /proc;
  // nothing when it does not tell), and gives up after `give_up_after` with ETIMEDOUT. A flock
  // held through a descriptor this process inherited (`flock /dev/loop-control kelvane ...`) is
  // its own: it is never waited for; only a shared one where the scope needs it exclusive can
  // never be had, and the call fails at once with EDEADLK.
  [[nodiscard]] std::expected<void, LockRefused> lock(
      const RunScope& scope, std::chrono::milliseconds notice_after,
      std::chrono::milliseconds give_up_after,
      const std::function<void(const std::optional<ProcessName>& holder)>& waiting) const;

  void unlock() const;

 private:
  explicit LoopAllocator(UniqueFd fd) : fd_(std::move(fd)) {}

  // The flock, shared or exclusive: true when it is held (or this process holds it through
  // another descriptor, well enough); false with errno set.
  [[nodiscard]] bool take_flock(bool exclusive, bool& looked_at_own) const;
  // Who holds the flock now, or, `byte`, an open-file-description lock on that byte, as /proc
  // tells; nothing when no one does or it cannot tell.
  [[nodiscard]] std::optional<ProcessName> holder(std::optional<std::uint64_t> byte) const;

  UniqueFd fd_;
};

// How often a free device is taken again when another process bound the one the kernel offered
// before this one could.
constexpr int kBindAttempts = 64;

// A free loop device, and what binding a file to it gave.
struct TakenDevice {
  LoopNode node;
  Status attached;
};

// Takes a free device with `take` (which gives a LoopNode or its own error) and binds it with
// `bind` (which gives the binding's Status). The kernel offers the same free number to everyone
// who asks until one of them binds it, so another process may bind it first: the binding then
// fails with EBUSY and the next free device is taken, kBindAttempts times at most. The outcome is
// that of the first binding that did not meet EBUSY, or EBUSY after the last attempt; a failure
// of `take` is returned as it is. The caller decides what each outcome means.
template <typename Take, typename Bind>
auto take_and_bind(Take take, Bind bind)
    -> std::expected<TakenDevice, typename std::invoke_result_t<Take&>::error_type> {
  for (int attempt = 1;; ++attempt) {
    auto node = take();
    if (!node) {
      return std::unexpected(std::move(node.error()));
    }
    Status attached = bind(std::as_const(*node));
    if (attached || attached.error().os_code != EBUSY || attempt == kBindAttempts) {
      return TakenDevice{std::move(*node), std::move(attached)};
    }
  }
}

}  // namespace kelvane
