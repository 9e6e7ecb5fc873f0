#include "image/filesystem_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "support/files.h"

namespace kelvane {
namespace {

using testing_support::open_read_only;
using testing_support::TempDir;

constexpr std::uint64_t kPartition = 4096;  // bytes: where the partition starts in the file

void put_le(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) {
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// A file whose partition at kPartition starts with an ext super block's magic and features:
// the probe reads them whether or not libblkid takes the rest for a file system.
std::vector<std::uint8_t> image_with_ext_features(const ExtFeatures& features) {
  std::vector<std::uint8_t> bytes(kPartition + 8192);
  const auto at = static_cast<std::size_t>(kPartition);
  put_le(bytes, at + kExtMagicAt, kExtMagic, 2);
  put_le(bytes, at + kExtRevisionAt, 1, 4);
  put_le(bytes, at + kExtCompatibleAt, features.compatible, 4);
  put_le(bytes, at + kExtIncompatibleAt, features.incompatible, 4);
  put_le(bytes, at + kExtReadOnlyCompatibleAt, features.read_only_compatible, 4);
  return bytes;
}

TEST(ProbePartition, ReadsOnlyTheBytesItCanReach) {
  const ExtFeatures features{
      .compatible = 0x3C, .incompatible = 0x2C2, .read_only_compatible = 0x47B};
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const UniqueFd image = open_read_only(dir.write("image", image_with_ext_features(features)));
  ASSERT_TRUE(image.valid());
  constexpr auto kReach = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  struct Case {
    const char* name;
    std::uint64_t first_byte, length;
    std::optional<ExtFeatures> ext;
  };
  const Case cases[] = {
      {"the partition", kPartition, 8192, features},
      {"no length: the super block all the same", kPartition, 0, features},
      {"another start", 0, 8192, std::nullopt},
      {"its end past 2^63", kPartition, kReach - kPartition + 1, std::nullopt},
      {"its end at 2^63", kPartition, kReach - kPartition, features},
      {"its start past 2^63", kReach + 1 + kPartition, 8192, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PartitionContents contents = probe_partition(image, c.first_byte, c.length);
    EXPECT_EQ(contents.ext, c.ext);
    if (!c.ext) {
      EXPECT_EQ(contents.kind, PartitionContents::Kind::unknown);
    }
  }
}

}  // namespace
}  // namespace kelvane
