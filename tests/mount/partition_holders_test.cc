#include "mount/partition_holders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/sizes.h"

namespace kelvane {
namespace {

using testing_support::kMiB;

// The image: a file, with the boot partition at 4 MiB and the root partition, the one looked at,
// from 20 MiB for 32 MiB.
constexpr FileIdentity kImage{0x801, 1234};
// Inode numbers are unique within one filesystem only, so a match on the inode alone would take
// this file for the image.
constexpr FileIdentity kSameInodeElsewhere{0x802, 1234};
constexpr std::uint64_t kBoot = 4 * kMiB;
constexpr std::uint64_t kRoot = 20 * kMiB;
// Root covers 20 MiB up to 52 MiB. A device of the default 64 MiB from kBoot runs from 4 to 68 MiB
// and so covers root entirely, which the boot partition's case relies on.
constexpr std::uint64_t kRootLength = 32 * kMiB;

// Major 7 is the loop driver's, so these numbers compare equal to the st_rdev of a loop node.
std::uint64_t loop_number(unsigned index) { return ::makedev(7, index); }

// loopN bound to `file` from `offset`, `size` bytes long (no size limit).
BoundLoop on_file(unsigned index, FileIdentity file, std::uint64_t offset,
                  std::uint64_t size = 64 * kMiB) {
  return {.name = "loop" + std::to_string(index),
          .number = loop_number(index),
          .size = size,
          .no_answer = {},
          .file = file,
          .offset = offset,
          .autoclear = true,
          .sequence = 100 + index,
          .partitions = {}};
}

// loopN stacked on the block device `below` from `offset`.
BoundLoop on_device(unsigned index, std::uint64_t below, std::uint64_t offset,
                    std::uint64_t size = 64 * kMiB) {
  // The file identity stays empty, so what lies below can be found through the device number
  // alone.
  BoundLoop loop = on_file(index, {}, offset, size);
  loop.device = below;
  return loop;
}

// `first` counts in bytes from the start of `loop`, not of the image, and nullopt stands for a
// start that is not known. The minor is the count of partitions added so far, so numbers differ
// within one loop device but start again at 259:0 for the next.
BoundLoop with_partition(BoundLoop loop, unsigned number, std::optional<std::uint64_t> first,
                         std::uint64_t size) {
  loop.partitions.push_back({loop.name + "p" + std::to_string(number),
                             ::makedev(259, static_cast<unsigned>(loop.partitions.size())), first,
                             size});
  return loop;
}

BoundLoop answered(BoundLoop loop, NoAnswer::Why why, int error = 0) {
  loop.no_answer = NoAnswer{why, error, std::nullopt};
  return loop;
}

// Fills in just the type, device and inode. A regular file is its own bottom, so an empty
// LoopDevices is enough and the result is dereferenced unchecked; an image that needs following
// down must test the result first.
BottomRange root_of_image() {
  struct stat image {};
  image.st_mode = S_IFREG;
  image.st_dev = kImage.device;
  image.st_ino = kImage.inode;
  return *bottom_of_image(image, kRoot, kRootLength, LoopDevices{});
}

std::string who(const ProcessName& process) {
  return "process " + std::to_string(process.pid) + " (" + process.name + ")";
}

// What uses a holder, in words: "not in use", "in use" (claimed exclusively), "locked by
// process 9 (qemu)", "written by process 7 (dd)".
std::string words(const DeviceUse& use) {
  switch (use.kind) {
    case DeviceUse::Kind::unused:
      return "not in use";
    case DeviceUse::Kind::exclusive:
      return "in use";
    case DeviceUse::Kind::locked:
      return "locked by " + who(use.process);
    case DeviceUse::Kind::writer:
      return "written by " + who(use.process);
  }
  return "?";
}

// The verdict in words: "none", "held /dev/loop1 (in use)", "untold /dev/loop1 (unanswered)".
std::string words(const HolderVerdict& verdict) {
  if (const Holder* holder = std::get_if<Holder>(&verdict)) {
    return "held " + holder->device.node() + " (" + words(holder->use) + ")";
  }
  if (const Untold* untold = std::get_if<Untold>(&verdict)) {
    constexpr const char* kWhy[] = {"unopenable", "no node",  "unaskable", "unanswered",
                                    "unplaced",   "too deep", "unwatched"};
    return "untold " + untold->device.node() + " (" + kWhy[static_cast<int>(untold->why)] + ")";
  }
  return "none";
}

struct Case {
  const char* name;
  std::vector<BoundLoop> loops;
  std::set<std::string> in_use = {};  // the devices an exclusive open would find busy
  const char* verdict;
  std::vector<std::uint64_t> excluded = {};
  std::uint64_t later_than = 0;
  // What the devices named here are used by beyond an exclusive open, or why it cannot be told.
  std::map<std::string, std::expected<DeviceUse, Untold>> uses = {};
};

const ProcessName kVirtualMachine{4321, "qemu-system-x86"};
const ProcessName kCopier{77, "dd"};

// Whether a program writes to /dev/loopN cannot be told: a /proc entry that failed to read.
std::unexpected<Untold> unwatched(unsigned index) {
  return std::unexpected(Untold{.device = {"loop" + std::to_string(index), loop_number(index)},
                                .why = UntoldWhy::unwatched,
                                .error = EIO,
                                .path = "/proc/1/fd/3",
                                .process = ProcessName{1, "init"}});
}

// `count` loop devices stacked on each other, the lowest over the whole image and the top one
// from the root partition's first byte of the one below.
std::vector<BoundLoop> stack_of(unsigned count) {
  // Offsets add up along the stack, so a count of 9 puts loop9 at 0 + 20 MiB, root's first byte.
  // The devices under it start at 0 and are not in use, so they do not count as holders. Counts of
  // 9 and 10 sit on either side of the depth limit.
  std::vector<BoundLoop> loops = {on_file(1, kImage, 0)};
  for (unsigned index = 2; index <= count; ++index) {
    loops.push_back(on_device(index, loop_number(index - 1), index == count ? kRoot : 0));
  }
  return loops;
}

// Each case: the loop devices of the machine, and what the look decides for the root partition.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"nothing bound", {}, {}, "none"},
      {"a device from the partition's first byte, not mounted",
       {on_file(1, kImage, kRoot)},
       {},
       "held /dev/loop1 (not in use)"},
      {"the same, mounted",
       {on_file(1, kImage, kRoot)},
       {"/dev/loop1"},
       "held /dev/loop1 (in use)"},
      {"a device on another file, at the same offset, mounted",
       {on_file(1, kSameInodeElsewhere, kRoot)},
       {"/dev/loop1"},
       "none"},
      {"a device over the whole image, mounted",
       {on_file(1, kImage, 0)},
       {"/dev/loop1"},
       "held /dev/loop1 (in use)"},
      {"a device over the whole image, unused", {on_file(1, kImage, 0)}, {}, "none"},
      {"the boot partition's device, which reaches over root, mounted",
       {on_file(1, kImage, kBoot)},
       {"/dev/loop1"},
       "none"},
      {"a mounted device that ends before the partition",
       {on_file(1, kImage, 0, kRoot)},
       {"/dev/loop1"},
       "none"},
      {"a mounted device whose size limit ends before the partition",
       {[] {
         BoundLoop loop = on_file(1, kImage, kMiB);
         loop.size_limit = kRoot - kMiB;
         return loop;
       }()},
       {"/dev/loop1"},
       "none"},
      {"a mounted device of the largest size, from before the partition: no sum wraps round",
       {on_file(1, kImage, kMiB, UINT64_MAX)},
       {"/dev/loop1"},
       "held /dev/loop1 (in use)"},
      {"a mounted partition of the largest size on a device over the image",
       {with_partition(on_file(1, kImage, kMiB, UINT64_MAX), 1, kMiB, UINT64_MAX)},
       {"/dev/loop1p1"},
       "held /dev/loop1p1 (in use)"},
      {"a device that starts right after the partition, mounted",
       {on_file(1, kImage, kRoot + kRootLength)},
       {"/dev/loop1"},
       "none"},
      {"a partition of a device over the whole image, at the partition's first byte",
       {with_partition(on_file(1, kImage, 0), 2, kRoot, kRootLength)},
       {"/dev/loop1p2"},
       "held /dev/loop1p2 (in use)"},
      {"a mounted partition of that device that ends before the partition",
       {with_partition(on_file(1, kImage, 0), 1, kBoot, kRoot - kBoot)},
       {"/dev/loop1p1"},
       "none"},
      {"a partition that /sys does not place",
       {with_partition(on_file(1, kImage, 0), 2, std::nullopt, kRootLength)},
       {},
       "untold /dev/loop1p2 (unplaced)"},
      {"a device stacked on a device over the image, from the partition's first byte",
       {on_file(1, kImage, kMiB), on_device(2, loop_number(1), kRoot - kMiB)},
       {},
       "held /dev/loop2 (not in use)"},
      {"a device that did not answer, whatever it is bound to",
       {answered(on_file(1, {}, 0), NoAnswer::Why::unanswered)},
       {},
       "untold /dev/loop1 (unanswered)"},
      {"a device whose node could not be opened",
       {answered(on_file(1, {}, 0), NoAnswer::Why::unopenable, ENOENT)},
       {},
       "untold /dev/loop1 (unopenable)"},
      {"a device the kernel cannot say the file of",
       {answered(on_file(1, {}, 0), NoAnswer::Why::unaskable, ENOTCONN)},
       {},
       "untold /dev/loop1 (unaskable)"},
      {"a holder is named before a device that did not answer",
       {answered(on_file(1, {}, 0), NoAnswer::Why::unanswered), on_file(2, kImage, kRoot)},
       {},
       "held /dev/loop2 (not in use)"},
      {"devices stacked on each other in a circle",
       {on_device(1, loop_number(2), 0), on_device(2, loop_number(1), 0)},
       {},
       "untold /dev/loop1 (too deep)"},
      {"nine devices stacked: followed down to the image",
       stack_of(9),
       {},
       "held /dev/loop9 (not in use)"},
      {"ten devices stacked: deeper than followed",
       stack_of(10),
       {},
       "untold /dev/loop10 (too deep)"},
      {"this run's own device, and its partitions",
       {with_partition(on_file(1, kImage, kRoot), 1, 0, kMiB)},
       {"/dev/loop1", "/dev/loop1p1"},
       "none",
       {loop_number(1)}},
      {"a device bound after this run's: the second writer is the other",
       {on_file(1, kImage, kRoot)},
       {},
       "none",
       {},
       100},
      {"a device bound before this run's",
       {on_file(1, kImage, kRoot)},
       {},
       "held /dev/loop1 (not in use)",
       {},
       102},
      {"the device from the first byte is named before an overlapping one in use",
       {on_file(1, kImage, 0), on_file(2, kImage, kRoot)},
       {"/dev/loop1"},
       "held /dev/loop2 (not in use)"},
      // Programs that take no exclusive claim on a device over the image: a virtual machine's
      // lock, a writer, and the processes that cannot be looked at.
      {.name = "a device over the whole image, locked by a virtual machine",
       .loops = {on_file(1, kImage, 0)},
       .verdict = "held /dev/loop1 (locked by process 4321 (qemu-system-x86))",
       .uses = {{"/dev/loop1", DeviceUse{DeviceUse::Kind::locked, kVirtualMachine}}}},
      {.name = "a device over the whole image, open for writing",
       .loops = {on_file(1, kImage, 0)},
       .verdict = "held /dev/loop1 (written by process 77 (dd))",
       .uses = {{"/dev/loop1", DeviceUse{DeviceUse::Kind::writer, kCopier}}}},
      {.name = "a device over the whole image, whose writers cannot be looked for",
       .loops = {on_file(1, kImage, 0)},
       .verdict = "untold /dev/loop1 (unwatched)",
       .uses = {{"/dev/loop1", unwatched(1)}}},
      {.name = "a writer is named before a device whose writers cannot be looked for",
       .loops = {on_file(1, kImage, 0), on_file(2, kImage, kMiB)},
       .verdict = "held /dev/loop2 (written by process 77 (dd))",
       .uses = {{"/dev/loop1", unwatched(1)},
                {"/dev/loop2", DeviceUse{DeviceUse::Kind::writer, kCopier}}}},
      {.name = "a device from the partition's first byte, open for writing: its writer named",
       .loops = {on_file(1, kImage, kRoot)},
       .verdict = "held /dev/loop1 (written by process 77 (dd))",
       .uses = {{"/dev/loop1", DeviceUse{DeviceUse::Kind::writer, kCopier}}}},
      {.name = "the boot partition's device, open for writing: it holds the boot file system",
       .loops = {on_file(1, kImage, kBoot)},
       .verdict = "none",
       .uses = {{"/dev/loop1", DeviceUse{DeviceUse::Kind::writer, kCopier}}}},
      {.name = "the boot partition's device under a virtual machine (losetup -o BOOT given it)",
       .loops = {on_file(1, kImage, kBoot)},
       .verdict = "held /dev/loop1 (locked by process 4242 (qemu-system-aar))",
       .uses = {{"/dev/loop1",
                 DeviceUse{DeviceUse::Kind::locked, ProcessName{4242, "qemu-system-aar"}}}}},
  };
  return table;
}

