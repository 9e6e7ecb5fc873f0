// Asking loop devices what they are bound to, without waiting long on someone else's storage.
#pragma once

#include <linux/loop.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvane {

// What one loop device node answered.
struct LoopAnswer {
  // 0: bound, and `status` and `sequence` hold what the kernel says of it; ENXIO: not bound (or
  // being unbound right now); any other value: the errno of opening the node (`opened` false)
  // or of asking it.
  int error = 0;
  bool opened = false;
  loop_info64 status{};
  std::uint64_t sequence = 0;  // the disk sequence number; 0 on kernels before 5.15
  // When asking failed: the st_rdev of the node that was opened, when it is a block device.
  std::uint64_t node = 0;
};

// The answers, in the order of the nodes asked; fewer than were asked when the time ran out:
// the node after the last answer is the one that did not answer. `error`: the asking could not
// even start (the errno of making the child), and there are no answers.
struct LoopAnswers {
  std::vector<LoopAnswer> answers;
  int error = 0;
};

// A question to loop devices under way: each loop device node in `nodes` (/dev/loop3, ...)
// is asked for its status (LOOP_GET_STATUS64) and, `with_sequence`, its disk sequence number.
// The status request asks the backing file's own file system for the file's attributes, and
// one that does not answer (a stopped FUSE daemon, an unreachable network share) holds the
// request in the kernel: so the asking is done by a child process, which shares no descriptor
// with this one and is killed when it has not answered them all in time. This process never
// waits on it longer than that, nor for it to end; meanwhile it may go on with other work. The
// child changes nothing of this process's memory but the answers (it makes its system calls
// without the C library, which would write this thread's errno), and it is killed and reaped
// through a pidfd where the kernel has them, never through a pid that may be another's.
class LoopQuery {
 public:
  LoopQuery(const std::vector<std::string>& nodes, bool with_sequence);
  ~LoopQuery();
  LoopQuery(const LoopQuery&) = delete;
  LoopQuery& operator=(const LoopQuery&) = delete;

  // The answers, once the child has ended or `deadline` has passed; only once.
  [[nodiscard]] LoopAnswers answers(std::chrono::steady_clock::time_point deadline);

 private:
  void release(bool ended);
  void kill_child() const;
  void reap_child() const;

  std::size_t count_ = 0;
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  void* stack_ = nullptr;
  int child_ = -1;  // its pid; 0 when the kernel reaped it already
  int pidfd_ = -1;
  bool forked_ = false;  // made by fork(), so it ends with SIGCHLD
  int read_end_ = -1;
  int error_ = 0;  // the asking could not start
  bool done_ = false;
};

// The same, waited for at once: at most `budget`.
[[nodiscard]] LoopAnswers ask_loop_devices(const std::vector<std::string>& nodes,
                                           std::chrono::milliseconds budget,
                                           bool with_sequence = true);

}  // namespace kelvane
