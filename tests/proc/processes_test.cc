#include "proc/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The access mode of an fdinfo text, as the kernel writes it.
TEST(AccessModeTest, ReadsTheOctalFlagsLine) {
  struct Case {
    const char* text;
    std::optional<int> mode;
  };
  const std::vector<Case> cases = {
      {"pos:\t0\nflags:\t02100002\nmnt_id:\t28\nino:\t88\n", O_RDWR},  // QEMU's drive
      {"pos:\t0\nflags:\t0100001\nmnt_id:\t28\n", O_WRONLY},
      {"pos:\t0\nflags:\t0104000\nmnt_id:\t28\n", O_RDONLY},  // O_NONBLOCK | O_LARGEFILE
      {"pos:\t0\nflags:\t02\n", O_RDWR},                      // the last line, no line feed after
      {"flags:\t01\n", O_WRONLY},
      {"pos:\t0\nflags:\t0103\n", O_ACCMODE},  // as given: the kernel writes no such mode
      {"pos:\t0\nmnt_id:\t28\n", std::nullopt},
      {"pos:\t0\nflags:\tx\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(access_mode(c.text), c.mode) << testing::PrintToString(std::string(c.text));
  }
}

// A block device node of this machine, to point the fixtures' descriptors at; empty if none.
std::string some_block_device(struct stat& status) {
  DIR* const dev = ::opendir("/dev");
  std::string found;
  while (const dirent* entry = dev == nullptr ? nullptr : ::readdir(dev)) {
    const std::string path = std::string("/dev/") + entry->d_name;
    if (::stat(path.c_str(), &status) == 0 && S_ISBLK(status.st_mode)) {
      found = path;
      break;
    }
  }
  if (dev != nullptr) {
    ::closedir(dev);
  }
  return found;
}

// A /proc of processes made of links and texts: PID/comm, PID/fd/N, PID/fdinfo/N.
class FakeProc {
 public:
  explicit FakeProc(const TempDir& dir) : root_(dir.path() / "proc") {
    fs::create_directories(root_ / "self");  // not a process: passed over
  }

  // The process `pid`, named `name`, with no descriptors yet.
  void process(int pid, const std::string& name) {
    const fs::path folder = root_ / std::to_string(pid);
    fs::create_directories(folder / "fd");
    fs::create_directories(folder / "fdinfo");
    EXPECT_TRUE(testing_support::write_file(folder / "comm", name + "\n"));
  }
  // Its descriptor `fd` on `target`, with `flags` in its fdinfo (none: no fdinfo, as for a
  // descriptor closed between the two looks).
  void descriptor(int pid, int fd, const std::string& target, std::optional<std::string> flags) {
    const fs::path folder = root_ / std::to_string(pid);
    fs::create_symlink(target, folder / "fd" / std::to_string(fd));
    if (flags) {
      EXPECT_TRUE(testing_support::write_file(folder / "fdinfo" / std::to_string(fd),
                                              "pos:\t0\n" + *flags + "mnt_id:\t28\n"));
    }
  }

  // Its PID/maps, and the PID/map_files link of `range` to `target` (none: no link).
  void maps(int pid, const std::string& text, const std::string& range = "",
            const std::string& target = "") {
    const fs::path folder = root_ / std::to_string(pid);
    EXPECT_TRUE(testing_support::write_file(folder / "maps", text));
    if (!range.empty()) {
      fs::create_directories(folder / "map_files");
      fs::create_symlink(target, folder / "map_files" / range);
    }
  }

  [[nodiscard]] std::string path() const { return root_.string(); }

 private:
  fs::path root_;
};

// A descriptor of a fixture process: where its link leads, and its fdinfo's flags line (none:
// no fdinfo, as for a descriptor closed between the two looks).
struct Descriptor {
  int pid;
  int fd;
  enum class To { device, other_file, nothing } to;
  std::optional<std::string> flags;
};

// Each case: the descriptors of a fixture /proc (process 0 standing for this one), and whom
// writer_of finds for the device: "process 200 (p200)", "none", or "untold PATH (errno)".
TEST(WriterOfTest, FindsAProcessWithTheDeviceOpenForWriting) {
  struct stat device {};
  const std::string node = some_block_device(device);
  if (node.empty()) {
    GTEST_SKIP() << "no block device node in /dev to point the fixtures at";
  }
  const auto number = static_cast<std::uint64_t>(device.st_rdev);
  using To = Descriptor::To;
  struct Case {
    const char* name;
    std::vector<Descriptor> descriptors;
    std::string found;
  };
  const std::vector<Case> cases = {
      {"a writer", {{200, 3, To::device, "flags:\t0100002\n"}}, "process 200 (p200)"},
      {"a writer with O_WRONLY", {{200, 4, To::device, "flags:\t01\n"}}, "process 200 (p200)"},
      {"a reader (udev's probe)", {{100, 3, To::device, "flags:\t0104000\n"}}, "none"},
      {"a writer of another file", {{200, 0, To::other_file, "flags:\t02\n"}}, "none"},
      {"this process", {{0, 7, To::device, "flags:\t02\n"}}, "none"},
      {"a process that ended while looked at", {{150, 4, To::nothing, "flags:\t02\n"}}, "none"},
      {"a descriptor closed between its link and its fdinfo",
       {{150, 5, To::device, std::nullopt}},
       "none"},
      {"a writer after a reader",
       {{100, 3, To::device, "flags:\t00\n"}, {200, 9, To::device, "flags:\t02\n"}},
       "process 200 (p200)"},
      {"an fdinfo without its flags line",
       {{300, 3, To::device, ""}},
       "untold 300/fdinfo/3 (" + std::to_string(ENODATA) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::string other_file = (dir.path() / "plain.txt").string();
    ASSERT_TRUE(testing_support::write_file(other_file, "x"));
    FakeProc proc(dir);
    for (const Descriptor& d : c.descriptors) {
      const int pid = d.pid == 0 ? ::getpid() : d.pid;
      proc.process(pid, "p" + std::to_string(pid));
      const std::string target = d.to == To::device       ? node
                                 : d.to == To::other_file ? other_file
                                                          : (dir.path() / "gone").string();
      proc.descriptor(pid, d.fd, target, d.flags);
    }
    const auto found = writer_of(number, proc.path());
    std::string words;
    if (!found) {
      words = "untold " + found.error().path.substr(proc.path().size() + 1) + " (" +
              std::to_string(found.error().error) + ")";
    } else {
      words = *found ? "process " + std::to_string((*found)->pid) + " (" + (*found)->name + ")"
                     : "none";
    }
    EXPECT_EQ(words, c.found);
  }
}

#ifndef KELVANE_TESTS_UNDER_EMULATOR
// How a policy hides a writer from this process, even as root: its PID/fd folder unreadable
// (EACCES, as for a process of another user without the rights that pass over modes), or each
// look at a descriptor refused (EACCES or EPERM, as a security module or a sandbox's supervisor
// answers); or not at all.
enum class Hidden { not_at_all, folder_unreadable, descriptor_refused };

// writer_of in a child process that has lost the capabilities that pass over file modes and,
// for `Hidden::descriptor_refused`, whose statx calls fail with `error` (a seccomp filter): 0
// none found, 1 the writer, 2 untold, 3 the child could not be set up.
int look_while_hidden(std::uint64_t number, const std::string& proc, Hidden hidden, int error) {
  const pid_t child = ::fork();
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (::syscall(SYS_capget, &header, caps) != 0) {
      ::_exit(3);
    }
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      caps[cap / 32].effective &= ~(1u << (cap % 32));
    }
    if (::syscall(SYS_capset, &header, caps) != 0) {
      ::_exit(3);
    }
    if (hidden == Hidden::descriptor_refused) {
      sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_statx, 0, 1),
          BPF_STMT(BPF_RET | BPF_K,
                   SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        ::_exit(3);
      }
    }
    const auto found = writer_of(number, proc);
    ::_exit(!found ? 2 : *found && (*found)->pid == 200 ? 1 : 0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return 3;
  }
  return WEXITSTATUS(status);
}

