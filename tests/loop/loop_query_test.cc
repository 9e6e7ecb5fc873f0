// The asking child's effect on the process that starts it: none but the answers. Needs no root
// and no loop device: nodes that do not exist answer too.
#include "loop/loop_query.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// The child may share this process's memory, its thread storage and so the caller's errno. While
// it asks, the caller keeps failing a call of its own and reads errno right after: every read
// must give that call's error, and every answer the child's own (a missing node's ENOENT), never
// the other side's. A child that went through the C library's wrappers writes the caller's errno
// between the two steps here thousands of times a round, and reads the caller's EBADF into its
// answers as often.
TEST(LoopQuery, LeavesTheCallersErrnoAlone) {
  const testing_support::TempDir dir("kelvane-query");
  ASSERT_FALSE(dir.path().empty());
  std::vector<std::string> nodes;
  for (int i = 0; i < 2000; ++i) {
    nodes.push_back((dir.path() / ("loop" + std::to_string(i))).string());
  }
  int callers_errno_changed = 0;
  int answers_not_their_own = 0;
  for (int round = 0; round < 20; ++round) {
    LoopQuery query(nodes, false);
    for (const auto until = std::chrono::steady_clock::now() + 20ms;
         std::chrono::steady_clock::now() < until;) {
      (void)::close(-1);
      if (errno != EBADF) {
        ++callers_errno_changed;
      }
    }
    const LoopAnswers asked = query.answers(std::chrono::steady_clock::now() + 10s);
    ASSERT_EQ(asked.error, 0);
    ASSERT_EQ(asked.answers.size(), nodes.size());
    for (const LoopAnswer& answer : asked.answers) {
      if (answer.error != ENOENT || answer.opened) {
        ++answers_not_their_own;
      }
    }
  }
  EXPECT_EQ(callers_errno_changed, 0);
  EXPECT_EQ(answers_not_their_own, 0);
}

// A sanitizer's allocator maps memory of its own as it goes (a region for each size of block
// when first used, blocks freed kept in quarantine), and so does qemu-user, which lays out the
// memory of the program it runs itself: there, only the shared mappings, which neither makes,
// are counted.
#if defined(__SANITIZE_ADDRESS__) || defined(KELVANE_TESTS_UNDER_EMULATOR)
constexpr bool kAllocatorMapsAsItGoes = true;
#else
constexpr bool kAllocatorMapsAsItGoes = false;
#endif

// What this process holds: its descriptors, its shared mappings (the query's answers) and the
// bytes of its anonymous mappings (its child's stack among them: the kernel merges it with its
// neighbours into one line of /proc/self/maps), as /proc/self/maps lists them.
struct Held {
  int descriptors = 0;
  int shared_mappings = 0;
  std::uint64_t anonymous_bytes = 0;
  friend bool operator==(const Held&, const Held&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Held& held) {
    return out << held.descriptors << " descriptors, " << held.shared_mappings
               << " shared mappings, " << held.anonymous_bytes << " bytes mapped anonymously";
  }
};

Held held_now() {
  Held held;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++held.descriptors;
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // "start-end perms offset device inode [path]"
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, path;
    fields >> range >> permissions >> offset >> device >> inode >> path;
    if (permissions.size() == 4 && permissions[3] == 's') {
      ++held.shared_mappings;
    }
    if (path.empty() && !kAllocatorMapsAsItGoes) {
      const std::size_t dash = range.find('-');
      held.anonymous_bytes += std::stoull(range.substr(dash + 1), nullptr, 16) -
                              std::stoull(range.substr(0, dash), nullptr, 16);
    }
  }
  return held;
}

// Whether a child of this process is left, ended or not (__WALL: one without SIGCHLD too).
bool child_left() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG | __WALL) != -1 || errno != ECHILD;
}

// However a query ends (answered, timed out and its child killed, dropped unasked, or unable
// to start), it leaves no descriptor, no mapping and no child behind.
TEST(LoopQuery, LeavesNothingBehind) {
  const testing_support::TempDir dir("kelvane-query");
  ASSERT_FALSE(dir.path().empty());
  std::vector<std::string> nodes;
  // Few enough that their answers are no allocation of a mapping of its own (a sanitizer's
  // allocator would keep that one mapped after it is freed), enough that a child cannot have
  // asked them all by a deadline that has passed already.
  for (int i = 0; i < 400; ++i) {
    nodes.push_back((dir.path() / ("loop" + std::to_string(i))).string());
  }
  (void)ask_loop_devices(nodes, 10s, false);  // the allocator's own first mappings
  enum class End { answered, timed_out, dropped, not_started };
  const struct {
    const char* name;
    End end;
  } cases[] = {
      {"answered", End::answered},
      {"timed out", End::timed_out},
      {"dropped unasked", End::dropped},
      {"not started: no descriptor left for its pipe", End::not_started},
  };
  for (const auto& c : cases) {
    const Held before = held_now();
    {
      rlimit limit{};
      ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
      if (c.end == End::not_started) {
        rlimit none = limit;
        none.rlim_cur = 0;  // no new descriptor at all
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
      }
      LoopQuery query(nodes, false);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
      const auto now = std::chrono::steady_clock::now();
      if (c.end == End::answered) {
        const LoopAnswers asked = query.answers(now + 10s);
        EXPECT_EQ(asked.answers.size(), nodes.size()) << c.name;
      } else if (c.end == End::timed_out) {
        const LoopAnswers asked = query.answers(now);
        EXPECT_EQ(asked.error, 0) << c.name;
        EXPECT_LT(asked.answers.size(), nodes.size()) << c.name;
      } else if (c.end == End::not_started) {
        EXPECT_EQ(query.answers(now + 10s).error, EMFILE) << c.name;
      }
    }
    EXPECT_EQ(held_now(), before) << c.name;
    EXPECT_FALSE(child_left()) << c.name;
  }
}

}  // namespace
}  // namespace kelvane
