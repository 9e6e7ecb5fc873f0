#include "mount/loop_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ostream>
#include <string>

#include "mount/kernel_fixture.h"
#include "support/case_name.h"
#include "support/sizes.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing_support::devices_bound_under;
using testing_support::devices_left_bound_under;
using testing_support::KernelTest;
using testing_support::loop_attribute;
using testing_support::ScopedMount;
using testing_support::ScratchTest;
using testing_support::take_device;
using testing_support::TakenDevice;
using testing_support::unbinding_under_way;

using testing_support::kMiB;

LoopNode open_node(const fs::path& path, int access) {
  return LoopNode(UniqueFd(::open(path.c_str(), access | O_CLOEXEC)));
}

// A byte pattern that differs at every offset, so a read shows where it came from.
std::string pattern_bytes(std::uint64_t size) {
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  }
  return bytes;
}

// device_path and the attach failures that need no loop device: a node on /dev/null
// refuses LOOP_SET_FD.
TEST_F(ScratchTest, DevicePathGivesTheWholeLinkTarget) {
  fs::path deep = dir_;
  for (int i = 0; i < 6; ++i) {
    deep /= std::string(40, static_cast<char>('a' + i));
  }
  fs::create_directories(deep);
  const fs::path file = deep / "image";
  ASSERT_TRUE(testing_support::write_file(file, "x"));

  EXPECT_EQ(open_node(file, O_RDONLY).device_path(), file.string());
  EXPECT_EQ(open_node("/dev/null", O_RDONLY).device_path(), "/dev/null");
  EXPECT_EQ(LoopNode(UniqueFd()).device_path(), std::nullopt);
}

// A node on /dev/null refuses both ways of binding with the request's own error.
TEST_F(ScratchTest, AttachReturnsTheFailingRequestsError) {
  const UniqueFd image = testing_support::open_read_write(make_file("image", "bytes"));
  const LoopNode not_a_loop = open_node("/dev/null", O_RDWR);
  for (const bool two_steps : {false, true}) {
    SCOPED_TRACE(two_steps ? "two steps" : "one step");
    const LoopBinding binding = not_a_loop.new_binding().set_autoclear(true);
    const Status attached = (two_steps ? binding.in_two_steps() : binding).attach(image.get());
    ASSERT_FALSE(attached.has_value());
    EXPECT_EQ(attached.error(), Error::os(ENOTTY)) << attached.error().describe();
  }
}

struct Binding {
  const char* name;
  std::uint64_t offset;
  bool autoclear;
  bool two_steps;  // LOOP_SET_FD + LOOP_SET_STATUS64 instead of LOOP_CONFIGURE
};

// The case's name stands for it in test names and messages.
void PrintTo(const Binding& b, std::ostream* os) { *os << b.name; }

class LoopBindingTest : public KernelTest, public ::testing::WithParamInterface<Binding> {};

