#include "mount/partition_holders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <string>
#include <vector>

#include "mount/kernel_fixture.h"
#include "mount/loop_device.h"
#include "support/sizes.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing_support::devices_bound_under;
using testing_support::KernelTest;
using testing_support::kMiB;
using testing_support::ScopedMount;

struct stat status_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status;
}

// The stretch of `path` that holders_of is asked about.
BottomBytes bytes_of(const fs::path& path, std::uint64_t first, std::uint64_t length) {
  const Result<BottomBytes> bytes = bottom_of(status_of(path), path.string(), first, length);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().describe();
  return bytes.value_or(BottomBytes{});
}

std::vector<std::string> paths_of(const Result<std::vector<Holder>>& holders) {
  std::vector<std::string> paths;
  if (!holders) {
    paths.push_back("error: " + holders.error().describe());
    return paths;
  }
  for (const Holder& holder : *holders) {
    paths.push_back(holder.path);
  }
  return paths;
}

class HoldersTest : public KernelTest {
 protected:
  // A loop device bound to `backing` from `offset`, with autoclear: it goes when the test's
  // last descriptor of it does.
  LoopNode bind(const fs::path& backing, std::uint64_t offset) {
    const Result<LoopAllocator> control = LoopAllocator::open();
    EXPECT_TRUE(control.has_value());
    Result<testing_support::TakenDevice> taken = testing_support::take_device(
        *control, backing,
        [offset](const LoopBinding& b) { return b.set_autoclear(true).set_offset(offset); });
    EXPECT_TRUE(taken.has_value() && taken->attached.has_value());
    return taken ? std::move(taken->node) : LoopNode(UniqueFd());
  }
};

// Devices over any of the bytes count, at any offset, and through a stack of devices; others
// do not: another file, bytes before the device's, a device being unbound.
TEST_F(HoldersTest, FindsTheDevicesOverTheSameBytes) {
  const fs::path image = make_file("image", std::string(4 * kMiB, 'x'));
  const fs::path other = make_file("other", std::string(4 * kMiB, 'y'));
  const LoopNode at_one = bind(image, kMiB);
  const std::string path = *at_one.device_path();
  EXPECT_EQ(paths_of(holders_of(bytes_of(image, 2 * kMiB, kMiB), {})),
            std::vector<std::string>{path});
  EXPECT_EQ(paths_of(holders_of(bytes_of(image, 0, kMiB), {})), std::vector<std::string>{})
      << "the bytes before the device's";
  EXPECT_EQ(paths_of(holders_of(bytes_of(other, kMiB, kMiB), {})), std::vector<std::string>{})
      << "another file";
  EXPECT_EQ(paths_of(holders_of(bytes_of(image, kMiB, kMiB), {at_one.number()})),
            std::vector<std::string>{})
      << "a device excepted";

  // A device on that device, 512 bytes in: it is over the file's bytes from 1 MiB + 512 on.
  const LoopNode stacked = bind(path, 512);
  const Result<std::vector<Holder>> found = holders_of(bytes_of(image, 3 * kMiB, 512), {});
  ASSERT_TRUE(found.has_value()) << found.error().describe();
  ASSERT_EQ(found->size(), 2u);
  const Holder& on_top = found->at(0).path == path ? found->at(1) : found->at(0);
  EXPECT_EQ(on_top.path, *stacked.device_path());
  EXPECT_EQ(on_top.bytes.first, kMiB + 512);
  EXPECT_FALSE(on_top.in_use);

  // The same file given as the device on top: its bytes are followed down to the file.
  const BottomBytes through = bytes_of(*stacked.device_path(), 0, kMiB);
  EXPECT_EQ(through.first, kMiB + 512);
  EXPECT_EQ(through.through, (std::vector<std::uint64_t>{stacked.number(), at_one.number()}));
  EXPECT_TRUE(through.same_bottom(bytes_of(image, 0, 1)));

  EXPECT_TRUE(stacked.detach().has_value());
  EXPECT_TRUE(at_one.detach().has_value());
}

// A mounted device is in use; so is a whole device whose partition is mounted.
TEST_F(HoldersTest, TellsADeviceInUse) {
  const fs::path image = make_ext4_image("image", 0, 8 * kMiB);
  const LoopNode device = bind(image, 0);
  const fs::path target = make_dir("mounted");
  const BottomBytes bytes = bytes_of(image, 0, kMiB);
  Result<std::vector<Holder>> found = holders_of(bytes, {});
  ASSERT_TRUE(found.has_value() && found->size() == 1u);
  EXPECT_FALSE(found->front().in_use);
  {
    const ScopedMount mounted(*device.device_path(), target, "ext4", 0);
    ASSERT_TRUE(mounted.mounted());
    found = holders_of(bytes, {});
    ASSERT_TRUE(found.has_value() && found->size() == 1u);
    EXPECT_TRUE(found->front().in_use);
    EXPECT_TRUE(sequence_of(found->front()).has_value() || !fs::exists("/sys/block/loop0/diskseq"));
    EXPECT_TRUE(frees_itself(found->front()));
  }
  EXPECT_TRUE(device.detach().has_value());
}

// No /sys: every loop device node is asked instead. No way to look at all: an error, never
// "nothing found".
TEST_F(HoldersTest, FailsClosed) {
  const fs::path image = make_file("image", std::string(2 * kMiB, 'x'));
  const LoopNode device = bind(image, kMiB);
  const std::string path = *device.device_path();
  const BottomBytes bytes = bytes_of(image, kMiB, kMiB);
  {
    const ScopedMount no_sys("kelvane-test", "/sys", "tmpfs", 0, "size=64k");
    ASSERT_TRUE(no_sys.mounted());
    EXPECT_EQ(paths_of(holders_of(bytes, {})), std::vector<std::string>{path});
    const ScopedMount no_dev("kelvane-test", "/dev", "tmpfs", 0, "size=64k");
    ASSERT_TRUE(no_dev.mounted());
    EXPECT_EQ(paths_of(holders_of(bytes, {})),
              std::vector<std::string>{
                  "error: not found: /sys is not mounted and there is no /dev/loopN to ask: no "
                  "way to tell which devices hold the image"});
  }
  {
    // /sys shows the device, but its node is not there to be opened: it is found from what /sys
    // tells, and counts as in use.
    const ScopedMount no_dev("kelvane-test", "/dev", "tmpfs", 0, "size=64k");
    ASSERT_TRUE(no_dev.mounted());
    const Result<std::vector<Holder>> found = holders_of(bytes, {});
    EXPECT_EQ(paths_of(found), std::vector<std::string>{path});
    EXPECT_TRUE(found && !found->empty() && found->front().in_use);
  }
  EXPECT_TRUE(device.detach().has_value());
}

}  // namespace
}  // namespace kelvane