TEST(FindHolderTest, DecidesFromTheScanAlone) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto in_use = [&c](const BlockDevice& device) -> std::expected<DeviceUse, Untold> {
      if (const auto use = c.uses.find(device.node()); use != c.uses.end()) {
        return use->second;
      }
      return c.in_use.contains(device.node()) ? DeviceUse{DeviceUse::Kind::exclusive, {}}
                                              : DeviceUse{};
    };
    const HolderVerdict verdict = find_holder(root_of_image(), {kBoot}, c.excluded, c.later_than,
                                              LoopDevices{c.loops, {}}, in_use);
    EXPECT_EQ(words(verdict), c.verdict);
  }
}

// An exclusive open is an open: it is made only of the devices over the partition's bytes (the
// other partition's too, whose mount is no use of this one but a virtual machine on it is), and
// not of one that holds it from its first byte for sure.
TEST(FindHolderTest, AsksWhetherInUseOnlyOfDevicesOverThePartition) {
  const LoopDevices devices{{on_file(1, kSameInodeElsewhere, 0), on_file(2, kImage, 0, kRoot),
                             on_file(3, kImage, kBoot), on_file(4, kImage, 0)},
                            {}};
  std::vector<std::string> asked;
  const HolderVerdict verdict =
      find_holder(root_of_image(), {kBoot}, {}, 0, devices,
                  [&asked](const BlockDevice& device) -> std::expected<DeviceUse, Untold> {
                    asked.push_back(device.node());
                    return DeviceUse{};
                  });
  EXPECT_EQ(words(verdict), "none");
  EXPECT_EQ(asked, (std::vector<std::string>{"/dev/loop3", "/dev/loop4"}));
}

