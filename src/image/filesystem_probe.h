// What a partition holds, as its own first bytes say: the file system's type from its super
// block, found by libblkid's prober (the one mount(8) and systemd use).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "image/ext_super_block.h"
#include "image/filesystem_extent.h"

namespace kelvane {

// The on-disk formats that kelvane reads the fields of, whatever name the prober gives them.
enum class FilesystemFamily {
  fat,    // "vfat", "msdos"
  ext,    // "ext2", "ext3", "ext4"
  other,  // every other type
};

// The family of the prober's type name `type`.
[[nodiscard]] FilesystemFamily family_of(std::string_view type);

struct PartitionContents {
  enum class Kind {
    unknown,      // no signature the prober knows, or the bytes could not be read
    file_system,  // one file system, named by `type`
    other,        // one signature that is no file system (swap, an encrypted volume, ...)
    ambiguous,    // two or more signatures that contradict each other
  };
  Kind kind = Kind::unknown;
  std::string type;                // the prober's name ("vfat", "ext4", "swap"); empty unless known
  std::optional<ExtFeatures> ext;  // for an ext super block with feature fields
  // The size the file system gives itself: a FAT's boot sector, an ext super block, or what
  // the prober reads of other types where it reads their blocks; nothing when it tells none.
  std::optional<ClaimedExtent> extent;
  // Ambiguous contents: each signature found, with the size it claims where one is read. A
  // driver may take the partition for any of them.
  struct Claim {
    std::string type;
    std::optional<ClaimedExtent> extent;

    friend bool operator==(const Claim&, const Claim&) = default;
  };
  std::vector<Claim> claims;

  // Whether the size of whatever a driver may find there is known: one file system that tells
  // its size. Anything else may reach as far as the device lets it.
  [[nodiscard]] bool sized() const { return kind == Kind::file_system && extent.has_value(); }
};

// Probes the `length` bytes of `image` from `first_byte` on, and nothing outside them. Reads
// only: the image is never written. Bytes that end past 2^63 cannot be read: unknown.
[[nodiscard]] PartitionContents probe_partition(BorrowedFd image, std::uint64_t first_byte,
                                                std::uint64_t length);

}  // namespace kelvane
