#include "proc/file_locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"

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

// An OFD read lock on byte `byte` of the file `fd` is open on.
void read_lock(int fd, off_t byte) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0) << byte;
}

// The locks a writer conflicts with, taken through another open file description of the image
// than the one asked: a mounted kelvane run's mark alone is none of them.
TEST(ConflictingLock, LeavesOutTheMarkOfAMountedRun) {
  struct Case {
    const char* name;
    std::vector<off_t> bytes;  // read-locked
    bool conflicts;
  };
  const std::vector<Case> cases = {
      {"no lock", {}, false},
      {"the mark of a mounted run", {kMountedMarkByte}, false},
      {"a paused QEMU's locks", {100, 101, kMountedMarkByte}, true},
      {"a lock just before the mark", {kMountedMarkByte - 1}, true},
      {"a lock just past the mark", {kMountedMarkByte + 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing_support::TempDir dir;
    const std::string image = (dir.path() / "pi.img").string();
    ASSERT_TRUE(testing_support::write_file(image, std::string(4096, '\0')));
    const UniqueFd holder(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    const UniqueFd asking(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    for (const off_t byte : c.bytes) {
      read_lock(holder.get(), byte);
    }
    const std::optional<ProcessName> found = conflicting_lock(asking);
    EXPECT_EQ(found.has_value(), c.conflicts);
    if (found && c.conflicts) {
      EXPECT_EQ(found->pid, ::getpid());  // the fdinfo of this process lists the locks
    }
  }
}

// An exclusive flock on the image, held by another process (as crosvm holds it) or through a
// descriptor of this one (as `flock IMAGE kelvane ...` passes it on).
TEST(ExclusiveFlock, IsAnotherProcesssUnlessThisOneHoldsItToo) {
  const testing_support::TempDir dir;
  const std::string image = (dir.path() / "pi.img").string();
  ASSERT_TRUE(testing_support::write_file(image, "x"));
  struct stat status {};
  ASSERT_EQ(::stat(image.c_str(), &status), 0);
  EXPECT_FALSE(exclusive_flock(status).has_value()) << "no lock";

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const auto lock_in_child = [&](int how) {
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, how) != 0 || ::write(ready[1], "x", 1) != 1) {
        ::_exit(1);
      }
      ::pause();
      ::_exit(0);
    }
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    return child;
  };
  const auto ended = [](pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  };

  pid_t child = lock_in_child(LOCK_SH);
  EXPECT_FALSE(exclusive_flock(status).has_value()) << "a shared lock";
  ended(child);

  child = lock_in_child(LOCK_EX);
  const std::optional<ProcessName> holder = exclusive_flock(status);
  ASSERT_TRUE(holder.has_value()) << "another process's exclusive lock";
  EXPECT_EQ(holder->pid, child);
  ended(child);

  const UniqueFd own(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(own.get(), LOCK_EX), 0);
  EXPECT_FALSE(exclusive_flock(status).has_value()) << "held through this process's descriptor";
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace kelvane
