#include "loop/loop_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "loop/loop_device.h"
#include "loop/loop_query.h"
#include "support/kernel_fixture.h"
#include "support/sizes.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing_support::identity_of;
using testing_support::KernelTest;
using testing_support::kMiB;
using testing_support::ScopedMount;

class LoopScanTest : public KernelTest {
 protected:
  // A loop device bound to `backing` from `offset` with autoclear: it goes with the node.
  LoopNode bind(const fs::path& backing, std::uint64_t offset) {
    const Result<LoopAllocator> control = LoopAllocator::open();
    EXPECT_TRUE(control.has_value());
    Result<testing_support::TakenDevice> taken = testing_support::take_device(
        *control, backing,
        [offset](const LoopBinding& b) { return b.set_autoclear(true).set_offset(offset); });
    EXPECT_TRUE(taken.has_value() && taken->attached.has_value());
    return taken ? std::move(taken->node) : LoopNode(UniqueFd());
  }

  // A loop device bound read-only to `backing`, with autoclear: the kernel makes a device bound
  // to a file opened for reading alone read-only.
  LoopNode bind_read_only(const fs::path& backing) {
    const Result<LoopAllocator> control = LoopAllocator::open();
    EXPECT_TRUE(control.has_value());
    const UniqueFd file = testing_support::open_read_only(backing);
    auto taken = take_and_bind(
        [&] { return control->take_free_device(); },
        [&](const LoopNode& node) { return node.new_binding().set_autoclear(true).attach(file); });
    EXPECT_TRUE(taken.has_value() && taken->attached.has_value());
    return taken ? std::move(taken->node) : LoopNode(UniqueFd());
  }

  static const BoundLoop* find(const LoopScan& scan, const LoopNode& node) {
    return scan.devices().loop(node.number());
  }

  // The disk sequence number that the kernel shows for the device in /sys/block (where an
  // emulator does not pass the ioctl on, the only place to learn it); 0 before Linux 5.15.
  static std::uint64_t sequence_of(const LoopNode& node) {
    const std::string text = testing_support::read_file(
        fs::path("/sys/block") / fs::path(*node.device_path()).filename() / "diskseq");
    return std::strtoull(text.c_str(), nullptr, 10);
  }
};

// What the kernel says of a device: the file by device and inode, the offset, autoclear, the
// disk sequence; a device stacked on it, by the number of the device below.
TEST_F(LoopScanTest, DescribesEachBoundDeviceByWhatItIsBoundTo) {
  const fs::path image = make_file("image", std::string(4 * kMiB, 'x'));
  const LoopNode first = bind(image, kMiB);
  const LoopNode stacked = bind(*first.device_path(), 512);
  LoopScan scan;
  ASSERT_TRUE(scan.refresh().has_value());

  const BoundLoop* on_file = find(scan, first);
  ASSERT_NE(on_file, nullptr);
  EXPECT_EQ(on_file->no_answer, std::nullopt);
  EXPECT_EQ("/dev/" + on_file->name, *first.device_path());
  EXPECT_EQ(on_file->file, identity_of(image));
  EXPECT_EQ(on_file->device, 0u);
  EXPECT_EQ(on_file->offset, kMiB);
  EXPECT_EQ(on_file->size_limit, 0u);
  EXPECT_TRUE(on_file->autoclear);
  EXPECT_GE(on_file->size, 3 * kMiB);
  // The binding's disk sequence number: which of two was bound first, and whether it is still
  // the binding that was asked.
  EXPECT_EQ(on_file->sequence, sequence_of(first));

  const BoundLoop* on_device = find(scan, stacked);
  ASSERT_NE(on_device, nullptr);
  EXPECT_EQ(on_device->device, first.number());
  EXPECT_EQ(on_device->offset, 512u);
  EXPECT_EQ(on_device->sequence, sequence_of(stacked));

  EXPECT_TRUE(stacked.detach().has_value());
  EXPECT_TRUE(first.detach().has_value());
}

