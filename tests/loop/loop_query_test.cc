// The asking child's effect on the process that starts it: none but the answers. Needs no root
// and no loop device: nodes that do not exist answer too.
#include "loop/loop_query.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

}  // namespace
}  // namespace kelvane
