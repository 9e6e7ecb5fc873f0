// The loop devices asked in a child process: the shared memory laid out for it (the nodes to
// ask, the answers it fills in), the child started (sharing this process's memory where it can,
// a copy where it cannot), and the wait for it with a deadline, after which it is killed. The
// child makes its system calls without the C library (raw_syscall.h).
#include "loop/loop_query.h"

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
#include <optional>
#include <utility>

#include "base/unique_fd.h"
#include "loop/loop_device.h"
#include "loop/raw_syscall.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

// The numbers of the system calls added since Linux 5.1 are the same on every architecture;
// older headers lack them.
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace kelvane {

namespace {

// waitid's P_PIDFD (Linux 5.4), which older headers lack.
constexpr auto kByPidfd = static_cast<idtype_t>(3);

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

template <typename T>
long pointer(T* to) {
  return reinterpret_cast<long>(to);
}

// One system call made by the child: what the kernel returned, a negative errno on failure. The
// C library is not called: its wrappers write errno, and a child that shares this process's
// memory would write the parent's (and read what the parent wrote there since). Where this
// architecture has no raw calls here, the child is always a fork, with an errno of its own.
long in_child(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
#ifdef KELVANE_RAW_SYSCALLS
  return raw::syscall5(number, a, b, c, d, e);
#else
  const long result = ::syscall(number, a, b, c, d, e);
  return result < 0 ? -errno : result;
#endif
}

void close_all_but(int keep) {
  // Linux 5.9 has close_range; before it, one by one.
  const bool below = keep == 0 || in_child(SYS_close_range, 0, keep - 1, 0) == 0;
  const bool above = in_child(SYS_close_range, keep + 1, static_cast<long>(~0U), 0) == 0;
  if (!below || !above) {
    for (int fd = 0; fd < 4096; ++fd) {
      if (fd != keep) {
        (void)in_child(SYS_close, fd);
      }
    }
  }
}

// The child: it holds none of the parent's descriptors (a copy of the locked /dev/loop-control
// kept by a child stuck in the kernel would hold the lock), allocates nothing and calls the
// kernel directly (in_child), since it may share the parent's memory.
int ask_in_child(void* raw) {
  const ChildArgument& argument = *static_cast<const ChildArgument*>(raw);
  Shared& shared = *argument.shared;
  close_all_but(shared.keep);
  for (std::uint32_t i = 0; i < shared.count; ++i) {
    LoopAnswer& answer = argument.answers[i];
    const char* path = argument.paths + argument.offsets[i];
    // O_NONBLOCK: no waiting for a medium; opening changes nothing of the binding.
    const long fd = in_child(SYS_openat, AT_FDCWD, pointer(path), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    answer.opened = fd >= 0;
    if (fd < 0) {
      answer.error = static_cast<int>(-fd);
    } else if (const long asked = in_child(SYS_ioctl, fd, static_cast<long>(LOOP_GET_STATUS64),
                                           pointer(&answer.status));
               asked < 0) {
      answer.error = static_cast<int>(-asked);
      struct statx node {};
      if (in_child(SYS_statx, fd, pointer(""), AT_EMPTY_PATH, STATX_TYPE, pointer(&node)) == 0 &&
          S_ISBLK(node.stx_mode)) {
        answer.node = ::makedev(node.stx_rdev_major, node.stx_rdev_minor);
      }
    } else {
      answer.error = 0;
      std::uint64_t sequence = 0;
      if (shared.with_sequence &&
          in_child(SYS_ioctl, fd, static_cast<long>(BLKGETDISKSEQ), pointer(&sequence)) == 0) {
        answer.sequence = sequence;
      }
    }
    if (fd >= 0) {
      (void)in_child(SYS_close, fd);
    }
    shared.answered.store(i + 1, std::memory_order_release);
  }
  return 0;
}

// Waits until the pipe's far end is closed (the child has ended) or `deadline` has passed.
bool pipe_closed_by(int ends, std::chrono::steady_clock::time_point deadline) {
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

// A pidfd of the forked child `pid` (Linux 5.3), proven to name this process's own child: where
// SIGCHLD is ignored the kernel reaps a child as it ends, and its pid may have gone to another
// process before the pidfd was made. No descriptor when the kernel makes none; nothing when the
// pid is no longer this process's child.
std::optional<UniqueFd> pidfd_of_forked(pid_t pid) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
  if (!pidfd.valid()) {
    return errno == ESRCH ? std::nullopt : std::optional(UniqueFd());
  }
  siginfo_t info{};
  // Only a child of this process, running or ended and not yet reaped, answers; Linux 5.3
  // cannot tell (EINVAL), and the pidfd is kept.
  if (::waitid(kByPidfd, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
      errno == ECHILD) {
    return std::nullopt;
  }
  return pidfd;
}

constexpr std::size_t kChildStack = 256 * 1024;
constexpr std::chrono::milliseconds kDeathWait{100};

// The nodes and the room for their answers, laid out in `bytes` as `layout` says; what the child
// is handed, which lies in the mapping too: the child of a clone reads it while this process
// goes on.
ChildArgument* lay_out(char* bytes, const Layout& layout, const std::vector<std::string>& nodes,
                       bool with_sequence) {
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
  return new (bytes + layout.argument)
      ChildArgument{shared, answers, offsets, bytes + layout.paths};
}

// A child process made to run ask_in_child: its pid (-1 when none could be made, with errno
// set; 0 when it is gone already and its pid not this process's to use) and its pidfd.
struct Spawned {
  pid_t pid = -1;
  UniqueFd pidfd;
  bool forked = false;
};

// A child that shares this process's memory costs no copy of it; where that cannot be had
// (qemu-user refuses it, valgrind would end the process on it: both run only threads and
// forks; an architecture without raw system calls here), a copy, which costs a millisecond or
// two of copying. `stack` is none when it could not be had.
Spawned spawn(ChildArgument* argument, char* stack) {
  pid_t child = -1;
  int pidfd = -1;
  // No exit signal: the kernel then keeps the ended child for this process to reap, whatever
  // the disposition of SIGCHLD it inherited, so its pid names no other process before that; and
  // no SIGCHLD reaches a handler of the caller's. CLONE_PIDFD (Linux 5.2; older kernels ignore
  // it and leave `pidfd` as it was) names it without a pid at all.
  char* const stack_top = stack == nullptr ? nullptr : stack + kChildStack;
#ifdef KELVANE_RAW_SYSCALLS
  if (stack != nullptr && !under_valgrind()) {
    child = ::clone(ask_in_child, stack_top, CLONE_VM | CLONE_PIDFD, argument, &pidfd);
  }
#endif
  if (child < 0 && stack != nullptr) {
    // The copy, made the same way (valgrind takes it; qemu-user refuses its exit signal).
    child = ::clone(ask_in_child, stack_top, CLONE_PIDFD, argument, &pidfd);
  }
  if (child >= 0) {
    return {child, UniqueFd(pidfd), false};
  }
  // Last, fork() (qemu-user, or no stack): its child ends with SIGCHLD, and its pidfd, made
  // after it, is checked to be of this process's own child.
  child = ::fork();
  if (child == 0) {
    (void)ask_in_child(argument);
    ::_exit(0);
  }
  if (child < 0) {
    return {child, UniqueFd(), true};
  }
  std::optional<UniqueFd> forked = pidfd_of_forked(child);
  if (!forked) {
    return {0, UniqueFd(), true};  // gone, and its pid is not this process's to use
  }
  return {child, std::move(*forked), true};
}

// The kernel's dev_t as LOOP_GET_STATUS64 encodes it (huge_encode_dev), as stat's st_dev.
std::uint64_t device_number_of(std::uint64_t kernel) {
  const auto major = static_cast<unsigned>((kernel & 0xfff00) >> 8);
  const auto minor = static_cast<unsigned>((kernel & 0xff) | ((kernel >> 12) & 0xfff00));
  return ::makedev(major, minor);
}

}  // namespace

std::optional<BoundLoop> bound_loop_of(const ListedDevice& listed, const LoopAnswer& answer) {
  BoundLoop loop;
  loop.name = listed.name;
  loop.number = listed.number;
  loop.size = listed.size;
  const std::optional<LoopName> name = loop_name(listed.name);
  const std::uint64_t index = name ? name->device : UINT64_MAX;
  // A node of that name that is another device, or none (a /dev made by hand), tells nothing.
  const bool other_node = answer.error == 0 ? answer.status.lo_number != index
                                            : answer.opened && answer.node != listed.number;
  if (other_node) {
    WrongNode wrong;
    if (answer.error == 0) {
      wrong = {WrongNode::Is::loop_device, answer.status.lo_number};
    } else if (answer.node != 0) {
      wrong = {WrongNode::Is::block_device, answer.node};
    }
    loop.no_answer = NoAnswer{NoAnswer::Why::no_node, EEXIST, wrong};
    return loop;
  }
  if (answer.error == ENXIO) {
    return std::nullopt;
  }
  if (answer.error != 0) {
    loop.no_answer = NoAnswer{answer.opened ? NoAnswer::Why::unaskable : NoAnswer::Why::unopenable,
                              answer.error, std::nullopt};
    return loop;
  }
  const loop_info64& status = answer.status;
  loop.device = device_number_of(status.lo_rdevice);
  if (loop.device == 0) {
    loop.file = {device_number_of(status.lo_device), status.lo_inode};
  }
  loop.offset = status.lo_offset;
  loop.size_limit = status.lo_sizelimit;
  loop.autoclear = (status.lo_flags & LO_FLAGS_AUTOCLEAR) != 0;
  loop.read_only = (status.lo_flags & LO_FLAGS_READ_ONLY) != 0;
  // Where the child could not ask it (an emulator that does not pass BLKGETDISKSEQ on), the
  // number the list was read with stands in: a binding made after it has a larger one, which
  // the next look sees.
  loop.sequence = answer.sequence != 0 ? answer.sequence : listed.sequence;
  return loop;
}

LoopQuery::Mapping::Mapping(Mapping&& other) noexcept
    : at_(std::exchange(other.at_, nullptr)), size_(other.size_) {}

LoopQuery::Mapping& LoopQuery::Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    reset();
    at_ = std::exchange(other.at_, nullptr);
    size_ = other.size_;
  }
  return *this;
}

std::expected<LoopQuery::Mapping, int> LoopQuery::Mapping::anonymous(std::size_t size, int flags) {
  void* const at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, flags | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) {
    return std::unexpected(errno);
  }
  return Mapping(at, size);
}

