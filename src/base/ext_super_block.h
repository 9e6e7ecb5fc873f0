// Where the ext2/ext3/ext4 super block keeps what kelvane looks at, as byte offsets from the
// start of the file system: both the hints about an image and the choice of types to try
// read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace kelvane {

inline constexpr std::size_t kExtSuperBlock = 1024;
inline constexpr std::size_t kExtMagicAt = kExtSuperBlock + 0x38;         // le16
inline constexpr std::size_t kExtRevisionAt = kExtSuperBlock + 0x4C;      // le32
inline constexpr std::size_t kExtIncompatibleAt = kExtSuperBlock + 0x60;  // le32
inline constexpr std::uint16_t kExtMagic = 0xEF53;

// Whether `head`, the first bytes of a file system, holds an ext super block's magic.
[[nodiscard]] inline bool has_ext_magic(std::span<const std::uint8_t> head) {
  return head.size() >= kExtMagicAt + 2 && le16(head, kExtMagicAt) == kExtMagic;
}

}  // namespace kelvane