// The devices that the kernel's leases prove cannot hold the image are never asked: while
// nothing but the run has the image open, every device bound then (a read-only one of another
// file too); while something reads it, the devices bound read-write; while something writes
// it, none. A device bound read-only to the image itself is asked whatever else reads it.
TEST_F(LoopScanTest, LeavesUnaskedOnlyTheDevicesTheLeasesRuleOut) {
  const fs::path image = make_file("image", std::string(2 * kMiB, 'x'));
  const fs::path other = make_file("other", std::string(kMiB, 'y'));
  const LoopNode writable_other = bind(other, 0);
  const LoopNode read_only_other = bind_read_only(other);
  struct Case {
    const char* name;
    int other_open;  // how something else has the image open: -1 not at all
    bool writable_asked;
    bool read_only_asked;
  };
  const Case cases[] = {
      {"nothing else opens the image", -1, false, false},
      {"a reader", O_RDONLY, false, true},
      {"a writer", O_RDWR, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd opened;
    if (c.other_open >= 0) {
      opened = UniqueFd(::open(image.c_str(), c.other_open | O_CLOEXEC));
      ASSERT_TRUE(opened.valid());
    }
    const UniqueFd inspected = testing_support::open_read_only(image);
    LoopScan scan;
    scan.rule_out_others(inspected);
    ASSERT_TRUE(scan.refresh().has_value());
    EXPECT_EQ(find(scan, writable_other) != nullptr, c.writable_asked);
    EXPECT_EQ(find(scan, read_only_other) != nullptr, c.read_only_asked);
  }
  {
    const LoopNode over_image = bind_read_only(image);
    const UniqueFd inspected = testing_support::open_read_only(image);
    LoopScan scan;
    scan.rule_out_others(inspected);
    ASSERT_TRUE(scan.refresh().has_value());
    const BoundLoop* asked = find(scan, over_image);
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->file, identity_of(image));
    EXPECT_TRUE(over_image.detach().has_value());
  }
  EXPECT_TRUE(read_only_other.detach().has_value());
  EXPECT_TRUE(writable_other.detach().has_value());
}

// A device known from an earlier look is not asked again; one bound since is. In a read-only
// /dev without the nodes, asking fails: the device known stays as it was, the new one cannot be
// told, and says why.
TEST_F(LoopScanTest, AsksOnlyTheDevicesBoundSinceTheLastLook) {
  const fs::path image = make_file("image", std::string(2 * kMiB, 'x'));
  const LoopNode known = bind(image, 0);
  LoopScan scan;
  ASSERT_TRUE(scan.refresh().has_value());
  ASSERT_NE(find(scan, known), nullptr);
  std::uint64_t later_number = 0;
  {
    const LoopNode later = bind(image, kMiB);
    later_number = later.number();
    const ScopedMount no_nodes("kelvane-test", "/dev", "tmpfs", MS_RDONLY, "size=64k");
    ASSERT_TRUE(no_nodes.mounted());
    ASSERT_TRUE(scan.refresh().has_value());
    EXPECT_TRUE(later.detach().has_value());  // done at the last close
  }
  const BoundLoop* again = find(scan, known);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->no_answer, std::nullopt);
  EXPECT_EQ(again->file, identity_of(image));
  const BoundLoop* asked = scan.devices().loop(later_number);
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->no_answer, (NoAnswer{NoAnswer::Why::no_node, EROFS, std::nullopt}));

  // Unbound, it is gone from the next look.
  for (int wait = 0; wait < 500 && testing_support::devices_bound_under(dir_).size() > 1; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(testing_support::devices_bound_under(dir_).size(), 1u);
  ASSERT_TRUE(scan.refresh().has_value());
  EXPECT_EQ(scan.devices().loop(later_number), nullptr);
  EXPECT_TRUE(known.detach().has_value());
}

