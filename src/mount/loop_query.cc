#include "mount/loop_query.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/unique_fd.h"
#include "mount/loop_device.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace kelvane {

namespace {

// Everything the child reads and writes, in one shared mapping: the nodes to ask, laid out
// before the child starts, and the answers, which it fills in one by one.
struct Shared {
  std::atomic<std::uint32_t> answered{0};
  std::uint32_t count = 0;
  bool with_sequence = true;
  int keep = -1;  // the one descriptor the child keeps: the pipe's end that tells it has ended
  // Followed by `count` LoopAnswer, then `count` offsets of the paths, then the paths.
};

struct ChildArgument {
  Shared* shared;
  LoopAnswer* answers;
  const std::uint32_t* offsets;
  const char* paths;
};

constexpr std::size_t aligned(std::size_t at, std::size_t alignment) {
  return (at + alignment - 1) / alignment * alignment;
}

// Where the answers begin in the mapping: right after the Shared head.
constexpr std::size_t layout_answers() { return aligned(sizeof(Shared), alignof(LoopAnswer)); }

struct Layout {
  std::size_t answers = 0;  // byte offsets in the mapping
  std::size_t argument = 0;
  std::size_t offsets = 0;
  std::size_t paths = 0;
  std::size_t size = 0;
};

Layout layout_for(const std::vector<std::string>& nodes) {
  Layout layout;
  layout.answers = layout_answers();
  layout.argument =
      aligned(layout.answers + nodes.size() * sizeof(LoopAnswer), alignof(ChildArgument));
  layout.offsets = aligned(layout.argument + sizeof(ChildArgument), alignof(std::uint32_t));
  layout.paths = layout.offsets + nodes.size() * sizeof(std::uint32_t);
  layout.size = layout.paths;
  for (const std::string& node : nodes) {
    layout.size += node.size() + 1;
  }
  return layout;
}

void close_all_but(int keep) {
  // Linux 5.9 has close_range; before it, one by one.
  const bool below = keep == 0 || ::syscall(SYS_close_range, 0U, unsigned(keep - 1), 0U) == 0;
  const bool above = ::syscall(SYS_close_range, unsigned(keep + 1), ~0U, 0U) == 0;
  if (!below || !above) {
    for (int fd = 0; fd < 4096; ++fd) {
      if (fd != keep) {
        (void)::syscall(SYS_close, fd);
      }
    }
  }
}

// The child: it holds none of the parent's descriptors (a copy of the locked /dev/loop-control
// kept by a child stuck in the kernel would hold the lock), allocates nothing and calls the
// kernel directly, since it may share the parent's memory.
int ask_in_child(void* raw) {
  const ChildArgument& argument = *static_cast<const ChildArgument*>(raw);
  Shared& shared = *argument.shared;
  close_all_but(shared.keep);
  for (std::uint32_t i = 0; i < shared.count; ++i) {
    LoopAnswer& answer = argument.answers[i];
    const char* path = argument.paths + argument.offsets[i];
    // O_NONBLOCK: no waiting for a medium; opening changes nothing of the binding.
    const long fd = ::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    answer.opened = fd >= 0;
    if (fd < 0) {
      answer.error = errno;
    } else if (::syscall(SYS_ioctl, fd, LOOP_GET_STATUS64, &answer.status) != 0) {
      answer.error = errno;
      struct statx node {};
      if (::syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_TYPE, &node) == 0 &&
          S_ISBLK(node.stx_mode)) {
        answer.node = ::makedev(node.stx_rdev_major, node.stx_rdev_minor);
      }
    } else {
      answer.error = 0;
      std::uint64_t sequence = 0;
      if (shared.with_sequence && ::syscall(SYS_ioctl, fd, BLKGETDISKSEQ, &sequence) == 0) {
        answer.sequence = sequence;
      }
    }
    if (fd >= 0) {
      (void)::syscall(SYS_close, fd);
    }
    shared.answered.store(i + 1, std::memory_order_release);
  }
  return 0;
}

// Waits until the pipe's far end is closed (the child has ended) or `deadline` has passed.
bool ended_by(int ends, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd end{ends, POLLIN, 0};
    const int ready = ::poll(&end, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready > 0) {
      return true;
    }
    if (ready == 0 || errno != EINTR) {
      return false;
    }
  }
}

// Whether valgrind runs this process; it can only be told where its header was at hand when
// kelvane was built (the benchmark installs valgrind before it builds).
bool under_valgrind() {
#if __has_include(<valgrind/valgrind.h>)
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

constexpr std::size_t kChildStack = 256 * 1024;
constexpr std::chrono::milliseconds kDeathWait{100};

}  // namespace

