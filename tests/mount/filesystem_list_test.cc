#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mount/filesystem_mount.h"
#include "mount/kernel_fixture.h"

namespace kelvane {
namespace {

using testing_support::KernelTest;
using testing_support::ScopedMount;
using testing_support::write_file;

// "name" for a block-device type, "name*" for a nodev one, separated by spaces.
std::string render(const FilesystemList& list) {
  std::string text;
  for (const FilesystemType& type : list.types()) {
    text += (text.empty() ? "" : " ") + type.name + (type.nodev ? "*" : "");
  }
  return text;
}

std::string join(const std::vector<std::string_view>& names) {
  std::string text;
  for (const std::string_view name : names) {
    if (!text.empty()) {
      text += ' ';
    }
    text += name;
  }
  return text;
}

struct ParseCase {
  const char* name;
  std::string_view text;
  const char* types;        // rendered as above; ignored when `error` is set
  const char* block_types;  // block_types(), space-separated
  const char* error = nullptr;
};

constexpr ParseCase kParseCases[] = {
    {"kernel format", "nodev\tsysfs\nnodev\ttmpfs\n\text3\n\text4\nnodev\tproc\n\tbtrfs\n",
     "sysfs* tmpfs* ext3 ext4 proc* btrfs", "ext3 ext4 btrfs"},
    {"crlf line ends", "\text4\r\nnodev\tproc\r\n\txfs\r\n", "ext4 proc* xfs", "ext4 xfs"},
    {"last line without line feed", "nodev\tproc\n\txfs", "proc* xfs", "xfs"},
    {"unicode white space", "\u3000ext4\u00a0\nnodev\u2003ramfs\n\u0085xfs\u2029\n",
     "ext4 ramfs* xfs", "ext4 xfs"},
    {"blank and white-space lines skipped", "\n   \n\t\n\r\n\text4\n", "ext4", "ext4"},
    {"two fields without nodev skipped", "\text4 extra\ngarbage here\nNODEV\tproc\n\txfs\n", "xfs",
     "xfs"},
    {"nodev with extra fields", "nodev\tfuse\tmore fields\n  nodev   bpf  \n", "fuse* bpf*", ""},
    {"repeated names kept", "\text4\n\text4\nnodev\ttmpfs\n", "ext4 ext4 tmpfs*", "ext4 ext4"},
    {"empty", "", "", ""},
    {"only nodev types", "nodev\tproc\nnodev\tsysfs\n", "proc* sysfs*", ""},
    {"a lone nodev is a name", "nodev\n", "nodev", "nodev"},
    {"four-byte character in a name", "\text\xf0\x9f\x98\x80\n", "ext\xf0\x9f\x98\x80",
     "ext\xf0\x9f\x98\x80"},
    {"invalid byte", "\text4\n\t\xff\n", "", "",
     "invalid data: file-system list line 2 is not valid UTF-8"},
    {"invalid byte in a skipped line", "junk \xfe here\n\text4\n", "", "",
     "invalid data: file-system list line 1 is not valid UTF-8"},
    {"overlong form", "\text4\n\txfs\nnodev\t\xc0\xaf\n", "", "",
     "invalid data: file-system list line 3 is not valid UTF-8"},
    {"surrogate", "\t\xed\xa0\x80\n", "", "",
     "invalid data: file-system list line 1 is not valid UTF-8"},
    {"past U+10FFFF", "\t\xf4\x90\x80\x80\n", "", "",
     "invalid data: file-system list line 1 is not valid UTF-8"},
    {"cut-off sequence at the end", "\text4\n\t\xe3\x80", "", "",
     "invalid data: file-system list line 2 is not valid UTF-8"},
    {"stray continuation byte", "\t\x80xfs\n", "", "",
     "invalid data: file-system list line 1 is not valid UTF-8"},
};

TEST(FilesystemListParse, FollowsTheKernelListRules) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    const Result<FilesystemList> list = FilesystemList::parse(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(list.has_value()) << render(*list);
      EXPECT_EQ(list.error().describe(), c.error);
      continue;
    }
    ASSERT_TRUE(list.has_value()) << list.error().describe();
    EXPECT_EQ(render(*list), c.types);
    EXPECT_EQ(join(list->block_types()), c.block_types);
  }
}

// The first 2 KiB of a partition holding an ext super block with these fields.
std::vector<std::uint8_t> ext_head(std::uint32_t revision, std::uint32_t incompatible,
                                   std::uint16_t magic = 0xEF53) {
  std::vector<std::uint8_t> head(2048, 0);
  const auto put = [&head](std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
      head[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  };
  put(1024 + 0x38, magic, 2);
  put(1024 + 0x4C, revision, 4);
  put(1024 + 0x60, incompatible, 4);
  return head;
}

// Only the ext drivers are ever skipped, and only where the super block makes them refuse.
TEST(FilesystemListBlockTypesFor, SkipsOnlyTypesCertainToRefuse) {
  const Result<FilesystemList> list =
      FilesystemList::parse("\text3\n\text2\nnodev\tproc\n\text4\n\tvfat\n\txfs\n");
  ASSERT_TRUE(list.has_value());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> head;
    const char* expected;
  };
  const Case cases[] = {
      {"no ext super block", std::vector<std::uint8_t>(2048, 0), "vfat xfs"},
      {"other magic", ext_head(1, 0x2c2, 0x1234), "vfat xfs"},
      // What mkfs.ext4 makes: filetype, extents, 64bit, flex_bg.
      {"ext4 features", ext_head(1, 0x2c2), "ext4 vfat xfs"},
      {"journal being recovered", ext_head(1, 0x0006), "ext3 ext4 vfat xfs"},
      {"ext2 features", ext_head(1, 0x0012), "ext3 ext2 ext4 vfat xfs"},
      {"revision 0 has no feature fields", ext_head(0, 0x2c2), "ext3 ext2 ext4 vfat xfs"},
      {"too short to tell", std::vector<std::uint8_t>(1100, 0), "ext3 ext2 ext4 vfat xfs"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join(list->block_types_for(c.head)), c.expected) << c.name;
  }
  // With nothing left, everything is tried.
  const Result<FilesystemList> ext_only = FilesystemList::parse("\text3\n\text4\n");
  ASSERT_TRUE(ext_only.has_value());
  EXPECT_EQ(join(ext_only->block_types_for(std::vector<std::uint8_t>(2048, 0))), "ext3 ext4");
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
    EXPECT_EQ(list ? render(*list) : list.error().describe(), c.expected);
  }
}

}  // namespace
}  // namespace kelvane