// An image that is a block device is followed down to what it is bound to; its own devices are
// no holders.
TEST(FindHolderTest, FollowsABlockDeviceImageDown) {
  struct stat image {};
  image.st_mode = S_IFBLK;
  image.st_rdev = loop_number(5);
  const LoopDevices devices{{on_file(5, kImage, kMiB), on_file(6, kImage, kMiB + kRoot)}, {}};
  const std::expected<BottomRange, Untold> root =
      bottom_of_image(image, kRoot, kRootLength, devices);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->bottom, (Bottom{false, kImage, 0}));
  EXPECT_EQ(root->first, kMiB + kRoot);
  EXPECT_EQ(root->stack, std::vector<std::uint64_t>{loop_number(5)});
  EXPECT_EQ(words(find_holder(*root, {}, {}, 0, devices,
                              [](const BlockDevice&) -> std::expected<DeviceUse, Untold> {
                                return DeviceUse{};
                              })),
            "held /dev/loop6 (not in use)");

  // A card: /dev/sdb, with a loop device stacked on its second partition.
  image.st_rdev = ::makedev(8, 16);
  const LoopDevices card{
      {on_device(1, ::makedev(8, 18), 0)},
      {{::makedev(8, 18), BlockPlace{::makedev(8, 16), kRoot, kRootLength, {}, 0}}}};
  const std::expected<BottomRange, Untold> on_card =
      bottom_of_image(image, kRoot, kRootLength, card);
  ASSERT_TRUE(on_card.has_value());
  EXPECT_EQ(on_card->bottom, (Bottom{true, {}, ::makedev(8, 16)}));
  EXPECT_EQ(words(find_holder(*on_card, {}, {}, 0, card,
                              [](const BlockDevice&) -> std::expected<DeviceUse, Untold> {
                                return DeviceUse{};
                              })),
            "held /dev/loop1 (not in use)");

  // A card's partition as the image, whose place /sys did not give: not taken for a whole disk,
  // but untold.
  image.st_rdev = ::makedev(8, 18);
  const LoopDevices unplaced{
      {on_device(1, ::makedev(8, 18), 0)},
      {{::makedev(8, 18), BlockPlace{0, 0, 0, "/sys/dev/block/8:18/start", EIO}}}};
  const std::expected<BottomRange, Untold> unread =
      bottom_of_image(image, kRoot, kRootLength, unplaced);
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().device, (BlockDevice{"", ::makedev(8, 18)}));
  EXPECT_EQ(unread.error().why, UntoldWhy::unplaced);
  EXPECT_EQ(unread.error().error, EIO);
  EXPECT_EQ(unread.error().path, "/sys/dev/block/8:18/start");

  // An image on a device that did not answer cannot be followed down.
  const LoopDevices stalled{{answered(on_file(5, {}, 0), NoAnswer::Why::unanswered)}, {}};
  image.st_rdev = loop_number(5);
  const std::expected<BottomRange, Untold> unknown =
      bottom_of_image(image, kRoot, kRootLength, stalled);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().device, (BlockDevice{"loop5", loop_number(5)}));
  EXPECT_EQ(unknown.error().why, UntoldWhy::unanswered);
}

}  // namespace
}  // namespace kelvane