LoopQuery::LoopQuery(const std::vector<std::string>& nodes, bool with_sequence)
    : count_(nodes.size()) {
  if (nodes.empty()) {
    done_ = true;
    return;
  }
  const Layout layout = layout_for(nodes);
  // Shared, for a child made by fork (below) as for one that shares this process's memory.
  void* const mapping =
      ::mmap(nullptr, layout.size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    error_ = errno;
    return;
  }
  mapping_ = mapping;
  mapping_size_ = layout.size;
  auto* const bytes = static_cast<char*>(mapping);
  auto* const shared = new (bytes) Shared;
  shared->count = static_cast<std::uint32_t>(nodes.size());
  shared->with_sequence = with_sequence;
  auto* const answers = reinterpret_cast<LoopAnswer*>(bytes + layout.answers);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    new (answers + i) LoopAnswer;
  }
  auto* const offsets = reinterpret_cast<std::uint32_t*>(bytes + layout.offsets);
  std::size_t at = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    offsets[i] = static_cast<std::uint32_t>(at);
    std::memcpy(bytes + layout.paths + at, nodes[i].c_str(), nodes[i].size() + 1);
    at += nodes[i].size() + 1;
  }
  // In the mapping too: the child of a clone reads it while this process goes on.
  auto* const argument =
      new (bytes + layout.argument) ChildArgument{shared, answers, offsets, bytes + layout.paths};

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    error_ = errno;
    return;
  }
  read_end_ = ends[0];
  UniqueFd write_end(ends[1]);
  shared->keep = write_end.get();

  // A child that shares this process's memory costs no copy of it; where that cannot be had
  // (qemu-user refuses it, valgrind would end the process on it: both run only threads and
  // forks), a fork, which costs a millisecond or two of copying.
  void* const stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  stack_ = stack == MAP_FAILED ? nullptr : stack;
  pid_t child = -1;
  if (stack_ != nullptr && !under_valgrind()) {
    child = ::clone(ask_in_child, static_cast<char*>(stack_) + kChildStack, CLONE_VM | SIGCHLD,
                    argument);
  }
  if (child < 0) {
    child = ::fork();
    if (child == 0) {
      (void)ask_in_child(argument);
      ::_exit(0);
    }
  }
  if (child < 0) {
    error_ = errno;
  }
  child_ = child;
}

LoopAnswers LoopQuery::answers(std::chrono::steady_clock::time_point deadline) {
  LoopAnswers result;
  if (done_) {
    return result;
  }
  if (error_ != 0) {
    result.error = error_;
    release(true);
    return result;
  }
  bool ended = ended_by(read_end_, deadline);
  if (!ended) {
    // A request held by unanswering storage waits killably: the child goes at once, unless
    // the storage already took the request. This process does not wait for it beyond a moment.
    (void)::kill(child_, SIGKILL);
    ended = ended_by(read_end_, std::chrono::steady_clock::now() + kDeathWait);
  }
  const auto* const shared = static_cast<const Shared*>(mapping_);
  const std::uint32_t answered = shared->answered.load(std::memory_order_acquire);
  const auto* const answers =
      reinterpret_cast<const LoopAnswer*>(static_cast<const char*>(mapping_) + layout_answers());
  result.answers.assign(answers, answers + answered);
  release(ended);
  return result;
}

LoopQuery::~LoopQuery() {
  if (!done_ && error_ == 0) {
    (void)::kill(child_, SIGKILL);
    release(ended_by(read_end_, std::chrono::steady_clock::now() + kDeathWait));
  } else if (!done_) {
    release(true);
  }
}

void LoopQuery::release(bool ended) {
  done_ = true;
  if (child_ > 0 && ended) {
    (void)::waitpid(child_, nullptr, 0);
  }
  if (read_end_ >= 0) {
    ::close(read_end_);
  }
  // A child that has not ended may still write into these: they are left to it.
  if (child_ <= 0 || ended) {
    if (stack_ != nullptr) {
      ::munmap(stack_, kChildStack);
    }
    if (mapping_ != nullptr) {
      ::munmap(mapping_, mapping_size_);
    }
  }
}

LoopAnswers ask_loop_devices(const std::vector<std::string>& nodes,
                             std::chrono::milliseconds budget, bool with_sequence) {
  LoopQuery query(nodes, with_sequence);
  return query.answers(std::chrono::steady_clock::now() + budget);
}

}  // namespace kelvane