TEST_P(LoopBindingTest, BindsFromTheOffsetToTheEndOfTheFile) {
  const Binding& b = GetParam();
  const std::uint64_t size = 3 * kMiB;
  const std::string bytes = pattern_bytes(size);
  const fs::path image = make_file("image", bytes);

  const Result<LoopAllocator> control = LoopAllocator::open();
  ASSERT_TRUE(control.has_value()) << control.error().describe();
  {
    const Result<TakenDevice> taken = take_device(*control, image, [&](LoopBinding binding) {
      binding = binding.set_autoclear(b.autoclear).set_offset(b.offset);
      return b.two_steps ? binding.in_two_steps() : binding;
    });
    ASSERT_TRUE(taken.has_value()) << taken.error().describe();
    ASSERT_TRUE(taken->attached.has_value()) << taken->attached.error().describe();
    const LoopNode* const node = &taken->node;

    const std::vector<std::string> bound = devices_bound_under(dir_);
    ASSERT_EQ(bound.size(), 1u);
    const std::string& device = bound.front();
    EXPECT_EQ(loop_attribute(device, "backing_file"), image.string());
    EXPECT_EQ(loop_attribute(device, "offset"), std::to_string(b.offset));
    EXPECT_EQ(loop_attribute(device, "autoclear"), b.autoclear ? "1" : "0");
    EXPECT_EQ(loop_attribute(device, "sizelimit"), "0");
    EXPECT_EQ(testing_support::read_file(fs::path("/sys/block") / device / "size"),
              std::to_string((size - b.offset) / 512) + "\n");
    EXPECT_EQ(node->device_path(), "/dev/" + device);

    // The device's first bytes are the file's bytes from the offset on.
    {
      const UniqueFd reader(::open(("/dev/" + device).c_str(), O_RDONLY | O_CLOEXEC));
      std::string head(512, '\0');
      ASSERT_EQ(::pread(reader.get(), head.data(), head.size(), 0), 512);
      EXPECT_EQ(head, bytes.substr(b.offset, 512));
    }

    const Status detached = node->detach();
    ASSERT_TRUE(detached.has_value()) << detached.error().describe();
    if (unbinding_under_way("/dev/" + device)) {
      const Status again = node->detach();
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error(), Error::os(ENXIO));
    } else {
      // Another process had the device open just then: the kernel marks it to be cleared when
      // the last opener lets go instead.
      EXPECT_EQ(loop_attribute(device, "autoclear"), "1");
    }
  }
  // The kernel completes an unbinding when the device's last descriptor closes.
  EXPECT_EQ(devices_left_bound_under(dir_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, LoopBindingTest,
    ::testing::Values(Binding{"FromTheStart", 0, true, false},
                      Binding{"AtOneMebibyte", kMiB, true, false},
                      Binding{"UnalignedWithoutAutoclear", 4096 + 512, false, false},
                      Binding{"InTwoSteps", kMiB, true, true},
                      Binding{"InTwoStepsWithoutAutoclear", 4096 + 512, false, true}),
    testing_support::CaseName());

// attach failures on a real device, both ways: each leaves nothing bound.
TEST_F(KernelTest, FailedAttachLeavesTheDeviceFree) {
  const fs::path good = make_file("good", pattern_bytes(kMiB));
  struct stat good_status {};
  ASSERT_EQ(::stat(good.c_str(), &good_status), 0);
  const Result<LoopAllocator> control = LoopAllocator::open();
  ASSERT_TRUE(control.has_value()) << control.error().describe();
  const std::uint64_t past_the_kernels_range = std::uint64_t{LLONG_MAX} + 1;
  for (const bool two_steps : {false, true}) {
    SCOPED_TRACE(two_steps ? "two steps" : "one step");
    {
      const Result<TakenDevice> taken = take_device(*control, good, [&](LoopBinding binding) {
        binding = binding.set_autoclear(true).set_offset(past_the_kernels_range);
        // Two steps: LOOP_SET_FD succeeds, LOOP_SET_STATUS64 refuses the offset: unbound again.
        return two_steps ? binding.in_two_steps() : binding;
      });
      ASSERT_TRUE(taken.has_value()) << taken.error().describe();
      const Status& attached = taken->attached;
      ASSERT_FALSE(attached.has_value());
      EXPECT_EQ(attached.error(), Error::os(EOVERFLOW)) << attached.error().describe();
      // Asked, not unbound: another process may have bound the free device by now. If the
      // file is still on it, the unbinding must at least be deferred to the last close (another
      // opener at the time), which only the two steps' undo asks for.
      const Result<loop_info64> status = testing_support::loop_status(*taken->node.device_path());
      if (status && status->lo_device == static_cast<std::uint64_t>(good_status.st_dev) &&
          status->lo_inode == static_cast<std::uint64_t>(good_status.st_ino)) {
        EXPECT_TRUE(two_steps && (status->lo_flags & LO_FLAGS_AUTOCLEAR) != 0)
            << "the device is still bound";
      }
    }
    EXPECT_EQ(devices_left_bound_under(dir_), std::vector<std::string>{});
  }
}

// A device that another process bound between the offer and the binding answers EBUSY,
// the error on which a caller asks for another device; the binding there stays intact.
TEST_F(KernelTest, AttachToABoundDeviceIsBusy) {
  const fs::path first = make_file("first", pattern_bytes(kMiB));
  const UniqueFd second =
      testing_support::open_read_write(make_file("second", pattern_bytes(kMiB)));
  const Result<LoopAllocator> control = LoopAllocator::open();
  ASSERT_TRUE(control.has_value()) << control.error().describe();
  const Result<TakenDevice> taken =
      take_device(*control, first, [](LoopBinding binding) { return binding; });
  ASSERT_TRUE(taken.has_value()) << taken.error().describe();
  ASSERT_TRUE(taken->attached.has_value()) << taken->attached.error().describe();
  const LoopNode* const node = &taken->node;
  for (const bool two_steps : {false, true}) {
    LoopBinding binding = node->new_binding().set_offset(512);
    const Status attached = (two_steps ? binding.in_two_steps() : binding).attach(second.get());
    ASSERT_FALSE(attached.has_value());
    EXPECT_EQ(attached.error(), Error::os(EBUSY)) << attached.error().describe();
  }
  const std::vector<std::string> bound = devices_bound_under(dir_);
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(loop_attribute(bound.front(), "backing_file"), first.string());
  EXPECT_EQ(loop_attribute(bound.front(), "offset"), "0");
  EXPECT_TRUE(node->detach().has_value());
}

// A device counts as holding a partition when it is bound to the same file at the same
// offset, and only while it is bound: not once an unbinding has begun, even though /sys
// still shows the backing file until the last descriptor closes.
TEST_F(KernelTest, FindBoundDeviceAsksTheDevices) {
  const fs::path image = make_file("image", pattern_bytes(2 * kMiB));
  const fs::path other = make_file("other", pattern_bytes(2 * kMiB));
  struct stat image_status {};
  struct stat other_status {};
  ASSERT_EQ(::stat(image.c_str(), &image_status), 0);
  ASSERT_EQ(::stat(other.c_str(), &other_status), 0);
  const Result<LoopAllocator> control = LoopAllocator::open();
  ASSERT_TRUE(control.has_value()) << control.error().describe();
  EXPECT_EQ(find_bound_device(image_status, kMiB), std::nullopt);
  // The unbinding starts at once only while this is the device's one opener; another
  // process that has it open just then (a scan like find_bound_device's, or one that was
  // offered the same free number) defers it to its own close. The device itself tells which
  // happened: take another until it starts.
  for (int attempt = 1;; ++attempt) {
    // An earlier attempt's device is freed once the other opener lets go.
    ASSERT_EQ(devices_left_bound_under(dir_), std::vector<std::string>{});
    const Result<TakenDevice> taken = take_device(*control, image, [](LoopBinding binding) {
      return binding.set_autoclear(true).set_offset(kMiB);
    });
    ASSERT_TRUE(taken.has_value()) << taken.error().describe();
    ASSERT_TRUE(taken->attached.has_value()) << taken->attached.error().describe();
    const LoopNode* const node = &taken->node;
    const std::optional<BoundDevice> found = find_bound_device(image_status, kMiB);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, node->device_path());
    struct stat device_status {};
    ASSERT_EQ(::stat(found->path.c_str(), &device_status), 0);
    EXPECT_EQ(found->number, device_status.st_rdev);
    EXPECT_EQ(find_bound_device(image_status, 0), std::nullopt) << "another offset";
    EXPECT_EQ(find_bound_device(other_status, kMiB), std::nullopt) << "another file";

    ASSERT_TRUE(node->detach().has_value());
    if (!unbinding_under_way(*node->device_path())) {
      ASSERT_LT(attempt, 20) << "another process kept every device open at its unbinding";
      continue;  // autoclear frees it when the other opener lets go
    }
    const std::vector<std::string> bound = devices_bound_under(dir_);
    EXPECT_NE(std::find(bound.begin(), bound.end(), node->device_path()->substr(5)), bound.end())
        << "the unbinding completes only when the descriptor closes";
    EXPECT_EQ(find_bound_device(image_status, kMiB), std::nullopt) << "being unbound";
    break;
  }
}

