#include "mount/filesystem_mount.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "loop/loop_device.h"
#include "proc/mount_table.h"
#include "support/case_name.h"
#include "support/kernel_fixture.h"
#include "support/sizes.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing_support::is_mount_point;
using testing_support::KernelTest;
using testing_support::mount_at;
using testing_support::ScopedMount;
using testing_support::write_file;

using testing_support::kMiB;

enum class Source { ext4_device, label, empty };

struct MountCase {
  const char* name;
  std::string_view list;
  Source source;
  bool target_exists;
  unsigned long flags;
  std::optional<std::string_view> data;
  const char* accepted;  // the type that mounts, or nullptr when `error` is expected
  Error error;
};

// tmpfs needs no device: listed as a block type it mounts on any source, which shows
// whether an attempt was made at all.
const MountCase kMountCases[] = {
    {"LaterTypeAccepted", "\tbtrfs\n\txfs\n\text4\n", Source::ext4_device, true, 0, {}, "ext4", {}},
    {"NodevTypesNeverTried",
     "nodev\ttmpfs\n\text4\n",
     Source::ext4_device,
     true,
     0,
     {},
     "ext4",
     {}},
    {"LastErrorWins",
     "\tnosuchfs\n\txfs\n",
     Source::ext4_device,
     true,
     0,
     {},
     nullptr,
     Error::os(EINVAL)},
    {"LastErrorWinsReversed",
     "\txfs\n\tnosuchfs\n",
     Source::ext4_device,
     true,
     0,
     {},
     nullptr,
     Error::os(ENODEV)},
    {"MissingTarget",
     "\tbtrfs\n\text4\n",
     Source::ext4_device,
     false,
     0,
     {},
     nullptr,
     Error::os(ENOENT)},
    {"NoBlockTypes",
     "nodev\ttmpfs\n",
     Source::label,
     true,
     0,
     {},
     nullptr,
     Error::not_found("no supported file systems found")},
    {"EmptyList",
     "",
     Source::label,
     true,
     0,
     {},
     nullptr,
     Error::not_found("no supported file systems found")},
    {"FlagsAndDataPassed", "\ttmpfs\n", Source::label, true, MS_RDONLY, "size=1m", "tmpfs", {}},
    {"EmptySourceIsNull", "\ttmpfs\n", Source::empty, true, 0, {}, "tmpfs", {}},
};

// The case's name stands for it in test names and messages.
void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

class MountFilesystemTest : public KernelTest, public ::testing::WithParamInterface<MountCase> {};

TEST_P(MountFilesystemTest, TriesBlockTypesInOrder) {
  const MountCase& c = GetParam();
  const Result<FilesystemList> list = FilesystemList::parse(c.list);
  ASSERT_TRUE(list.has_value());
  const fs::path target = c.target_exists ? make_dir("target") : dir_ / "missing";

  std::string source = c.source == Source::label ? "kelvane-test" : "";
  // Held until the end: autoclear would free the device once nothing has it open.
  std::optional<testing_support::TakenDevice> device;
  if (c.source == Source::ext4_device) {
    const Result<LoopAllocator> control = LoopAllocator::open();
    ASSERT_TRUE(control.has_value()) << control.error().describe();
    Result<testing_support::TakenDevice> taken = testing_support::take_device(
        *control, make_ext4_image("image", 0, 8 * kMiB),
        [](LoopBinding binding) { return binding.set_autoclear(true); });
    ASSERT_TRUE(taken.has_value()) << taken.error().describe();
    ASSERT_TRUE(taken->attached.has_value()) << taken->attached.error().describe();
    device.emplace(std::move(*taken));
    source = device->node.device_path().value_or("");
  }

  const Result<MountedFilesystem> mounted =
      mount_filesystem(source, target.string(), *list, c.flags, c.data);
  const std::optional<testing_support::MountEntry> entry = mount_at(target);
  if (c.accepted == nullptr) {
    ASSERT_FALSE(mounted.has_value()) << mounted->type;
    EXPECT_EQ(mounted.error(), c.error) << mounted.error().describe();
    EXPECT_FALSE(entry.has_value()) << entry->type;
    return;
  }
  ASSERT_TRUE(mounted.has_value()) << mounted.error().describe();
  EXPECT_EQ(mounted->type, c.accepted);
  EXPECT_EQ(mounted->target, target.string());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->type, c.accepted);
  EXPECT_EQ(entry->source, source.empty() ? "none" : source);

  struct statvfs stats {};
  ASSERT_EQ(::statvfs(target.c_str(), &stats), 0);
  EXPECT_EQ((stats.f_flag & ST_RDONLY) != 0, (c.flags & MS_RDONLY) != 0);
  if (c.data) {  // size=1m
    EXPECT_EQ(stats.f_blocks * stats.f_frsize, kMiB);
  }
}