// In a /dev that lacks the node of a bound device, the node is made, then the device asked; a
// node of that name that is another device tells nothing, and is named.
TEST_F(LoopScanTest, MakesTheNodesADevLacks) {
  const fs::path image = make_file("image", std::string(2 * kMiB, 'x'));
  const LoopNode bound = bind(image, kMiB);
  const LoopNode other = bind(image, 0);
  const std::string other_name = fs::path(*other.device_path()).filename();
  LoopScan scan;
  {
    const ScopedMount no_nodes("kelvane-test", "/dev", "tmpfs", 0, "size=64k");
    ASSERT_TRUE(no_nodes.mounted());
    ASSERT_EQ(::mknod(("/dev/" + other_name).c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
    ASSERT_TRUE(scan.refresh().has_value());
    const BoundLoop* asked = find(scan, bound);
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->no_answer, std::nullopt);
    EXPECT_EQ(asked->file, identity_of(image));
    struct stat node {};
    ASSERT_EQ(::stat(("/dev/" + asked->name).c_str(), &node), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(node.st_rdev), bound.number());

    const BoundLoop* wrong = find(scan, other);
    ASSERT_NE(wrong, nullptr);
    EXPECT_EQ(wrong->no_answer, (NoAnswer{NoAnswer::Why::no_node, EEXIST,
                                          WrongNode{WrongNode::Is::no_block_device, 0}}));
  }
  EXPECT_TRUE(other.detach().has_value());
  EXPECT_TRUE(bound.detach().has_value());
}

// A device freed and bound anew between two looks, at the same number, offset and size but to
// another file, is asked again: its new disk sequence number gives it away, which its size in
// /proc/partitions does not. A device this run no longer holds is asked again likewise.
TEST_F(LoopScanTest, AsksAgainADeviceBoundAnewSinceItWasAsked) {
  const fs::path copy = make_file("copy", std::string(2 * kMiB, 'x'));
  const fs::path image = make_file("image", std::string(2 * kMiB, 'y'));
  LoopScan scan;
  std::string path;
  {
    const LoopNode first = bind(copy, kMiB);
    path = *first.device_path();
    ASSERT_TRUE(scan.refresh().has_value());
    ASSERT_NE(find(scan, first), nullptr);
    EXPECT_EQ(find(scan, first)->file, identity_of(copy));
    ASSERT_TRUE(first.detach().has_value());  // done at the close
  }
  // The same number bound anew, once the unbinding is done (until then opening it says ENXIO).
  Result<UniqueFd> node = open_file(path, O_RDWR);
  for (int wait = 0; wait < 200 && !node && node.error().os_code == ENXIO; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    node = open_file(path, O_RDWR);
  }
  ASSERT_TRUE(node.has_value()) << node.error().describe();
  const LoopNode again(std::move(*node));
  const UniqueFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  const Status bound =
      again.new_binding().set_autoclear(true).set_offset(kMiB).attach(BorrowedFd(backing));
  if (!bound && bound.error().os_code == EBUSY) {
    GTEST_SKIP() << path << " was taken by another program in between";
  }
  ASSERT_TRUE(bound.has_value()) << bound.error().describe();
  ASSERT_TRUE(scan.refresh().has_value());
  const BoundLoop* asked = scan.devices().loop(again.number());
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->file, identity_of(image));
  EXPECT_EQ(asked->sequence, sequence_of(again));

  // Where no disk sequence number proves a binding (kernels before 5.15), this run's own device
  // is known by its number while the run holds it open, and asked again once it lets go.
  BoundLoop own = *asked;
  own.file = identity_of(copy);
  own.sequence = 0;
  scan.add_own(own);
  ASSERT_TRUE(scan.refresh().has_value());
  EXPECT_EQ(scan.devices().loop(again.number())->file, identity_of(copy));
  scan.forget_own();
  ASSERT_TRUE(scan.refresh().has_value());
  EXPECT_EQ(scan.devices().loop(again.number())->file, identity_of(image));
  EXPECT_TRUE(again.detach().has_value());
}

