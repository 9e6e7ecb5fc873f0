#include "image/filesystem_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "support/bytes.h"
#include "support/files.h"

namespace kelvane {
namespace {

using testing_support::open_read_only;
using testing_support::put_le;
using testing_support::TempDir;

constexpr std::uint64_t kPartition = 4096;  // bytes: where the partition starts in the file

// A file whose partition at kPartition starts with an ext super block's magic and features:
// the probe reads them whether or not libblkid takes the rest for a file system. The fields
// are where the ext2 layout puts them, the super block 1024 bytes into the file system: the
// magic at 0x38 in it, the revision at 0x4C, the three feature sets at 0x5C, 0x60 and 0x64.
std::vector<std::uint8_t> image_with_ext_features(const ExtFeatures& features) {
  std::vector<std::uint8_t> bytes(kPartition + 8192);
  const auto at = static_cast<std::size_t>(kPartition);
  put_le(bytes, at + 1080, 0xEF53, 2);
  put_le(bytes, at + 1100, 1, 4);
  put_le(bytes, at + 1116, features.compatible, 4);
  put_le(bytes, at + 1120, features.incompatible, 4);
  put_le(bytes, at + 1124, features.read_only_compatible, 4);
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
