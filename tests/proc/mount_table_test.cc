#include "proc/mount_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "support/kernel_fixture.h"

namespace kelvane {
namespace {

using testing_support::KernelTest;
using testing_support::ScopedMount;

std::uint64_t device_of(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return static_cast<std::uint64_t>(status.st_dev);
}

// The mounts on a directory, bottom first, through the descriptor opened before any of them: the
// one mounted on the descriptor, one mounted over it by path, and not one mounted on a directory
// inside it nor one on a directory of the same name elsewhere.
TEST_F(KernelTest, MountsOnADirectoryAreListedBottomFirst) {
  const std::filesystem::path target = make_dir("root");
  const UniqueFd directory(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.valid());
  const Result<MountStack> bare = mounts_on(directory);
  ASSERT_TRUE(bare.has_value()) << bare.error().describe();
  EXPECT_EQ(bare->path, target.string());
  EXPECT_EQ(bare->mounts.size(), 0u);

  const std::string on = fd_path(directory);
  const ScopedMount first("kelvane-first", on, "tmpfs", 0, "size=64k");
  ASSERT_TRUE(first.mounted());
  const std::uint64_t first_device = device_of(target);
  std::filesystem::create_directory(target / "inside");
  const ScopedMount inside("kelvane-inside", target / "inside", "tmpfs", 0, "size=64k");
  const ScopedMount elsewhere("kelvane-elsewhere", make_dir("other"), "tmpfs", 0, "size=64k");
  const ScopedMount over("kelvane-over", target, "tmpfs", 0, "size=64k");
  ASSERT_TRUE(inside.mounted() && elsewhere.mounted() && over.mounted());

  const Result<MountStack> stack = mounts_on(directory);
  ASSERT_TRUE(stack.has_value()) << stack.error().describe();
  std::vector<std::uint64_t> devices;
  for (const StackedMount& mount : stack->mounts) {
    devices.push_back(mount.device);
  }
  EXPECT_EQ(devices, (std::vector<std::uint64_t>{first_device, device_of(target)}));
  EXPECT_NE(first_device, device_of(target));
}

}  // namespace
}  // namespace kelvane
