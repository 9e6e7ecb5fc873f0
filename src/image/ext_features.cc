#include "image/ext_features.h"

#include <algorithm>
#include <array>

#include "base/bytes.h"

namespace kelvane {

namespace {

using enum ExtFeatureSet;

// The releases are those of the KERNEL SUPPORT table of e2fsprogs' ext4(5), and 5.15 for the
// orphan file. The bits without a release were never part of a Linux release's drivers.
constexpr std::array kNames = {
    ExtFeatureName{incompatible, 0x0001, "compression", ""},
    ExtFeatureName{incompatible, 0x0002, "filetype", "2.2.0"},
    ExtFeatureName{incompatible, 0x0004, "needs_recovery", "2.4.15"},
    ExtFeatureName{incompatible, 0x0008, "journal_dev", ""},
    ExtFeatureName{incompatible, 0x0010, "meta_bg", "2.6.28"},
    ExtFeatureName{incompatible, 0x0040, "extent", "2.6.28"},
    ExtFeatureName{incompatible, 0x0080, "64bit", "2.6.28"},
    ExtFeatureName{incompatible, 0x0100, "mmp", "3.0"},
    ExtFeatureName{incompatible, 0x0200, "flex_bg", "2.6.28"},
    ExtFeatureName{incompatible, 0x0400, "ea_inode", "4.13"},
    ExtFeatureName{incompatible, 0x1000, "dirdata", ""},
    ExtFeatureName{incompatible, 0x2000, "metadata_csum_seed", "4.4"},
    ExtFeatureName{incompatible, 0x4000, "large_dir", "4.13"},
    ExtFeatureName{incompatible, 0x8000, "inline_data", "3.8"},
    ExtFeatureName{incompatible, 0x10000, "encrypt", "4.1"},
    ExtFeatureName{incompatible, 0x20000, "casefold", "5.2"},
    ExtFeatureName{read_only_compatible, 0x0001, "sparse_super", "2.2.0"},
    ExtFeatureName{read_only_compatible, 0x0002, "large_file", "2.2.0"},
    ExtFeatureName{read_only_compatible, 0x0004, "btree_dir", ""},
    ExtFeatureName{read_only_compatible, 0x0008, "huge_file", "2.6.28"},
    ExtFeatureName{read_only_compatible, 0x0010, "uninit_bg", "2.6.28"},
    ExtFeatureName{read_only_compatible, 0x0020, "dir_nlink", "2.6.28"},
    ExtFeatureName{read_only_compatible, 0x0040, "extra_isize", "2.6.28"},
    ExtFeatureName{read_only_compatible, 0x0080, "snapshot_bitmap", ""},
    ExtFeatureName{read_only_compatible, 0x0100, "quota", "3.6"},
    ExtFeatureName{read_only_compatible, 0x0200, "bigalloc", "3.2"},
    ExtFeatureName{read_only_compatible, 0x0400, "metadata_csum", "3.18"},
    ExtFeatureName{read_only_compatible, 0x0800, "replica", ""},
    ExtFeatureName{read_only_compatible, 0x2000, "project", "4.5"},
    ExtFeatureName{read_only_compatible, 0x8000, "verity", "5.4"},
    ExtFeatureName{read_only_compatible, 0x10000, "orphan_present", "5.15"},
};

}  // namespace

std::span<const ExtFeatureName> ext_feature_names() { return kNames; }

std::vector<std::string> name_ext_features(ExtFeatureSet set, std::uint32_t bits) {
  std::vector<std::string> names;
  for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((bits & bit) == 0) {
      continue;
    }
    const auto known = std::find_if(kNames.begin(), kNames.end(), [&](const ExtFeatureName& n) {
      return n.set == set && n.bit == bit;
    });
    if (known == kNames.end()) {
      names.push_back("0x" + hex_digits(bit));
    } else if (known->since.empty()) {
      names.emplace_back(known->name);
    } else {
      names.push_back(std::string(known->name) + " (Linux " + std::string(known->since) + ")");
    }
  }
  return names;
}

}  // namespace kelvane
