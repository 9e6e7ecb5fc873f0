/*
 * Feeds has_fat_boot_sector hand-made byte vectors and checks that it says yes only when a jump
 * opcode at byte 0 and a type text at that type's own offset come together.
 */
#include "image/fat_boot_sector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kelvane {
namespace {

// A sector of zeros with `first` at byte 0 and `text` at `at`.
std::vector<std::uint8_t> sector(std::uint8_t first, std::size_t at, std::string_view text) {
  std::vector<std::uint8_t> bytes(512);
  bytes[0] = first;
  // Nothing checks bounds here, so `at` plus the text's length must stay within the 512 bytes.
  std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  return bytes;
}

TEST(FatBootSector, IsAJumpThenTheTypeText) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> head;
    bool fat;
  };
  // Kept in a variable because two cases cut it short. The text fills bytes 0x52 to 0x59, yet 0x57
  // bytes are enough: the five characters FAT32 are needed, the three spaces after them are not.
  const std::vector<std::uint8_t> fat32 = sector(0xEB, 0x52, "FAT32   ");
  const Case cases[] = {
      {"FAT32, short jump", fat32, true},
      {"FAT32, near jump", sector(0xE9, 0x52, "FAT32   "), true},
      {"FAT16", sector(0xEB, 0x36, "FAT16   "), true},
      {"FAT12", sector(0xEB, 0x36, "FAT12   "), true},
      {"FAT32 text where FAT16 keeps it", sector(0xEB, 0x36, "FAT32   "), false},
      {"FAT16 text where FAT32 keeps it", sector(0xEB, 0x52, "FAT16   "), false},
      {"no jump", sector(0xFA, 0x52, "FAT32   "), false},
      {"a jump and code, as an MBR's boot code has", sector(0xEB, 0x36, "\x90\x8e\xd0\xbc"), false},
      {"one letter off", sector(0xEB, 0x52, "FAT33   "), false},
      {"ends inside the text", std::vector<std::uint8_t>(fat32.begin(), fat32.begin() + 0x56),
       false},
      {"ends right after the text", std::vector<std::uint8_t>(fat32.begin(), fat32.begin() + 0x57),
       true},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_fat_boot_sector(c.head), c.fat) << c.name;
  }
}

}  // namespace
}  // namespace kelvane