INSTANTIATE_TEST_SUITE_P(Kernel, MountFilesystemTest, ::testing::ValuesIn(kMountCases),
                         testing_support::CaseName());

// A NUL byte in any argument is refused before the list's tmpfs could be mounted.
TEST_F(KernelTest, MountFilesystemRefusesNulBytesBeforeAnyAttempt) {
  const Result<FilesystemList> list = FilesystemList::parse("\ttmpfs\n");
  ASSERT_TRUE(list.has_value());
  const std::string target = make_dir("target").string();
  const std::string nul(1, '\0');
  struct Case {
    std::string source;
    std::string target;
    std::optional<std::string> data;
  };
  const Case cases[] = {
      {"kelvane" + nul + "test", target, {}},
      {"kelvane-test", target + nul + "x", {}},
      {"kelvane-test", target, "size=1m" + nul + "x"},
  };
  for (const Case& c : cases) {
    const Result<MountedFilesystem> mounted =
        mount_filesystem(c.source, c.target, *list, 0, c.data);
    ASSERT_FALSE(mounted.has_value());
    EXPECT_EQ(mounted.error(), Error::invalid_data("mount argument holds a NUL byte"));
    EXPECT_FALSE(is_mount_point(target));
  }
}

// mountinfo writes a space, a tab, a line feed and a backslash in a mount point as \040, \011,
// \012 and \134; mount_point_of and find_mount give the path itself back, whatever it holds.
TEST_F(KernelTest, MountPointOfUndoesTheKernelsEscapes) {
  // The last: the four bytes of an escape typed into a name, which the kernel writes with its
  // backslash escaped in turn.
  const char* const names[] = {
      "plain",       "with space",  "with\ttab",        "with\nline feed",
      "back\\slash", " \t\n\\ all", "ends in a space ", "\\040 typed",
  };
  for (const char* name : names) {
    const fs::path point = make_dir(name);
    const testing_support::ScopedMount tmpfs("kelvane-test", point, "tmpfs", 0, "size=64k");
    ASSERT_TRUE(tmpfs.mounted());
    struct stat status {};
    ASSERT_EQ(::stat(point.c_str(), &status), 0) << point;

    const std::optional<MountPlace> place = find_mount(status.st_dev);
    ASSERT_TRUE(place.has_value()) << point;
    EXPECT_EQ(place->path, point.string());
    EXPECT_EQ(place->pid, 0) << "found in this process's own namespace";
  }
}

// /proc replaced by a tmpfs inside the test's namespace, with or without a list.
TEST_F(KernelTest, FilesystemListLoadReportsReadAndDecodeErrors) {
  struct Case {
    const char* name;
    const char* contents;  // nullptr: no /proc/filesystems at all
    const char* expected;  // rendered list or error description
  };
  constexpr Case kCases[] = {
      {"missing", nullptr, "No such file or directory (os error 2)"},
      {"not UTF-8", "\text4\n\t\xff\n", "invalid data: file-system list line 2 is not valid UTF-8"},
      {"readable", "\text4\nnodev\tproc\n", "ext4 proc*"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ScopedMount proc("kelvane-test", "/proc", "tmpfs", 0, "size=64k");
    ASSERT_TRUE(proc.mounted());
    if (c.contents != nullptr) {
      ASSERT_TRUE(write_file("/proc/filesystems", c.contents));
    }
    const Result<FilesystemList> list = FilesystemList::load();
    std::string seen = list ? "" : list.error().describe();
    for (const FilesystemType& type : list ? list->types() : std::vector<FilesystemType>{}) {
      seen += (seen.empty() ? "" : " ") + type.name + (type.nodev ? "*" : "");
    }
    EXPECT_EQ(seen, c.expected);
  }
}

}  // namespace
}  // namespace kelvane
