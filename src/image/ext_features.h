// The names of the ext2/3/4 feature bits that decide whether a kernel mounts a file system
// (the incompatible ones, and the read-only-compatible ones for a read-write mount), with the
// first Linux release whose ext2, ext3 or ext4 driver has each.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

enum class ExtFeatureSet { incompatible, read_only_compatible };

struct ExtFeatureName {
  ExtFeatureSet set;
  std::uint32_t bit;
  std::string_view name;   // as mke2fs and tune2fs call it
  std::string_view since;  // the first Linux release that mounts it ("5.2"); empty when none does
};

// Every bit of the two sets that has a name, in bit order within each set.
[[nodiscard]] std::span<const ExtFeatureName> ext_feature_names();

// Each bit of `bits` in `set`, lowest first: by name with its first release ("casefold (Linux
// 5.2)"), by name alone where no release mounts it ("dirdata"), or by value ("0x80000").
[[nodiscard]] std::vector<std::string> name_ext_features(ExtFeatureSet set, std::uint32_t bits);

}  // namespace kelvane
