#include "loop/loop_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "loop/loop_device_testing.h"
#include "support/bytes.h"
#include "support/case_name.h"
#include "support/kernel_fixture.h"
#include "support/sizes.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using loop_testing::in_two_steps;
using testing_support::byte_pattern;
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
    const Status attached = (two_steps ? in_two_steps(binding) : binding).attach(image);
    ASSERT_FALSE(attached.has_value());
    EXPECT_EQ(attached.error(), Error::os(ENOTTY)) << attached.error().describe();
  }
}

struct Binding {
  const char* name;
  std::uint64_t offset;
  bool autoclear;
  bool two_steps;       // LOOP_SET_FD + LOOP_SET_STATUS64 instead of LOOP_CONFIGURE
  bool set_then_clear;  // autoclear set on the binding first, then set as `autoclear` says
};

// The case's name stands for it in test names and messages.
void PrintTo(const Binding& b, std::ostream* os) { *os << b.name; }

class LoopBindingTest : public KernelTest, public ::testing::WithParamInterface<Binding> {};

TEST_P(LoopBindingTest, BindsFromTheOffsetToTheEndOfTheFile) {
  const Binding& b = GetParam();
  const std::uint64_t size = 3 * kMiB;
  const std::string bytes = byte_pattern<std::string>(size);
  const fs::path image = make_file("image", bytes);

  const Result<LoopAllocator> control = LoopAllocator::open();
  ASSERT_TRUE(control.has_value()) << control.error().describe();
  {
    const Result<TakenDevice> taken = take_device(*control, image, [&](LoopBinding binding) {
      if (b.set_then_clear) {
        binding = binding.set_autoclear(true);
      }
      binding = binding.set_autoclear(b.autoclear).set_offset(b.offset);
      return b.two_steps ? in_two_steps(binding) : binding;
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
    ::testing::Values(Binding{"FromTheStart", 0, true, false, false},
                      Binding{"AtOneMebibyte", kMiB, true, false, false},
                      Binding{"UnalignedWithoutAutoclear", 4096 + 512, false, false, false},
                      Binding{"AutoclearSetThenCleared", kMiB, false, false, true},
                      Binding{"InTwoSteps", kMiB, true, true, false},
                      Binding{"InTwoStepsWithoutAutoclear", 4096 + 512, false, true, false},
                      Binding{"InTwoStepsAutoclearSetThenCleared", kMiB, false, true, true}),
    testing_support::CaseName());

// attach failures on a real device, both ways: each leaves nothing bound.
TEST_F(KernelTest, FailedAttachLeavesTheDeviceFree) {
  const fs::path good = make_file("good", byte_pattern<std::string>(kMiB));
  const FileIdentity good_file = testing_support::identity_of(good);
  const Result<LoopAllocator> control = LoopAllocator::open();
  ASSERT_TRUE(control.has_value()) << control.error().describe();
  const std::uint64_t past_the_kernels_range = std::uint64_t{LLONG_MAX} + 1;
  for (const bool two_steps : {false, true}) {
    SCOPED_TRACE(two_steps ? "two steps" : "one step");
    {
      const Result<TakenDevice> taken = take_device(*control, good, [&](LoopBinding binding) {
        binding = binding.set_autoclear(true).set_offset(past_the_kernels_range);
        // Two steps: LOOP_SET_FD succeeds, LOOP_SET_STATUS64 refuses the offset: unbound again.
        return two_steps ? in_two_steps(binding) : binding;
      });
      ASSERT_TRUE(taken.has_value()) << taken.error().describe();
      const Status& attached = taken->attached;
      ASSERT_FALSE(attached.has_value());
      EXPECT_EQ(attached.error(), Error::os(EOVERFLOW)) << attached.error().describe();
      // Asked, not unbound: another process may have bound the free device by now. If the
      // file is still on it, the unbinding must at least be deferred to the last close (another
      // opener at the time), which only the two steps' undo asks for.
      const Result<loop_info64> status = testing_support::loop_status(*taken->node.device_path());
      if (status && status->lo_device == good_file.device && status->lo_inode == good_file.inode) {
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
  const fs::path first = make_file("first", byte_pattern<std::string>(kMiB));
  const UniqueFd second =
      testing_support::open_read_write(make_file("second", byte_pattern<std::string>(kMiB)));
  const Result<LoopAllocator> control = LoopAllocator::open();
  ASSERT_TRUE(control.has_value()) << control.error().describe();
  const Result<TakenDevice> taken =
      take_device(*control, first, [](LoopBinding binding) { return binding; });
  ASSERT_TRUE(taken.has_value()) << taken.error().describe();
  ASSERT_TRUE(taken->attached.has_value()) << taken->attached.error().describe();
  const LoopNode* const node = &taken->node;
  for (const bool two_steps : {false, true}) {
    LoopBinding binding = node->new_binding().set_offset(512);
    const Status attached = (two_steps ? in_two_steps(binding) : binding).attach(second);
    ASSERT_FALSE(attached.has_value());
    EXPECT_EQ(attached.error(), Error::os(EBUSY)) << attached.error().describe();
  }
  const std::vector<std::string> bound = devices_bound_under(dir_);
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(loop_attribute(bound.front(), "backing_file"), first.string());
  EXPECT_EQ(loop_attribute(bound.front(), "offset"), "0");
  EXPECT_TRUE(node->detach().has_value());
}

// Two image files, by identity (made up: the lock never looks at the files), and the block
// devices' scope.
const RunScope kFileA{FileIdentity{0x801, 1234}};
const RunScope kFileB{FileIdentity{0x801, 1235}};
const RunScope kEveryImage{};

// Another process that holds the lock on /dev/loop-control until it is let go: flock's own
// exclusive lock (`flock /dev/loop-control ...`), or a run's lock for a scope.
class LockHolder {
 public:
  explicit LockHolder(const std::optional<RunScope>& run = std::nullopt) {
    int ready[2];
    int release[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      bool held = false;
      std::optional<LoopAllocator> allocator;
      if (run) {
        if (Result<LoopAllocator> opened = LoopAllocator::open()) {
          allocator.emplace(std::move(*opened));
          held = allocator
                     ->lock(*run, std::chrono::seconds(5), std::chrono::seconds(5),
                            [](const std::optional<ProcessName>&) {})
                     .has_value();
        }
      } else {
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        held = control >= 0 && ::flock(control, LOCK_EX) == 0;
      }
      const char locked = held ? '1' : '0';
      (void)!::write(ready[1], &locked, 1);
      char byte = 0;
      (void)!::read(release[0], &byte, 1);  // until the test closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char locked = '0';
    (void)!::read(ready[0], &locked, 1);
    ::close(ready[0]);
    locked_ = locked == '1';
    release_ = release[1];
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { let_go(); }

  void let_go() {
    if (release_ >= 0) {
      ::close(release_);
      release_ = -1;
      (void)::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

struct LockWaitCase {
  const char* name;
  std::optional<RunScope> held;  // nothing: flock's exclusive lock
  RunScope wanted;
  bool waits;
};

std::ostream& operator<<(std::ostream& out, const LockWaitCase& c) { return out << c.name; }

class LockWaitTest : public KernelTest, public ::testing::WithParamInterface<LockWaitCase> {};

// While another process holds what a run needs, the wait is told once, after the notice time,
// with who holds it, and ends with ETIMEDOUT; once that is free it is taken at once. A run on
// another image file needs nothing the holder has, and is never told to wait.
TEST_P(LockWaitTest, WaitsOnlyForWhatItNeeds) {
  const LockWaitCase& c = GetParam();
  const Result<LoopAllocator> control = LoopAllocator::open();
  ASSERT_TRUE(control.has_value()) << control.error().describe();
  LockHolder other(c.held);
  ASSERT_TRUE(other.locked());
  std::vector<std::optional<ProcessName>> told;
  const auto waiting = [&told](const std::optional<ProcessName>& holder) {
    told.push_back(holder);
  };
  const std::expected<void, LockRefused> locked = control->lock(
      c.wanted, std::chrono::milliseconds(20), std::chrono::milliseconds(200), waiting);
  if (!c.waits) {
    EXPECT_TRUE(locked.has_value()) << locked.error().error;
    EXPECT_TRUE(told.empty());
    control->unlock();
    return;
  }
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().error, ETIMEDOUT);
  std::string name = testing_support::read_file("/proc/self/comm");
  name.pop_back();  // its line feed
  const ProcessName holder{other.pid(), name};
  ASSERT_EQ(told.size(), 1u);
  ASSERT_TRUE(told.front().has_value());
  EXPECT_EQ(told.front()->pid, holder.pid);
  EXPECT_EQ(told.front()->name, holder.name);
  // The time out names the same holder.
  ASSERT_TRUE(locked.error().holder.has_value());
  EXPECT_EQ(locked.error().holder->pid, holder.pid);
  EXPECT_EQ(locked.error().holder->name, holder.name);
  other.let_go();
  told.clear();
  EXPECT_TRUE(control->lock(c.wanted, std::chrono::milliseconds(20), std::chrono::milliseconds(200),
                            waiting));
  EXPECT_TRUE(told.empty());
  control->unlock();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LockWaitTest,
    ::testing::Values(LockWaitCase{"FlockHoldsOffAFile", std::nullopt, kFileA, true},
                      LockWaitCase{"FlockHoldsOffABlockDevice", std::nullopt, kEveryImage, true},
                      LockWaitCase{"AFileHoldsOffTheSameFile", kFileA, kFileA, true},
                      LockWaitCase{"AFileHoldsOffABlockDevice", kFileA, kEveryImage, true},
                      LockWaitCase{"ABlockDeviceHoldsOffAFile", kEveryImage, kFileA, true},
                      LockWaitCase{"ABlockDeviceHoldsOffAnother", kEveryImage, kEveryImage, true},
                      LockWaitCase{"AFileLeavesAnotherFileFree", kFileA, kFileB, false}),
    testing_support::CaseName());

// What a run holds is let go by unlock: another run on the same file then has it at once.
TEST_F(KernelTest, UnlockLetsTheNextRunOnTheFileIn) {
  for (const RunScope& scope : {kFileA, kEveryImage}) {
    SCOPED_TRACE(scope.file ? "file" : "every image");
    const Result<LoopAllocator> first = LoopAllocator::open();
    ASSERT_TRUE(first.has_value()) << first.error().describe();
    const auto never = [](const std::optional<ProcessName>&) {};
    ASSERT_TRUE(first->lock(scope, std::chrono::seconds(5), std::chrono::seconds(10), never));
    first->unlock();
    LockHolder next(scope);
    EXPECT_TRUE(next.locked());
  }
}

// A lock held through another descriptor of this process, as one inherited across exec is
// (`flock /dev/loop-control kelvane ...`), is its own: exclusive, it is had at once; shared, it
// is had at once by a run on a file, which needs no more, and a run on a block device, which
// needs it exclusive, is told at once that it never can be. None waits on this process itself,
// and none lets the inherited lock go with the allocator's unlock.
TEST_F(KernelTest, ALockHeldThroughAnotherDescriptorOfThisProcessIsItsOwn) {
  for (const bool exclusive : {true, false}) {
    for (const RunScope& scope : {kFileA, kEveryImage}) {
      SCOPED_TRACE(std::string(exclusive ? "exclusive" : "shared") +
                   (scope.file ? ", a file" : ", a block device"));
      const Result<LoopAllocator> control = LoopAllocator::open();
      ASSERT_TRUE(control.has_value()) << control.error().describe();
      const UniqueFd inherited = testing_support::open_read_only("/dev/loop-control");
      ASSERT_EQ(::flock(inherited.get(), exclusive ? LOCK_EX : LOCK_SH), 0);
      int told = 0;
      const std::expected<void, LockRefused> locked =
          control->lock(scope, std::chrono::milliseconds(20), std::chrono::seconds(5),
                        [&told](const std::optional<ProcessName>&) { ++told; });
      if (exclusive || scope.file) {
        EXPECT_TRUE(locked.has_value()) << locked.error().error;
      } else {
        ASSERT_FALSE(locked.has_value());
        EXPECT_EQ(locked.error().error, EDEADLK);
      }
      EXPECT_EQ(told, 0);
      control->unlock();
      const UniqueFd third = testing_support::open_read_only("/dev/loop-control");
      EXPECT_NE(::flock(third.get(), LOCK_EX | LOCK_NB), 0) << "the inherited lock was let go";
    }
  }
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
    const std::expected<LoopNode, FreeDeviceRefused> node = control->take_free_device();
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().stage, FreeDeviceRefused::Stage::ask);
    EXPECT_EQ(node.error().error, ENOTTY);
  }
}

}  // namespace
}  // namespace kelvane
