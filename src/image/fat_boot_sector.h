// Where a FAT boot sector shows what it is, as byte offsets from the start of the file system:
// the hints about an image read it to tell one bare FAT file system from a disk image.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvane {

// The boot sector starts with a jump over its fields to the boot code.
inline constexpr std::uint8_t kFatJumpShort = 0xEB;  // jmp short, then a nop
inline constexpr std::uint8_t kFatJumpNear = 0xE9;
// The file-system type text, which FAT32 keeps further in than FAT12 and FAT16 do.
inline constexpr std::size_t kFat32TypeTextAt = 0x52;
inline constexpr std::string_view kFat32TypeText = "FAT32";
inline constexpr std::size_t kFat12Or16TypeTextAt = 0x36;
inline constexpr std::string_view kFat12Or16TypeText = "FAT1";  // "FAT12" or "FAT16"

// Whether `head`, the first bytes of a file system, is a FAT boot sector: a jump, then the
// file-system type text of FAT32 or of FAT12/16 where each keeps it.
[[nodiscard]] inline bool has_fat_boot_sector(std::span<const std::uint8_t> head) {
  const auto has_text = [head](std::size_t at, std::string_view text) {
    return head.size() >= at + text.size() &&
           std::equal(text.begin(), text.end(), head.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  };
  const bool jump = !head.empty() && (head[0] == kFatJumpShort || head[0] == kFatJumpNear);
  return jump && (has_text(kFat32TypeTextAt, kFat32TypeText) ||
                  has_text(kFat12Or16TypeTextAt, kFat12Or16TypeText));
}

}  // namespace kelvane
