// Where the ext2/ext3/ext4 super block keeps what kelvane looks at, as byte offsets from the
// start of the file system: both the hints about an image and the choice of types to try
// read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"

namespace kelvane {

inline constexpr std::size_t kExtSuperBlock = 1024;
inline constexpr std::size_t kExtMagicAt = kExtSuperBlock + 0x38;               // le16
inline constexpr std::size_t kExtRevisionAt = kExtSuperBlock + 0x4C;            // le32
inline constexpr std::size_t kExtCompatibleAt = kExtSuperBlock + 0x5C;          // le32
inline constexpr std::size_t kExtIncompatibleAt = kExtSuperBlock + 0x60;        // le32
inline constexpr std::size_t kExtReadOnlyCompatibleAt = kExtSuperBlock + 0x64;  // le32
inline constexpr std::size_t kExtSuperBlockEnd = kExtSuperBlock + 1024;
inline constexpr std::uint16_t kExtMagic = 0xEF53;

// Feature bits the ext2 and ext3 drivers look at; the ext4 driver knows them all.
inline constexpr std::uint32_t kExtCompatibleJournal = 0x0004;
inline constexpr std::uint32_t kExtIncompatibleFiletype = 0x0002;
inline constexpr std::uint32_t kExtIncompatibleRecover = 0x0004;  // a journal to replay
inline constexpr std::uint32_t kExtIncompatibleMetaBg = 0x0010;
inline constexpr std::uint32_t kExtReadOnlySparseSuper = 0x0001;
inline constexpr std::uint32_t kExtReadOnlyLargeFile = 0x0002;
inline constexpr std::uint32_t kExtReadOnlyBtreeDir = 0x0004;

// Whether `head`, the first bytes of a file system, holds an ext super block's magic.
[[nodiscard]] inline bool has_ext_magic(std::span<const std::uint8_t> head) {
  return head.size() >= kExtMagicAt + 2 && le16(head, kExtMagicAt) == kExtMagic;
}

// The three feature sets of an ext super block.
struct ExtFeatures {
  std::uint32_t compatible = 0;
  std::uint32_t incompatible = 0;
  std::uint32_t read_only_compatible = 0;

  friend bool operator==(const ExtFeatures&, const ExtFeatures&) = default;
};

// The features of the ext super block at the start of `head`; nothing when there is none,
// when `head` ends inside it, or for revision 0, which predates the feature fields.
[[nodiscard]] inline std::optional<ExtFeatures> ext_features(std::span<const std::uint8_t> head) {
  if (head.size() < kExtSuperBlockEnd || !has_ext_magic(head) || le32(head, kExtRevisionAt) == 0) {
    return std::nullopt;
  }
  return ExtFeatures{le32(head, kExtCompatibleAt), le32(head, kExtIncompatibleAt),
                     le32(head, kExtReadOnlyCompatibleAt)};
}

}  // namespace kelvane
