#include "loop/device_nodes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/kernel_fixture.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing_support::KernelTest;
using testing_support::RemovedAtEnd;
using testing_support::ScopedMount;

// A device number no test binds: the nodes are made and looked at, never opened.
const std::uint64_t kNumber = ::makedev(7, 250);

// What is at /dev/loop250 before the call, in a /dev that is a tmpfs (a container's).
enum class Before { nothing, same_block_device, other_block_device, character_device, file };
struct NodeCase {
  const char* name;
  Before before;
  int error;  // of the call; 0: the node is (or was already) the block device kNumber
  std::optional<WrongNode> wrong;  // what the node in the way is, for EEXIST
};

class EnsureBlockNodeTest : public KernelTest, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(EnsureBlockNodeTest, LeavesOnlyTheBlockDeviceOfThatNumber) {
  const NodeCase& c = GetParam();
  const ScopedMount dev("kelvane-test", "/dev", "tmpfs", 0, "size=64k");
  ASSERT_TRUE(dev.mounted());
  const char* node = "/dev/loop250";
  switch (c.before) {
    case Before::nothing:
      break;
    case Before::same_block_device:
      ASSERT_EQ(::mknod(node, S_IFBLK | 0600, kNumber), 0);
      break;
    case Before::other_block_device:
      ASSERT_EQ(::mknod(node, S_IFBLK | 0600, ::makedev(7, 251)), 0);
      break;
    case Before::character_device:  // the same major and minor, of a character device
      ASSERT_EQ(::mknod(node, S_IFCHR | 0600, kNumber), 0);
      break;
    case Before::file:
      ASSERT_TRUE(testing_support::write_file(node, ""));
      break;
  }
  struct stat before {};
  const bool existed = ::stat(node, &before) == 0;

  const std::expected<void, NoNode> made = ensure_block_node({"loop250", kNumber});

  struct stat after {};
  ASSERT_EQ(::stat(node, &after), 0);
  if (c.error == 0) {
    ASSERT_TRUE(made.has_value()) << made.error().error;
    EXPECT_TRUE(S_ISBLK(after.st_mode));
    EXPECT_EQ(static_cast<std::uint64_t>(after.st_rdev), kNumber);
    EXPECT_EQ(after.st_mode & 07777, existed ? 0600u : 0660u);
  } else {
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().error, c.error);
    EXPECT_EQ(made.error().wrong, c.wrong);
    EXPECT_EQ(after.st_mode, before.st_mode) << "the node in the way is left as it was";
    EXPECT_EQ(after.st_rdev, before.st_rdev);
  }
}

INSTANTIATE_TEST_SUITE_P(
    NodesInATmpfsDev, EnsureBlockNodeTest,
    ::testing::Values(NodeCase{"Missing", Before::nothing, 0, std::nullopt},
                      NodeCase{"ThereAlready", Before::same_block_device, 0, std::nullopt},
                      NodeCase{"OtherBlockDevice", Before::other_block_device, EEXIST,
                               WrongNode{WrongNode::Is::block_device, ::makedev(7, 251)}},
                      NodeCase{"CharacterDeviceOfTheSameNumber", Before::character_device, EEXIST,
                               WrongNode{WrongNode::Is::no_block_device, 0}},
                      NodeCase{"RegularFile", Before::file, EEXIST,
                               WrongNode{WrongNode::Is::no_block_device, 0}}),
    [](const ::testing::TestParamInfo<NodeCase>& info) { return std::string(info.param.name); });

// On the kernel's devtmpfs a node that is missing is not made: only the kernel makes them there.
// (Mounted here, since the tests may run where /dev is a tmpfs, in a container; over a tmpfs,
// since the kernel refuses its one devtmpfs on a directory where it is the top mount already.)
// The kernel has one devtmpfs: a node made by mistake would stay in the machine's /dev. So the
// name is this run's own, the node goes at the end whatever failed, and what an earlier run of a
// faulty build left there is removed first.
TEST_F(KernelTest, MakesNoNodeInTheKernelsDev) {
  const ScopedMount below("kelvane-test", "/dev", "tmpfs", 0, "size=64k");
  const ScopedMount dev("devtmpfs", "/dev", "devtmpfs", 0);
  ASSERT_TRUE(below.mounted() && dev.mounted());
  constexpr std::string_view kPrefix = "kelvane-test-absent";
  for (const fs::directory_entry& entry : fs::directory_iterator("/dev")) {
    if (entry.path().filename().string().starts_with(kPrefix)) {
      fs::remove(entry.path());
    }
  }
  const std::string name = std::string(kPrefix) + "-" + std::to_string(::getpid());
  const RemovedAtEnd node("/dev/" + name);
  const std::expected<void, NoNode> made = ensure_block_node({name, kNumber});
  EXPECT_FALSE(fs::exists(node.path())) << "a node made in the kernel's devtmpfs";
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().error, ENOENT);
}

// /sys/block/NAME/dev as the kernel writes it, and what is no device number.
struct NumberCase {
  const char* name;
  const char* text;  // nullptr: no such device
  std::optional<std::uint64_t> number;
};

class BlockDeviceNumberTest : public KernelTest,
                              public ::testing::WithParamInterface<NumberCase> {};

TEST_P(BlockDeviceNumberTest, ReadsOnlyADeviceNumber) {
  const NumberCase& c = GetParam();
  const ScopedMount sys_block("kelvane-test", "/sys/block", "tmpfs", 0, "size=64k");
  ASSERT_TRUE(sys_block.mounted());
  if (c.text != nullptr) {
    fs::create_directory("/sys/block/loop9");
    ASSERT_TRUE(testing_support::write_file("/sys/block/loop9/dev", c.text));
  }
  const Result<std::uint64_t> number = block_device_number("loop9");
  if (c.number) {
    ASSERT_TRUE(number.has_value()) << number.error().describe();
    EXPECT_EQ(*number, *c.number);
  } else {
    ASSERT_FALSE(number.has_value()) << *number;
    EXPECT_EQ(number.error().kind, c.text == nullptr ? ErrorKind::os : ErrorKind::invalid_data);
  }
}

INSTANTIATE_TEST_SUITE_P(
    SysBlockDev, BlockDeviceNumberTest,
    ::testing::Values(NumberCase{"Loop", "7:9\n", ::makedev(7, 9)},
                      NumberCase{"LargeMinor", "259:1048575\n", ::makedev(259, 1048575)},
                      NumberCase{"NoLineFeed", "7:9", ::makedev(7, 9)},
                      NumberCase{"Empty", "", std::nullopt},
                      NumberCase{"NoMinor", "7:\n", std::nullopt},
                      NumberCase{"NoColon", "79\n", std::nullopt},
                      NumberCase{"Words", "loop9\n", std::nullopt},
                      NumberCase{"TrailingText", "7:9 x\n", std::nullopt},
                      NumberCase{"Negative", "-7:9\n", std::nullopt},
                      NumberCase{"Missing", nullptr, std::nullopt}),
    [](const ::testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvane
