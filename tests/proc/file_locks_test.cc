#include "proc/file_locks.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <optional>
#include <string>
#include <string_view>

namespace kelvane {
namespace {

struct LockCase {
  std::string_view line;
  std::optional<std::string> read;  // "KIND [waiting] ACCESS PID MAJOR:MINOR INODE START-END"
};

std::optional<std::string> shown(const std::optional<LockLine>& lock) {
  if (!lock) {
    return std::nullopt;
  }
  return std::string(lock->kind) + (lock->waiting ? " waiting " : " ") + std::string(lock->access) +
         " " + std::to_string(lock->pid) + " " + std::to_string(::major(lock->device)) + ":" +
         std::to_string(::minor(lock->device)) + " " + std::to_string(lock->inode) + " " +
         std::to_string(lock->start) + "-" + (lock->end ? std::to_string(*lock->end) : "EOF");
}

TEST(LockLine, ReadsTheLinesOfProcLocks) {
  const LockCase cases[] = {
      {"1: FLOCK  ADVISORY  WRITE 1234 08:02:1577 0 EOF", "FLOCK WRITE 1234 8:2 1577 0-EOF"},
      {"2: POSIX  ADVISORY  READ 4321 fe:00:1234 100 101", "POSIX READ 4321 254:0 1234 100-101"},
      {"3: OFDLCK ADVISORY  READ -1 fe:00:1234 0 EOF", "OFDLCK READ -1 254:0 1234 0-EOF"},
      {"4: FLOCK  ADVISORY  READ 9 00:1a:4026531840 0 EOF", "FLOCK READ 9 0:26 4026531840 0-EOF"},
      // a process waiting for the lock above it, as kernels before and after 5.16 indent it
      {"1: -> FLOCK  ADVISORY  WRITE 1301 08:02:1577 0 EOF",
       "FLOCK waiting WRITE 1301 8:2 1577 0-EOF"},
      {"1:  -> FLOCK  ADVISORY  WRITE 1302 08:02:1577 0 EOF",
       "FLOCK waiting WRITE 1302 8:2 1577 0-EOF"},
      // a lease: its state where the others have ADVISORY, and two words of it
      {"5: LEASE  ACTIVE    READ 800 08:02:99 0 EOF", "LEASE READ 800 8:2 99 0-EOF"},
      {"6: LEASE  BREAKER  UNLCK 800 08:02:99 0 EOF", "LEASE UNLCK 800 8:2 99 0-EOF"},
      {"7: DELEG  ACTIVE    READ 0 103:05:7 0 EOF", "DELEG READ 0 259:5 7 0-EOF"},  // hex major
      // a descriptor's fdinfo, after its "lock:"
      {"\t1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF", "FLOCK WRITE 1234 0:5 87 0-EOF"},
      {"8: FLOCK  ADVISORY  WRITE 1234 <none>:0 0 EOF", std::nullopt},  // no inode
      {"9: FLOCK  ADVISORY  WRITE 1234 08:02 0 EOF", std::nullopt},
      {"9: FLOCK  ADVISORY  WRITE 1234 08:zz:1577 0 EOF", std::nullopt},
      {"9: FLOCK  ADVISORY  WRITE 1234 08:02:x 0 EOF", std::nullopt},
      {"9: FLOCK  ADVISORY  WRITE x 08:02:1577 0 EOF", std::nullopt},
      {"9: FLOCK  ADVISORY  WRITE 1234 08:02:1577 0 END", std::nullopt},
      {"9: FLOCK  ADVISORY  WRITE 1234 08:02:1577 EOF", std::nullopt},   // no start
      {"9: FLOCK 1234 08:02:1577 0 EOF", std::nullopt},                  // no access
      {"9 FLOCK  ADVISORY  WRITE 1234 08:02:1577 0 EOF", std::nullopt},  // no "N:"
      {"x: FLOCK  ADVISORY  WRITE 1234 08:02:1577 0 EOF", std::nullopt},
      {"9: FLOCK  ADVISORY  WRITE 1234 08:02:1577 0 EOF a b c d", std::nullopt},
      {"", std::nullopt},
      {"\x01\xff garbage", std::nullopt},
  };
  for (const LockCase& c : cases) {
    EXPECT_EQ(shown(parse_lock_line(c.line)), c.read)
        << testing::PrintToString(std::string(c.line));
  }
}

}  // namespace
}  // namespace kelvane