// A writer that a policy hides is passed over, as one in another pid namespace is (its /proc
// lists it not at all): the look goes on and finds no writer, rather than leaving it untold.
TEST(WriterOfTest, PassesOverAProcessAPolicyHides) {
  struct stat device {};
  const std::string node = some_block_device(device);
  ASSERT_FALSE(node.empty()) << "no block device node in /dev to point the fixtures at";
  struct Case {
    const char* name;
    Hidden hidden;
    int error;
    int found;  // as look_while_hidden returns it
  };
  const std::vector<Case> cases = {
      {"seen", Hidden::not_at_all, 0, 1},
      {"its descriptors' folder unreadable", Hidden::folder_unreadable, 0, 0},
      {"its descriptors refused with EACCES", Hidden::descriptor_refused, EACCES, 0},
      {"its descriptors refused with EPERM", Hidden::descriptor_refused, EPERM, 0},
      {"its descriptors refused with EIO", Hidden::descriptor_refused, EIO, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    FakeProc proc(dir);
    proc.process(200, "p200");
    proc.descriptor(200, 3, node, "flags:\t0100002\n");
    if (c.hidden == Hidden::folder_unreadable) {
      fs::permissions(fs::path(proc.path()) / "200" / "fd", fs::perms::none);
    }
    EXPECT_EQ(look_while_hidden(static_cast<std::uint64_t>(device.st_rdev), proc.path(), c.hidden,
                                c.error),
              c.found)
        << "0: none found, 1: the writer, 2: untold, 3: the child could not be set up";
    fs::permissions(fs::path(proc.path()) / "200" / "fd", fs::perms::owner_all);
  }
}
#endif

// The same look for a regular file: its descriptors, and its shared writable mappings, which
// outlive the descriptor they were made through ("process 200 (p200)", "none").
TEST(WriterOfTest, FindsAProcessThatWritesAFile) {
  struct Case {
    const char* name;
    std::optional<std::string> flags;  // a descriptor of the file with this fdinfo; none: none
    std::string maps;  // PID/maps: FILE stands for the file's device and inode, LAYER for its
                       // inode on another device
    std::string found;
    // PID/map_files/7f2c1000-7f2c9000 leads to: IMAGE the file, OTHER another one, "" no link
    std::string map_file = "";
    bool mappings_only = false;  // the look for a file a lease proved nobody else has open
  };
  const std::string mapped = "7f2c1000-7f2c9000 ";
  const std::vector<Case> cases = {
      {"a descriptor for writing", "flags:\t0100002\n", "", "process 200 (p200)"},
      {"a descriptor for reading", "flags:\t0100000\n", "", "none"},
      {"a kelvane run's descriptor, marked: its loop devices write",
       "flags:\t0100002\nlock:\t1: OFDLCK ADVISORY  READ -1 LOCKED 201 201\n", "", "none"},
      {"a descriptor for writing with another lock",
       "flags:\t0100002\nlock:\t1: OFDLCK ADVISORY  READ -1 LOCKED 100 100\n", "",
       "process 200 (p200)"},
      {"a shared writable mapping", std::nullopt, mapped + "rw-s 00000000 FILE /pi.img\n",
       "process 200 (p200)"},
      {"a mapping among others", std::nullopt,
       "00400000-00401000 r-xp 00000000 08:01 12 /bin/x\n" + mapped + "rw-s 00000000 FILE /pi.img",
       "process 200 (p200)"},
      {"a shared mapping for reading", std::nullopt, mapped + "r--s 00000000 FILE /pi.img\n",
       "none"},
      {"a private writable mapping", std::nullopt, mapped + "rw-p 00000000 FILE /pi.img\n", "none"},
      {"a shared writable mapping of another file", std::nullopt,
       mapped + "rw-s 00000000 00:01 1 /dev/zero\n", "none"},
      {"a line without its offset", std::nullopt, mapped + "rw-s FILE /pi.img\n", "none"},
      // An overlay's file mapped: kernels before 6.9 name the layer's file in PID/maps.
      {"a mapping of the file's inode elsewhere, whose link leads to the file", std::nullopt,
       mapped + "rw-s 00000000 LAYER /pi.img\n", "process 200 (p200)", "IMAGE"},
      {"a mapping of the file's inode elsewhere, whose link leads to another file", std::nullopt,
       mapped + "rw-s 00000000 LAYER /other.img\n", "none", "OTHER"},
      {"a mapping of the file's inode elsewhere, unmapped before its link is read", std::nullopt,
       mapped + "rw-s 00000000 LAYER /pi.img\n", "none"},
      {"a descriptor for writing, where only mappings are looked for", "flags:\t0100002\n", "",
       "none", "", true},
      {"a shared writable mapping, where only mappings are looked for", std::nullopt,
       mapped + "rw-s 00000000 FILE /pi.img\n", "process 200 (p200)", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::string image = (dir.path() / "pi.img").string();
    ASSERT_TRUE(testing_support::write_file(image, "x"));
    struct stat status {};
    ASSERT_EQ(::stat(image.c_str(), &status), 0);
    char device[32];
    std::snprintf(device, sizeof device, "%02x:%02x %llu", ::major(status.st_dev),
                  ::minor(status.st_dev), static_cast<unsigned long long>(status.st_ino));
    FakeProc proc(dir);
    proc.process(200, "p200");
    if (c.flags) {
      std::string flags = *c.flags;
      if (const std::size_t at = flags.find("LOCKED"); at != std::string::npos) {
        char locked[48];
        std::snprintf(locked, sizeof locked, "%02x:%02x:%llu", ::major(status.st_dev),
                      ::minor(status.st_dev), static_cast<unsigned long long>(status.st_ino));
        flags.replace(at, 6, locked);
      }
      proc.descriptor(200, 3, image, flags);
    }
    std::string maps = c.maps;
    if (const std::size_t at = maps.find("FILE"); at != std::string::npos) {
      maps.replace(at, 4, device);
    }
    if (const std::size_t at = maps.find("LAYER"); at != std::string::npos) {
      char layer[32];
      std::snprintf(layer, sizeof layer, "%02x:%02x %llu", ::major(status.st_dev) + 1,
                    ::minor(status.st_dev), static_cast<unsigned long long>(status.st_ino));
      maps.replace(at, 5, layer);
    }
    const std::string other = (dir.path() / "other.img").string();
    ASSERT_TRUE(testing_support::write_file(other, "y"));
    proc.maps(200, maps, c.map_file.empty() ? "" : "7f2c1000-7f2c9000",
              c.map_file == "IMAGE" ? image : other);
    const auto found =
        writer_of(WriteTarget{0, FileIdentity::of(status), c.mappings_only}, proc.path());
    ASSERT_TRUE(found.has_value()) << found.error().path;
    EXPECT_EQ(
        *found ? "process " + std::to_string((*found)->pid) + " (" + (*found)->name + ")" : "none",
        c.found);
  }
}

// No /proc at all cannot tell.
TEST(WriterOfTest, CannotTellWithoutProc) {
  const TempDir dir;
  const auto found = writer_of(1, (dir.path() / "none").string());
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().process.pid, 0);
  EXPECT_EQ(found.error().error, ENOENT);
}

// The pids of a /proc folder are its entries that are numbers and nothing else.
TEST(ListedPidsTest, TakesTheEntriesThatAreNumbers) {
  const TempDir dir;
  for (const char* entry : {"1", "200", "self", "sys", "12a", "-3", "007x"}) {
    fs::create_directories(dir.path() / entry);
  }
  const Result<UniqueFd> proc = open_file(dir.path().string(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(proc.has_value());
  std::expected<std::vector<int>, int> pids = listed_pids(*proc);
  ASSERT_TRUE(pids.has_value());
  std::sort(pids->begin(), pids->end());
  EXPECT_EQ(*pids, (std::vector<int>{1, 200}));
}

}  // namespace
}  // namespace kelvane
