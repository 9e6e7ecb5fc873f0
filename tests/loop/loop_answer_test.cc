// What an answer to LOOP_GET_STATUS64 says of a listed loop device, decoded from hand-made
// answers: the binding as the kernel gives it, a device that is not bound, and a node of that
// name that is another device or cannot be asked.
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "loop/loop_query.h"

namespace kelvane {
namespace {

using Why = NoAnswer::Why;

// A device number as the kernel writes it into loop_info64 (new_encode_dev).
std::uint64_t encoded(unsigned major, unsigned minor) {
  return (minor & 0xffU) | (major << 8) | (static_cast<std::uint64_t>(minor & ~0xffU) << 12);
}

constexpr std::uint64_t kMiB = 1024 * 1024;
const ListedDevice kListed{"loop3", makedev(7, 3), 8 * kMiB, 41};

// What LOOP_GET_STATUS64 fills in, of the fields that matter here.
struct Status {
  std::uint32_t number = 3;  // loop3
  std::uint64_t device = 0;  // encoded
  std::uint64_t inode = 0;
  std::uint64_t rdevice = 0;  // encoded
  std::uint64_t offset = 0;
  std::uint64_t size_limit = 0;
  std::uint32_t flags = 0;
};

// An answer of a node that was asked: bound, as `status` says.
LoopAnswer bound_answer(const Status& status, std::uint64_t sequence) {
  LoopAnswer answer{.error = 0, .opened = true};
  answer.status.lo_number = status.number;
  answer.status.lo_device = status.device;
  answer.status.lo_inode = status.inode;
  answer.status.lo_rdevice = status.rdevice;
  answer.status.lo_offset = status.offset;
  answer.status.lo_sizelimit = status.size_limit;
  answer.status.lo_flags = status.flags;
  answer.sequence = sequence;
  return answer;
}

// The device as it was listed, with what the answer adds.
BoundLoop listed_as(std::optional<NoAnswer> no_answer) {
  BoundLoop loop;
  loop.name = "loop3";
  loop.number = makedev(7, 3);
  loop.size = 8 * kMiB;
  loop.no_answer = std::move(no_answer);
  return loop;
}

TEST(BoundLoopOf, DecodesWhatTheKernelAnswered) {
  BoundLoop on_file = listed_as(std::nullopt);
  on_file.file = {makedev(8, 1), 12};
  on_file.offset = kMiB;
  on_file.autoclear = true;
  on_file.sequence = 57;
  BoundLoop on_device = listed_as(std::nullopt);
  on_device.device = makedev(259, 300);
  on_device.size_limit = 4 * kMiB;
  on_device.read_only = true;
  on_device.sequence = 41;
  struct Case {
    const char* name;
    LoopAnswer answer;
    std::optional<BoundLoop> loop;
  };
  const Case cases[] = {
      {"bound to a file",
       bound_answer(
           {.device = encoded(8, 1), .inode = 12, .offset = kMiB, .flags = LO_FLAGS_AUTOCLEAR}, 57),
       on_file},
      {"bound read-only to a device of a minor past 255, with a size limit; no sequence from "
       "the asking, so the list's stands in",
       bound_answer({.device = encoded(0, 5),
                     .inode = 99,
                     .rdevice = encoded(259, 300),
                     .size_limit = 4 * kMiB,
                     .flags = LO_FLAGS_READ_ONLY},
                    0),
       on_device},
      {"not bound", {.error = ENXIO, .opened = true, .node = makedev(7, 3)}, std::nullopt},
      {"the node of its name is another loop device", bound_answer({.number = 4}, 57),
       listed_as(NoAnswer{Why::no_node, EEXIST, WrongNode{WrongNode::Is::loop_device, 4}})},
      {"the node of its name is another block device",
       {.error = ENOTTY, .opened = true, .node = makedev(8, 17)},
       listed_as(
           NoAnswer{Why::no_node, EEXIST, WrongNode{WrongNode::Is::block_device, makedev(8, 17)}})},
      {"the node of its name is no block device",
       {.error = ENOTTY, .opened = true},
       listed_as(NoAnswer{Why::no_node, EEXIST, WrongNode{WrongNode::Is::no_block_device, 0}})},
      {"its node cannot be opened",
       {.error = EACCES},
       listed_as(NoAnswer{Why::unopenable, EACCES, {}})},
      {"its own node, which cannot say",
       {.error = EIO, .opened = true, .node = makedev(7, 3)},
       listed_as(NoAnswer{Why::unaskable, EIO, {}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bound_loop_of(kListed, c.answer), c.loop);
  }
}

}  // namespace
}  // namespace kelvane
