// The tests' own answer to "is it mounted?" (support/mountinfo.h), which must not lean on the
// tool's mountinfo reader: a mount point with the characters mountinfo escapes in its name, a
// bind mount of a folder of the same file system (no new device to give it away), and a mount
// stacked on another.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/kernel_fixture.h"
#include "support/mountinfo.h"

namespace kelvane {
namespace {

using testing_support::is_mount_point;
using testing_support::KernelTest;
using testing_support::mounts_under;
using testing_support::ScopedMount;

TEST_F(KernelTest, TheTestsTellAMountPointThemselves) {
  const std::filesystem::path plain = make_dir("plain");
  const std::filesystem::path odd = make_dir("a b\tc\\d");
  const std::filesystem::path bound = make_dir("bound");
  const std::filesystem::path source = make_dir("source");
  EXPECT_FALSE(is_mount_point(plain));
  EXPECT_FALSE(is_mount_point(odd));
  EXPECT_EQ(mounts_under(dir_), std::vector<std::string>{});
  {
    const ScopedMount on_odd("kelvane-test", odd, "tmpfs", 0, "size=64k");
    const ScopedMount on_bound(source, bound, nullptr, MS_BIND);
    ASSERT_TRUE(on_odd.mounted() && on_bound.mounted());
    const std::filesystem::path inner = odd / "inner";
    std::filesystem::create_directory(inner);
    const ScopedMount on_inner("kelvane-test", inner, "tmpfs", 0, "size=64k");
    ASSERT_TRUE(on_inner.mounted());
    EXPECT_TRUE(is_mount_point(odd));
    EXPECT_TRUE(is_mount_point(bound));
    EXPECT_TRUE(is_mount_point(inner));
    EXPECT_FALSE(is_mount_point(plain));
    EXPECT_FALSE(is_mount_point(source));
    // Deepest first; the two of one depth in mountinfo's order.
    EXPECT_EQ(mounts_under(dir_),
              (std::vector<std::string>{inner.string(), odd.string(), bound.string()}));
  }
  EXPECT_FALSE(is_mount_point(odd));
  EXPECT_FALSE(is_mount_point(bound));
  EXPECT_EQ(mounts_under(dir_), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvane
