// The kernel log's records as /dev/kmsg hands them out, which of them name a device, and the
// ext4 driver's words for the features it cannot mount. Needs no root: the records are text.
#include "mount/kernel_log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {
namespace {

TEST(KernelLog, RecordsGiveTheirTextWithoutTheHeaderOrTheKeys) {
  struct Case {
    const char* name;
    std::string_view record;
    std::optional<std::string_view> text;
  };
  const Case cases[] = {
      {"a record", "3,1234,5678,-;EXT4-fs (loop3): bad geometry\n",
       "EXT4-fs (loop3): bad geometry"},
      {"with keys after it",
       "6,99,100,-,caller=T1;loop3: detected capacity change\n SUBSYSTEM=block\n",
       "loop3: detected capacity change"},
      {"a ';' in the text stays", "4,1,2,-;a; b\n", "a; b"},
      {"no line feed", "4,1,2,-;text", "text"},
      {"no header", "no semicolon here\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kmsg_record_text(c.record), c.text) << c.name;
  }
}

TEST(KernelLog, LinesNameADeviceOnlyAsAWordOfItsOwn) {
  struct Case {
    std::string_view text;
    bool names;
  };
  const Case cases[] = {
      {"EXT4-fs (loop3): Couldn't mount because of unsupported optional features (80000)", true},
      {"BTRFS error (device loop3): open_ctree failed", true},
      {"loop3: detected capacity change from 0 to 2040", true},
      {"FAT-fs (loop3)", true},
      {"EXT4-fs (loop31): mounted filesystem", false},
      {"EXT4-fs (loop3p1): mounted filesystem", false},
      {"EXT4-fs (xloop3): mounted filesystem", false},
      {"Buffer I/O error on dev /dev/loop3, logical block 0", true},
      {"I/O error, dev loop13, sector 0", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names_device(c.text, "loop3"), c.names) << c.text;
  }
  EXPECT_FALSE(names_device("anything", ""));
}

TEST(KernelLog, Ext4sRefusedFeaturesAreReadFromItsWords) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    ExtRefusedFeatures refused;
  };
  const Case cases[] = {
      {"incompatible",
       {"EXT4-fs (loop3): Couldn't mount because of unsupported optional features (80000)"},
       {0x80000, 0}},
      {"read-only compatible",
       {"EXT4-fs (loop3): couldn't mount RDWR because of unsupported optional features (400)"},
       {0, 0x400}},
      {"among other lines, both",
       {"loop3: detected capacity change from 0 to 2040",
        "EXT4-fs (loop3): Couldn't mount because of unsupported optional features (20000)",
        "EXT4-fs (loop3): couldn't mount RDWR because of unsupported optional features (8000)"},
       {0x20000, 0x8000}},
      {"not ext4's", {"XFS (loop3): because of unsupported optional features (80000)"}, {}},
      {"no hexadecimal number",
       {"EXT4-fs (loop3): Couldn't mount because of unsupported optional features (zz)"},
       {}},
      {"no closing parenthesis",
       {"EXT4-fs (loop3): Couldn't mount because of unsupported optional features (80000"},
       {}},
      {"more than 32 bits",
       {"EXT4-fs (loop3): Couldn't mount because of unsupported optional features (100000000)"},
       {}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ext_refused_features(c.lines), c.refused) << c.name;
  }
}

}  // namespace
}  // namespace kelvane
