// What a partition that mkfs.vfat, mkfs.ext4 and mkfs.xfs made claims, read back by the probe:
// one file system claims its own size, and a partition that carries two signatures (a FAT over
// a stale ext4 super block, an ext4 whose unused first sector holds a FAT boot sector) claims
// what each of them says, whatever the FAT's type text.
#include <blkid.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/filesystem_probe.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sizes.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing_support::kMiB;
using testing_support::open_read_only;
using testing_support::read_file;
using testing_support::run_shell;
using testing_support::TempDir;
using testing_support::write_file;

using Claim = PartitionContents::Claim;
using Kind = PartitionContents::Kind;

// `bytes` of a file system that `command` (given FILE) makes in a file of `size` bytes.
std::string made_by(const TempDir& dir, const std::string& command, std::uint64_t size) {
  const fs::path file = dir.path() / "made.img";
  fs::remove(file);
  const std::string truncate = "truncate -s " + std::to_string(size) + " " + file.string();
  const testing_support::ProcessResult made =
      run_shell(truncate + " && " + command + " " + file.string() + " >/dev/null");
  EXPECT_EQ(made.status, 0) << command << ": " << made.err;
  return read_file(file);
}

TEST(FilesystemClaims, EachSignatureClaimsWhatItsOwnFieldsSay) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // FAT32 over 96 MiB (196608 sectors), 32 reserved sectors; ext4 over 4 MiB in 1 KiB blocks.
  const std::string fat = made_by(dir, "mkfs.vfat -F 32", 96 * kMiB).substr(0, kMiB);
  const std::string ext = made_by(dir, "mkfs.ext4 -q -F -b 1024", 4 * kMiB).substr(0, 64 * 1024);
  const ClaimedExtent fat_claim{196608, 512, 96 * kMiB, 32};
  const ClaimedExtent ext_claim{4096, 1024, 4 * kMiB, 0};
  std::string blank = fat;
  blank.replace(0x52, 8, 8, ' ');
  std::string stale = blank;
  stale.replace(1024, 1024, ext.substr(1024, 1024));
  std::string fat_in_ext = ext;
  fat_in_ext.replace(0, 512, made_by(dir, "mkfs.vfat", kMiB).substr(0, 512));
  // An XFS of 300 MiB (76800 blocks of 4 KiB, the least mkfs.xfs makes), whose internal log
  // lies inside those blocks: its whole extent, which is more than the usable size libblkid
  // gives as FSSIZE. A libblkid before 2.39 reads no size of it, which leaves it unsized.
  const std::string xfs = made_by(dir, "mkfs.xfs -q -f -b size=4096", 300 * kMiB).substr(0, kMiB);
#ifdef BLKID_SUBLKS_FSINFO
  const std::optional<ClaimedExtent> xfs_claim = ClaimedExtent{76800, 4096, 300 * kMiB, 0};
#else
  const std::optional<ClaimedExtent> xfs_claim;
#endif
  struct Case {
    const char* name;
    std::string partition;  // its first bytes
    Kind kind;
    std::optional<ClaimedExtent> extent;
    std::vector<Claim> claims;  // in any order
  };
  const Case cases[] = {
      {"a FAT", fat, Kind::file_system, fat_claim, {}},
      {"a FAT with its type text blank", blank, Kind::file_system, fat_claim, {}},
      {"an ext4", ext, Kind::file_system, ext_claim, {}},
      {"an xfs", xfs, Kind::file_system, xfs_claim, {}},
      {"a FAT over a stale ext4 super block",
       stale,
       Kind::ambiguous,
       std::nullopt,
       {{"vfat", fat_claim}, {"ext4", ext_claim}}},
      {"an ext4 with a FAT boot sector of 1 MiB",
       fat_in_ext,
       Kind::ambiguous,
       std::nullopt,
       {{"vfat", ClaimedExtent{2048, 512, kMiB, 12}}, {"ext4", ext_claim}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image(4096, '\0');
    image += c.partition;
    image.resize(4096 + 64 * kMiB);
    const fs::path path = dir.path() / "image";
    ASSERT_TRUE(write_file(path, image));
    const UniqueFd file = open_read_only(path);
    ASSERT_TRUE(file.valid());
    const PartitionContents contents = probe_partition(file, 4096, 64 * kMiB);
    EXPECT_EQ(contents.kind, c.kind);
    EXPECT_EQ(contents.extent, c.extent);
    std::vector<Claim> claims = contents.claims;
    std::sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) {
      return a.type > b.type;  // vfat first
    });
    EXPECT_EQ(claims, c.claims);
    EXPECT_EQ(contents.sized(), c.kind == Kind::file_system && c.extent.has_value());
  }
}

}  // namespace
}  // namespace kelvane