void LoopQuery::Mapping::reset() {
  if (at_ != nullptr) {
    ::munmap(std::exchange(at_, nullptr), size_);
  }
}

LoopQuery::Child::Child(pid_t pid, UniqueFd pidfd, bool forked, UniqueFd ends, Mapping memory,
                        Mapping stack)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      forked_(forked),
      ends_(std::move(ends)),
      memory_(std::move(memory)),
      stack_(std::move(stack)) {}

LoopQuery::Child::~Child() {
  if (running()) {
    kill();
    let_go(pipe_closed_by(ends_.get(), std::chrono::steady_clock::now() + kDeathWait));
  }
}

bool LoopQuery::Child::ended_by(std::chrono::steady_clock::time_point deadline) const {
  if (pipe_closed_by(ends_.get(), deadline)) {
    return true;
  }
  // A request held by unanswering storage waits killably: the child goes at once, unless the
  // storage already took the request. This process does not wait for it beyond a moment.
  kill();
  return pipe_closed_by(ends_.get(), std::chrono::steady_clock::now() + kDeathWait);
}

void LoopQuery::Child::let_go(bool ended) {
  if (ended) {
    reap();
  }
  pidfd_.reset();
  ends_.reset();
  // A child that has not ended may still write into these: they are left to it.
  if (pid_ > 0 && !ended) {
    stack_.leave_to_child();
    memory_.leave_to_child();
  }
  stack_.reset();
  memory_.reset();
}

