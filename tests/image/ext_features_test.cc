// The ext feature bits by name, with the first release that mounts each, or by value.
#include "image/ext_features.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {
namespace {

TEST(ExtFeatures, AreNamedWithTheirFirstReleaseOrByValue) {
  using enum ExtFeatureSet;
  struct Case {
    const char* name;
    ExtFeatureSet set;
    std::uint32_t bits;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"none", incompatible, 0, {}},
      {"one known incompatible feature", incompatible, 0x20000, {"casefold (Linux 5.2)"}},
      {"the same bit read-only compatible is another feature",
       read_only_compatible,
       0x20000,
       {"0x20000"}},
      {"lowest first, a release with three numbers",
       incompatible,
       0x2000 | 0x0002,
       {"filetype (Linux 2.2.0)", "metadata_csum_seed (Linux 4.4)"}},
      {"unknown bits by value", incompatible, 0x80000 | 0x80000000, {"0x80000", "0x80000000"}},
      {"a feature no release mounts", incompatible, 0x1000, {"dirdata"}},
      {"read-only compatible",
       read_only_compatible,
       0x8000 | 0x10000 | 0x80000,
       {"verity (Linux 5.4)", "orphan_present (Linux 5.15)", "0x80000"}},
      {"metadata_csum", read_only_compatible, 0x0400, {"metadata_csum (Linux 3.18)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name_ext_features(c.set, c.bits), c.names) << c.name;
  }
}

// One bit, one name: a bit listed twice, or a name given to two bits, would misname one.
TEST(ExtFeatures, NameEachBitOnce) {
  std::set<std::pair<ExtFeatureSet, std::uint32_t>> bits;
  std::set<std::string_view> names;
  for (const ExtFeatureName& feature : ext_feature_names()) {
    EXPECT_EQ(feature.bit & (feature.bit - 1), 0u) << feature.name << " is not one bit";
    EXPECT_TRUE(bits.emplace(feature.set, feature.bit).second) << feature.name;
    EXPECT_TRUE(names.insert(feature.name).second) << feature.name;
  }
}

}  // namespace
}  // namespace kelvane