// Where a block device lies, from /sys/dev/block (a stand-in here, for the device 8:18): a whole
// disk only where the kernel's folder of it has no file "partition"; a file of it that cannot be
// read, or holds no number, leaves the place untold, never a whole disk.
TEST_F(LoopScanTest, PlacesAPartitionOnlyWhereSysSaysWhere) {
  // The files of the stand-in, each with its text; nullptr: a folder.
  using Files = std::map<std::string, const char*>;
  struct Case {
    const char* name;
    Files files;
    std::optional<BlockPlace> place;
  };
  const std::uint64_t part = ::makedev(8, 18);
  const std::uint64_t disk = ::makedev(8, 16);
  const Files whole{{"8:18/partition", "2\n"}, {"8:18/start", "2048\n"}, {"8:18/size", "4096\n"}};
  const auto with = [&whole](const std::string& name, const char* text) {
    Files files = whole;
    files[name] = text;
    return files;
  };
  Files no_start = whole;
  no_start.erase("8:18/start");
  const Case cases[] = {
      {"a partition", whole, BlockPlace{disk, 2048 * 512, 4096 * 512, {}, 0}},
      {"a whole disk", {{"8:18/size", "4096\n"}}, std::nullopt},
      {"no folder of it",
       {{"8:99/size", "1\n"}},
       BlockPlace{0, 0, 0, "/sys/dev/block/8:18", ENOENT}},
      {"its file partition a folder", with("8:18/partition", nullptr),
       BlockPlace{0, 0, 0, "/sys/dev/block/8:18/partition", EISDIR}},
      {"no start", no_start, BlockPlace{0, 0, 0, "/sys/dev/block/8:18/start", ENOENT}},
      {"a size that is no number", with("8:18/size", "big\n"),
       BlockPlace{0, 0, 0, "/sys/dev/block/8:18/size", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path sys = dir_ / "dev-block";
    fs::remove_all(sys);
    fs::create_directories(sys);
    ASSERT_TRUE(testing_support::write_file(sys / "dev", "8:16\n"));
    for (const auto& [name, text] : c.files) {
      fs::create_directories((sys / name).parent_path());
      if (text == nullptr) {
        fs::create_directories(sys / name);
      } else {
        ASSERT_TRUE(testing_support::write_file(sys / name, text));
      }
    }
    const ScopedMount over(sys, "/sys/dev/block", nullptr, MS_BIND);
    ASSERT_TRUE(over.mounted());
    LoopScan scan;
    scan.learn_place(part);
    ASSERT_TRUE(scan.devices().places.contains(part));
    const std::optional<BlockPlace>& place = scan.devices().places.at(part);
    ASSERT_EQ(place.has_value(), c.place.has_value());
    if (place) {
      EXPECT_EQ(place->disk, c.place->disk);
      EXPECT_EQ(place->first, c.place->first);
      EXPECT_EQ(place->size, c.place->size);
      EXPECT_EQ(place->unread, c.place->unread);
      EXPECT_EQ(place->error, c.place->error);
    }
  }
}

// LOOP_SET_STATUS64 moves a bound device's offset and keeps its disk sequence number; with a
// size limit, its size too. The next look asks it again all the same and sees the new offset.
TEST_F(LoopScanTest, AsksAgainADeviceWhoseOffsetMayHaveMoved) {
  struct Case {
    const char* name;
    std::uint64_t size_limit;
  };
  for (const Case& c : {Case{"with a size limit", kMiB}, Case{"without", 0}}) {
    SCOPED_TRACE(c.name);
    const fs::path image = make_file("image", std::string(4 * kMiB, 'x'));
    const Result<LoopAllocator> control = LoopAllocator::open();
    ASSERT_TRUE(control.has_value());
    Result<testing_support::TakenDevice> taken =
        testing_support::take_device(*control, image, [&c](const LoopBinding& b) {
          return b.set_autoclear(true).set_offset(0).set_size_limit(c.size_limit);
        });
    ASSERT_TRUE(taken.has_value() && taken->attached.has_value());
    const LoopNode& node = taken->node;
    LoopScan scan;
    ASSERT_TRUE(scan.refresh().has_value());
    ASSERT_NE(find(scan, node), nullptr);
    EXPECT_EQ(find(scan, node)->offset, 0u);
    const std::uint64_t sequence = sequence_of(node);

    const Result<UniqueFd> again = open_file(*node.device_path(), O_RDWR);
    ASSERT_TRUE(again.has_value());
    loop_info64 status{};
    ASSERT_EQ(::ioctl(again->get(), LOOP_GET_STATUS64, &status), 0);
    status.lo_offset = 2 * kMiB;
    ASSERT_EQ(::ioctl(again->get(), LOOP_SET_STATUS64, &status), 0);
    EXPECT_EQ(sequence_of(node), sequence) << "the binding kept its disk sequence number";

    ASSERT_TRUE(scan.refresh().has_value());
    ASSERT_NE(find(scan, node), nullptr);
    EXPECT_EQ(find(scan, node)->offset, 2 * kMiB);
    EXPECT_EQ(find(scan, node)->size_limit, c.size_limit);
    EXPECT_TRUE(node.detach().has_value());
    fs::remove(image);
  }
}

// A list of devices that lacks a device which /sys/block shows with bytes is no list: the look
// fails rather than find nothing. (One that cannot be read: the mount tests.)
TEST_F(LoopScanTest, FailsWhenTheListOfDevicesCannotBeTrusted) {
  const fs::path image = make_file("image", std::string(2 * kMiB, 'x'));
  const LoopNode bound = bind(image, 0);
  {
    const fs::path empty = make_file("partitions", "major minor  #blocks  name\n\n");
    const ScopedMount over(empty, "/proc/partitions", nullptr, MS_BIND);
    ASSERT_TRUE(over.mounted());
    LoopScan scan;
    const std::expected<void, ListRefused> listed = scan.refresh();
    ASSERT_FALSE(listed.has_value());
    // The first device /sys/block shows with bytes: this test's, or another's bound meanwhile.
    EXPECT_EQ(listed.error().error, 0);
    const std::string& unlisted = listed.error().unlisted;
    EXPECT_TRUE(unlisted.starts_with("loop")) << unlisted;
    EXPECT_TRUE(fs::exists("/sys/block/" + unlisted + "/loop")) << unlisted << " is not bound";
  }
  LoopScan scan;
  EXPECT_TRUE(scan.refresh().has_value());
  EXPECT_TRUE(bound.detach().has_value());
}

// A list that is not the kernel's own is checked against /sys/block: where /sys/block cannot be
// listed, or a bound device's size there cannot be read, the look fails naming what could not
// be read, rather than trust the list unchecked. /sys/block is a stand-in here: none (an empty
// /sys), or a folder of a device loop9 whose size is a folder or no number.
TEST_F(LoopScanTest, FailsWhenWhatTheListIsCheckedAgainstCannotBeRead) {
  const fs::path empty = make_file("partitions", "major minor  #blocks  name\n\n");
  struct Case {
    const char* name;
    const char* size;  // loop9/size's text; nullptr: a folder; "": no /sys/block at all
    ListRefused refused;
  };
  const Case cases[] = {
      {"no /sys/block", "", ListRefused{ENOENT, {}, "/sys/block"}},
      {"a size that is a folder", nullptr, ListRefused{EISDIR, {}, "/sys/block/loop9/size"}},
      {"a size that is no number", "many\n", ListRefused{0, {}, "/sys/block/loop9/size"}},
      {"a size of 0: no bytes, nothing lacking", "0\n", ListRefused{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path sys = dir_ / "sys-block";
    fs::remove_all(sys);
    const bool bare = c.size != nullptr && *c.size == '\0';
    fs::create_directories(sys / "loop9" / "loop");
    if (c.size == nullptr) {
      fs::create_directories(sys / "loop9" / "size");
    } else {
      ASSERT_TRUE(testing_support::write_file(sys / "loop9" / "size", c.size));
    }
    const ScopedMount over(empty, "/proc/partitions", nullptr, MS_BIND);
    const ScopedMount block(bare ? fs::path("kelvane-test") : sys, bare ? "/sys" : "/sys/block",
                            bare ? "tmpfs" : nullptr, bare ? 0 : MS_BIND);
    ASSERT_TRUE(over.mounted() && block.mounted());
    LoopScan scan;
    const std::expected<void, ListRefused> listed = scan.refresh();
    if (c.refused == ListRefused{}) {
      EXPECT_TRUE(listed.has_value());
    } else {
      ASSERT_FALSE(listed.has_value());
      EXPECT_EQ(listed.error(), c.refused);
    }
  }
}

// What each kind of node answers; the child that asks is gone when the answers are in.
TEST_F(LoopScanTest, AsksEachNodeInAChildThatIsGoneAfterwards) {
  const fs::path image = make_file("image", std::string(kMiB, 'x'));
  const LoopNode bound = bind(image, 4096);
  const Result<LoopAllocator> control = LoopAllocator::open();
  ASSERT_TRUE(control.has_value());
  const std::expected<LoopNode, FreeDeviceRefused> free_device = control->take_free_device();
  ASSERT_TRUE(free_device.has_value());

  const LoopAnswers asked = ask_loop_devices({*bound.device_path(), *free_device->device_path(),
                                              (dir_ / "no-such-node").string(), "/dev/null"},
                                             LoopScan::kAnswerBudget);
  EXPECT_EQ(asked.error, 0);
  ASSERT_EQ(asked.answers.size(), 4u);
  EXPECT_EQ(asked.answers[0].error, 0);
  EXPECT_TRUE(asked.answers[0].opened);
  EXPECT_EQ(asked.answers[0].status.lo_offset, 4096u);
  EXPECT_EQ(asked.answers[0].status.lo_inode, identity_of(image).inode);
  EXPECT_EQ(asked.answers[1].error, ENXIO);
  EXPECT_EQ(asked.answers[1].node, free_device->number());
  EXPECT_EQ(asked.answers[2].error, ENOENT);
  EXPECT_FALSE(asked.answers[2].opened);
  EXPECT_EQ(asked.answers[3].error, ENOTTY);
  EXPECT_TRUE(asked.answers[3].opened);
  errno = 0;
  // __WALL: a child that ends without SIGCHLD too.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG | __WALL), -1) << "a child is left";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(bound.detach().has_value());
}

// Under qemu-user, which makes processes of its own, the child's pid cannot be foreseen: the
// native build alone has what follows.
#ifndef KELVANE_TESTS_UNDER_EMULATOR
// What became of a query's child where SIGCHLD is ignored, in a pid namespace of its own.
enum class Outcome { fine, wrong_answers, no_pid, did_not_end, bystander_killed };

std::uint64_t last_pid() {
  std::ifstream in("/proc/sys/kernel/ns_last_pid");
  std::uint64_t pid = 0;
  in >> pid;
  return pid;
}

// In the namespace: one query waited for, then one dropped unanswered once its child has ended,
// its pid handed to a bystander the moment the kernel frees it (ns_last_pid).
Outcome query_with_sigchld_ignored(const std::string& bound, const std::string& missing) {
  (void)::signal(SIGCHLD, SIG_IGN);
  const LoopAnswers asked = ask_loop_devices({bound, missing}, LoopScan::kAnswerBudget);
  if (asked.error != 0 || asked.answers.size() != 2 || asked.answers[0].error != 0 ||
      asked.answers[0].status.lo_offset != 4096 || asked.answers[1].error != ENOENT) {
    return Outcome::wrong_answers;
  }
  pid_t bystander = 0;
  {
    const auto child = static_cast<pid_t>(last_pid() + 1);
    const LoopQuery query({missing}, false);
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) !=
        0) {
      return Outcome::no_pid;
    }
    // Ended: reaped by the kernel (ECHILD), or waiting to be reaped by the query.
    for (int look = 0;; ++look) {
      info = {};
      if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) !=
              0 ||
          info.si_pid == child) {
        break;
      }
      if (look == 5000) {
        return Outcome::did_not_end;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::ofstream("/proc/sys/kernel/ns_last_pid") << child - 1 << std::flush;
    bystander = ::fork();
    if (bystander == 0) {
      ::pause();
      ::_exit(0);
    }
  }  // the query is dropped here
  // Killed, it would have been reaped at once: no pid left.
  const bool alive = ::kill(bystander, 0) == 0;
  (void)::kill(bystander, SIGKILL);
  return alive ? Outcome::fine : Outcome::bystander_killed;
}

// Where SIGCHLD is ignored (a caller that set it so before it started kelvane), the kernel reaps
// a child that ends with SIGCHLD at once and hands its pid to the next process: the queries answer
// as always, and a query's end kills no process but its own child.
TEST_F(LoopScanTest, WithSigchldIgnoredTheQueryKillsNoOtherProcess) {
  const fs::path image = make_file("image", std::string(kMiB, 'x'));
  const LoopNode bound = bind(image, 4096);
  const std::string node = *bound.device_path();
  const std::string missing = (dir_ / "no-such-node").string();
  constexpr int kNoNamespace = 77;
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0) {
      ::_exit(kNoNamespace);
    }
    const pid_t first = ::fork();  // pid 1 of the new namespace
    if (first == 0) {
      ::_exit(static_cast<int>(query_with_sigchld_ignored(node, missing)));
    }
    int status = 0;
    ::_exit(::waitpid(first, &status, 0) == first && WIFEXITED(status) ? WEXITSTATUS(status) : 100);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) {
    GTEST_SKIP() << "no pid namespace can be made here";
  }
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(Outcome::fine))
      << "1: wrong answers, 2: the child's pid unknown, 3: the child did not end, 4: the "
         "bystander given the child's pid was killed";
  EXPECT_TRUE(bound.detach().has_value());
}
#endif

}  // namespace
}  // namespace kelvane