void LoopQuery::Child::kill() const {
  if (pidfd_.valid()) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0U);
    return;
  }
  if (pid_ <= 0) {
    return;
  }
  if (forked_) {
    // Before Linux 5.3, without a pidfd: a forked child ends with SIGCHLD, and where that is
    // ignored the kernel reaps it at once and its pid may go to another process. Only a child
    // of this process that has not ended is killed; a few instructions between this look and
    // the kill remain, the one window left.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      return;
    }
  }
  // The clone's child has no exit signal: it stays this process's until reaped here.
  (void)::kill(pid_, SIGKILL);
}

void LoopQuery::Child::reap() const {
  siginfo_t info{};
  if (pidfd_.valid()) {
    int waited = 0;
    while ((waited = ::waitid(kByPidfd, static_cast<id_t>(pidfd_.get()), &info,
                              WEXITED | __WALL)) != 0 &&
           errno == EINTR) {
    }
    // EINVAL: Linux 5.3 makes pidfds but cannot wait on them; the pid it is, then.
    if (waited == 0 || errno != EINVAL) {
      return;
    }
  }
  if (pid_ > 0) {
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | __WALL) != 0 &&
           errno == EINTR) {
    }
  }
}

std::expected<LoopQuery::Child, int> LoopQuery::start(const std::vector<std::string>& nodes,
                                                      bool with_sequence) {
  const Layout layout = layout_for(nodes);
  // Shared, for a child made by fork (below) as for one that shares this process's memory.
  std::expected<Mapping, int> memory = Mapping::anonymous(layout.size, MAP_SHARED);
  if (!memory) {
    return std::unexpected(memory.error());
  }
  ChildArgument* const argument = lay_out(memory->bytes(), layout, nodes, with_sequence);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }
  UniqueFd read_end(ends[0]);
  const UniqueFd write_end(ends[1]);  // this process's copy goes when the child is made
  argument->shared->keep = write_end.get();
  Mapping stack = Mapping::anonymous(kChildStack, MAP_PRIVATE | MAP_STACK).value_or(Mapping());
  Spawned child = spawn(argument, stack.bytes());
  if (child.pid < 0) {
    return std::unexpected(errno);
  }
  return Child(child.pid, std::move(child.pidfd), child.forked, std::move(read_end),
               std::move(*memory), std::move(stack));
}

LoopQuery::LoopQuery(const std::vector<std::string>& nodes, bool with_sequence) {
  if (nodes.empty()) {
    return;
  }
  std::expected<Child, int> started = start(nodes, with_sequence);
  if (!started) {
    error_ = started.error();
    return;
  }
  child_.emplace(std::move(*started));
}

LoopAnswers LoopQuery::answers(std::chrono::steady_clock::time_point deadline) {
  LoopAnswers result;
  result.error = std::exchange(error_, 0);
  if (!child_ || !child_->running()) {
    return result;
  }
  const bool ended = child_->ended_by(deadline);
  const auto* const shared = reinterpret_cast<const Shared*>(child_->memory());
  const std::uint32_t answered = shared->answered.load(std::memory_order_acquire);
  const auto* const answers =
      reinterpret_cast<const LoopAnswer*>(child_->memory() + layout_answers());
  result.answers.assign(answers, answers + answered);
  child_->let_go(ended);
  return result;
}

LoopAnswers ask_loop_devices(const std::vector<std::string>& nodes,
                             std::chrono::milliseconds budget, bool with_sequence) {
  LoopQuery query(nodes, with_sequence);
  return query.answers(std::chrono::steady_clock::now() + budget);
}

}  // namespace kelvane