// An image that is a block device is matched by the device it is, whichever node names it.
TEST_F(KernelTest, FindBoundDeviceMatchesABlockDeviceByItsNumber) {
  const fs::path image = make_file("image", pattern_bytes(2 * kMiB));
  const Result<LoopAllocator> control = LoopAllocator::open();
  ASSERT_TRUE(control.has_value()) << control.error().describe();
  // The "card": a loop device on the image, and a second node of it under dir_.
  const Result<TakenDevice> card_taken =
      take_device(*control, image, [](LoopBinding binding) { return binding.set_autoclear(true); });
  ASSERT_TRUE(card_taken.has_value()) << card_taken.error().describe();
  ASSERT_TRUE(card_taken->attached.has_value()) << card_taken->attached.error().describe();
  const LoopNode* const card = &card_taken->node;
  struct stat card_status {};
  ASSERT_EQ(::stat(card->device_path()->c_str(), &card_status), 0);
  const fs::path other_node = dir_ / "card";
  ASSERT_EQ(::mknod(other_node.c_str(), S_IFBLK | 0600, card_status.st_rdev), 0);
  struct stat other_node_status {};
  ASSERT_EQ(::stat(other_node.c_str(), &other_node_status), 0);

  const Result<TakenDevice> taken =
      take_device(*control, *card->device_path(),
                  [](LoopBinding binding) { return binding.set_autoclear(true).set_offset(512); });
  ASSERT_TRUE(taken.has_value()) << taken.error().describe();
  ASSERT_TRUE(taken->attached.has_value()) << taken->attached.error().describe();
  const LoopNode* const node = &taken->node;
  const std::optional<BoundDevice> found = find_bound_device(other_node_status, 512);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, node->device_path());
  EXPECT_TRUE(node->detach().has_value());
  EXPECT_TRUE(card->detach().has_value());
}

// The control device's failures, made with bind mounts over /dev/loop-control.
TEST_F(KernelTest, ControlDeviceErrorsAreReturned) {
  const fs::path read_only = make_read_only_file("ro", "loop-control", "");
  {
    const ScopedMount unopenable(read_only, "/dev/loop-control", nullptr, MS_BIND);
    ASSERT_TRUE(unopenable.mounted());
    const Result<LoopAllocator> control = LoopAllocator::open();
    ASSERT_FALSE(control.has_value());
    EXPECT_EQ(control.error(), Error::os(EROFS));
  }
  {
    const ScopedMount not_a_control("/dev/null", "/dev/loop-control", nullptr, MS_BIND);
    ASSERT_TRUE(not_a_control.mounted());
    const Result<LoopAllocator> control = LoopAllocator::open();
    ASSERT_TRUE(control.has_value()) << control.error().describe();
    const Result<LoopNode> node = control->take_free_device();
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error(), Error::os(ENOTTY));
  }
}

}  // namespace
}  // namespace kelvane
