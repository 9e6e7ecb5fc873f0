// Asking loop devices what they are bound to, without waiting long on someone else's storage.
#pragma once

#include <linux/loop.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/file_identity.h"
#include "base/unique_fd.h"
#include "loop/block_device.h"
#include "loop/device_nodes.h"

namespace kelvane {

// A partition of a loop device (partx -a, losetup -P): where it lies in its device.
struct LoopPartition {
  std::string name;                    // loop3p2
  std::uint64_t number = 0;            // its device number
  std::optional<std::uint64_t> first;  // bytes into the device; nothing when /sys does not say
  std::uint64_t size = 0;              // bytes, at most

  [[nodiscard]] BlockDevice block_device() const { return {name, number}; }

  friend bool operator==(const LoopPartition&, const LoopPartition&) = default;
};

// Why asking a device which file it is bound to told nothing.
struct NoAnswer {
  enum class Why {
    unopenable,  // its node could not be opened: `error`
    no_node,     // its node is missing and could not be made: `error`, and what the node is
    unaskable,   // the kernel could not say what it is bound to: `error`
    unanswered,  // asking it waited on the backing file's storage for too long
  };
  Why why = Why::unaskable;
  int error = 0;
  std::optional<WrongNode> wrong_node;  // no_node with EEXIST: what the node of that name is

  friend bool operator==(const NoAnswer&, const NoAnswer&) = default;
};

// One loop device with bytes, and what asking it (LOOP_GET_STATUS64) gave.
struct BoundLoop {
  std::string name;                   // loop3
  std::uint64_t number = 0;           // its device number
  std::uint64_t size = 0;             // bytes, at most: what /proc/partitions lists, rounded up
  std::optional<NoAnswer> no_answer;  // nothing: the kernel answered, the fields below are its
  FileIdentity file;                  // the backing file, when it is a file (device == 0)
  std::uint64_t device = 0;           // the backing block device's number, when it is one
  std::uint64_t offset = 0;           // the device's first byte in its backing file
  std::uint64_t size_limit = 0;       // 0: to the end of the backing file
  bool autoclear = false;             // the kernel frees it when its last opener lets go
  bool read_only = false;             // bound without writing to its backing file
  std::uint64_t sequence = 0;         // disk sequence number of the binding asked: later bindings
                                      // have larger ones; 0 when unknown (kernels before 5.15)
  std::vector<LoopPartition> partitions;

  [[nodiscard]] BlockDevice block_device() const { return {name, number}; }

  friend bool operator==(const BoundLoop&, const BoundLoop&) = default;
};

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

// A block device as /proc/partitions lists it: "major minor #blocks name".
struct ListedDevice {
  std::string name;
  std::uint64_t number = 0;
  std::uint64_t size = 0;      // bytes, at most: the list counts whole KiB, rounded down
  std::uint64_t sequence = 0;  // a loop device's disk sequence number as /sys/block gave it
                               // right after the list was read; 0 when not read or unknown

  [[nodiscard]] BlockDevice block_device() const { return {name, number}; }
};

// What `answer` says of the loop device `listed` it was asked of; nothing when the device is
// not bound. A node that turned out to be another device, or none, leaves the device untold.
[[nodiscard]] std::optional<BoundLoop> bound_loop_of(const ListedDevice& listed,
                                                     const LoopAnswer& answer);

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

  // The answers, once the child has ended or `deadline` has passed; only once.
  [[nodiscard]] LoopAnswers answers(std::chrono::steady_clock::time_point deadline);

 private:
  // An anonymous mapping, unmapped when it goes, unless it was left to a child.
  class Mapping {
   public:
    Mapping() = default;
    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { reset(); }

    // `size` bytes, readable and writable, with `flags` (MAP_SHARED or MAP_PRIVATE, ...) beside
    // MAP_ANONYMOUS; the errno when they cannot be had.
    [[nodiscard]] static std::expected<Mapping, int> anonymous(std::size_t size, int flags);

    [[nodiscard]] char* bytes() const { return static_cast<char*>(at_); }
    void reset();
    // Leaves the memory mapped for good: a child that has not ended may still write into it.
    void leave_to_child() { at_ = nullptr; }

   private:
    Mapping(void* at, std::size_t size) : at_(at), size_(size) {}

    void* at_ = nullptr;
    std::size_t size_ = 0;
  };

  // The asking child while it may run: its pid, its pidfd where the kernel makes them, the
  // pipe end that turns readable when it has ended, and the memory it works in. Let go of, it
  // is reaped if it has ended, and its memory goes only then: a child that the kernel still
  // holds in a request may write into it yet. Dropped unasked, it is killed first and given a
  // moment to end.
  class Child {
   public:
    Child(pid_t pid, UniqueFd pidfd, bool forked, UniqueFd ends, Mapping memory, Mapping stack);
    Child(Child&&) noexcept = default;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    [[nodiscard]] bool running() const { return ends_.valid(); }
    [[nodiscard]] const char* memory() const { return memory_.bytes(); }

    // Whether the child has ended by `deadline`; one that has not is killed then and given a
    // moment more.
    [[nodiscard]] bool ended_by(std::chrono::steady_clock::time_point deadline) const;
    // Reaps the child if it has `ended`, and lets go of it and of what it held.
    void let_go(bool ended);

   private:
    void kill() const;
    void reap() const;

    pid_t pid_;  // 0 when the kernel reaped it already
    UniqueFd pidfd_;
    bool forked_;  // made by fork(), so it ends with SIGCHLD
    UniqueFd ends_;
    Mapping memory_;  // the nodes to ask and the answers
    Mapping stack_;
  };

  // The child started on `nodes`, or the errno of the step that failed.
  [[nodiscard]] static std::expected<Child, int> start(const std::vector<std::string>& nodes,
                                                       bool with_sequence);

  int error_ = 0;  // the asking could not start
  std::optional<Child> child_;
};

// The same, waited for at once: at most `budget`.
[[nodiscard]] LoopAnswers ask_loop_devices(const std::vector<std::string>& nodes,
                                           std::chrono::milliseconds budget,
                                           bool with_sequence = true);

}  // namespace kelvane
