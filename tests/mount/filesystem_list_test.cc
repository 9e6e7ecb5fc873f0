#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mount/filesystem_mount.h"

namespace kelvane {
namespace {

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

// A row expects either a parsed list or an error, never both: a non-null `error` selects the
// failure branch, and the rows that set it leave the other two expectations empty.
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
      // The streamed message is evaluated only when the assertion fails, that is, when a list does
      // exist, so dereferencing it there is valid. The mirrored assertion below reads the error on
      // the same grounds.
      ASSERT_FALSE(list.has_value()) << render(*list);
      EXPECT_EQ(list.error().describe(), c.error);
      continue;
    }
    ASSERT_TRUE(list.has_value()) << list.error().describe();
    EXPECT_EQ(render(*list), c.types);
    EXPECT_EQ(join(list->block_types()), c.block_types);
  }
}

// A template, so that it does not depend on the container or string type that types_for returns;
// the names need only convert explicitly to std::string.
template <typename Names>
std::string join_all(const Names& names) {
  std::string text;
  for (const auto& name : names) {
    text += (text.empty() ? "" : " ") + std::string(name);
  }
  return text;
}

PartitionContents ext(const char* type, std::uint32_t compatible, std::uint32_t incompatible,
                      std::uint32_t read_only = 0) {
  return {PartitionContents::Kind::file_system,
          type,
          ExtFeatures{compatible, incompatible, read_only},
          std::nullopt,
          {}};
}

// What mkfs writes: ext4 with filetype, extents, 64bit and flex_bg (and huge_file, dir_nlink,
// extra_isize, metadata_csum); ext3 with a journal; ext2 with neither.
constexpr std::uint32_t kJournal = 0x0004;
// 0x0002 (filetype) + 0x0040 (extents) + 0x0080 (64bit) + 0x0200 (flex_bg).
constexpr std::uint32_t kExt4Incompatible = 0x02c2;
// Includes the two bits of kSparseLarge. The bits beyond those are what rule out ext3 and ext2 in
// the row that combines this mask with plain kFiletype.
constexpr std::uint32_t kExt4ReadOnly = 0x047b;
constexpr std::uint32_t kFiletype = 0x0002;
constexpr std::uint32_t kSparseLarge = 0x0003;

// Only drivers certain to refuse the partition are left out; what is left keeps the list's
// order, and a recognised type the list lacks comes last, to be loaded by its name.
TEST(FilesystemListTypesFor, LeavesOutOnlyDriversCertainToRefuse) {
  using Kind = PartitionContents::Kind;
  struct Case {
    const char* name;
    const char* list;
    PartitionContents contents;
    const char* expected;
  };
  const char* const kDistribution = "\text3\n\text2\nnodev\tproc\n\text4\n\tmsdos\n\tvfat\n\txfs\n";
  const Case cases[] = {
      {"ext4", kDistribution, ext("ext4", kJournal, kExt4Incompatible, kExt4ReadOnly), "ext4"},
      {"ext3 with ext4's read-only features", kDistribution,
       ext("ext4", kJournal, kFiletype, kExt4ReadOnly), "ext4"},
      {"ext3", kDistribution, ext("ext3", kJournal, kFiletype, kSparseLarge), "ext3 ext2 ext4"},
      {"ext3 being recovered", kDistribution,
       ext("ext3", kJournal, kFiletype | 0x0004, kSparseLarge), "ext3 ext4"},
      // The journal-less ext2 that ext3 refuses, each refusal a kernel error line.
      {"ext2", kDistribution, ext("ext2", 0, kFiletype, kSparseLarge), "ext2 ext4"},
      {"ext2 without its driver listed", "\text4\n", ext("ext2", 0, kFiletype, kSparseLarge),
       "ext4 ext2"},
      {"ext4 before its module is loaded", "\txfs\nnodev\tproc\n",
       ext("ext4", kJournal, kExt4Incompatible, kExt4ReadOnly), "ext4"},
      {"FAT never as msdos", kDistribution, {Kind::file_system, "vfat", {}, {}, {}}, "vfat"},
      {"FAT before vfat is loaded",
       "\text4\n\tmsdos\n",
       {Kind::file_system, "vfat", {}, {}, {}},
       "vfat"},
      {"another file system", kDistribution, {Kind::file_system, "btrfs", {}, {}, {}}, "btrfs"},
      {"ntfs by either driver",
       "\tntfs3\n\text4\n",
       {Kind::file_system, "ntfs", {}, {}, {}},
       "ntfs3 ntfs"},
      {"nothing recognised", kDistribution, {}, "ext3 ext2 ext4 vfat xfs"},
      {"two signatures",
       kDistribution,
       {Kind::ambiguous, "", {}, {}, {}},
       "ext3 ext2 ext4 vfat xfs"},
      {"swap", kDistribution, {Kind::other, "swap", {}, {}, {}}, "ext3 ext2 ext4 vfat xfs"},
      {"msdos alone stands for vfat", "\tmsdos\n\text4\n", {}, "vfat ext4"},
      {"no block types", "nodev\tproc\n", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<FilesystemList> list = FilesystemList::parse(c.list);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(join_all(list->types_for(c.contents)), c.expected);
  }
}

}  // namespace
}  // namespace kelvane
