// The MBR partition type codes kelvane knows: the byte at offset 4 of a slot, which says what
// the partition holds. The table reader, the layout rule and the hints all take them from here.
#pragma once

#include <cstdint>

namespace kelvane {

inline constexpr std::uint8_t kMbrTypeEmpty = 0x00;          // an unused slot
inline constexpr std::uint8_t kMbrTypeFat16Small = 0x04;     // FAT16 below 32 MiB
inline constexpr std::uint8_t kMbrTypeFat16 = 0x06;          // FAT16 of 32 MiB and more
inline constexpr std::uint8_t kMbrTypeFat32Chs = 0x0B;       // FAT32, CHS addressing
inline constexpr std::uint8_t kMbrTypeFat32Lba = 0x0C;       // FAT32, LBA addressing: a Pi's boot
inline constexpr std::uint8_t kMbrTypeFat16Lba = 0x0E;       // FAT16, LBA addressing
inline constexpr std::uint8_t kMbrTypeLinux = 0x83;          // a Pi's root
inline constexpr std::uint8_t kMbrTypeGptProtective = 0xEE;  // a GPT follows

// Whether `type` says FAT: the Pi's 0x0c or one of the other codes tools give a FAT partition.
[[nodiscard]] constexpr bool is_fat_type(std::uint8_t type) {
  return type == kMbrTypeFat32Lba || type == kMbrTypeFat32Chs || type == kMbrTypeFat16Lba ||
         type == kMbrTypeFat16 || type == kMbrTypeFat16Small;
}

}  // namespace kelvane
