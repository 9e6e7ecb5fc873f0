// Helpers for the tests that drive real loop devices and mounts. They run as root
// inside the private mount namespace that test_main.cc enters.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "loop/loop_device.h"
#include "support/files.h"
#include "support/mountinfo.h"
#include "support/process.h"

namespace kelvane::testing_support {

namespace fs = std::filesystem;

// A value from /sys/block/loopN/loop/NAME, without its line feed.
inline std::string loop_attribute(const std::string& device, const char* name) {
  std::string value = read_file(fs::path("/sys/block") / device / "loop" / name);
  if (value.ends_with('\n')) {
    value.pop_back();
  }
  return value;
}

// The loop devices ("loop3", ...) whose backing file lies under `prefix`.
inline std::vector<std::string> devices_bound_under(const fs::path& prefix) {
  std::vector<std::string> devices;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/sys/block", ec)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with("loop") || !fs::exists(entry.path() / "loop" / "backing_file")) {
      continue;
    }
    if (loop_attribute(name, "backing_file").starts_with(prefix.string() + "/")) {
      devices.push_back(name);
    }
  }
  std::sort(devices.begin(), devices.end());
  return devices;
}

// The loop devices bound to a file under `prefix` once other processes have let go of them.
// Unbinding a device (or autoclear at its last close) while another process has it open only
// marks it to be cleared when that one closes it too; a losetup that was offered the same free
// number holds it open for a moment while it waits to try the next. A device that stays bound
// beyond that is a fault.
inline std::vector<std::string> devices_left_bound_under(const fs::path& prefix) {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    std::vector<std::string> devices = devices_bound_under(prefix);
    if (devices.empty() || std::chrono::steady_clock::now() > give_up) {
      return devices;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// The status of the loop device at `path`, or the error that asking it gave: ENXIO while it is
// unbound or an unbinding is under way (then opening it may fail with ENXIO too).
inline Result<loop_info64> loop_status(const std::string& path) {
  const Result<UniqueFd> device = open_file(path, O_RDONLY);
  if (!device) {
    return std::unexpected(device.error());
  }
  loop_info64 info{};
  if (::ioctl(device->get(), LOOP_GET_STATUS64, &info) != 0) {
    return std::unexpected(Error::os(errno));
  }
  return info;
}

// Whether the unbinding of the device at `path` has begun. It begins at once only while the
// caller is the device's one opener; with another opener at the time (a scan, or a process that
// was offered the same number) the device stays bound, marked to be cleared at the last close.
inline bool unbinding_under_way(const std::string& path) {
  const Result<loop_info64> status = loop_status(path);
  return !status.has_value() && status.error().os_code == ENXIO;
}

using kelvane::TakenDevice;

// Takes a free loop device and binds the file `backing` (opened for reading and writing) to it
// with the settings `configure` makes of the device's fresh binding, the way kelvane takes one
// (take_and_bind: the next free device when another process bound the offered one first). An
// error only when no device could be taken at all. The kernel keeps its own reference to the
// file.
template <typename Configure>
Result<TakenDevice> take_device(const LoopAllocator& control, const fs::path& backing,
                                Configure configure) {
  const UniqueFd file = open_read_write(backing);
  std::expected<TakenDevice, FreeDeviceRefused> taken = take_and_bind(
      [&] { return control.take_free_device(); },
      [&](const LoopNode& node) { return configure(node.new_binding()).attach(file); });
  if (!taken) {
    return std::unexpected(Error::os(taken.error().error));
  }
  return std::move(*taken);
}

inline int open_descriptor_count() {
  int count = 0;
  for ([[maybe_unused]] const fs::directory_entry& entry :
       fs::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Whether this kernel mounts vfat: built in, or as a module it can load.
inline bool kernel_has_vfat() {
  return run_shell("grep -qw vfat /proc/filesystems || modinfo vfat >/dev/null 2>&1").status == 0;
}

// Why the kernel tests cannot run here, if they cannot.
inline std::optional<std::string> kernel_skip_reason() {
  if (::geteuid() != 0) {
    return "needs root: loop devices and mounts are the superuser's";
  }
  if (::access("/dev/loop-control", F_OK) != 0) {
    return "needs /dev/loop-control: this system has no loop-device support";
  }
  // Under an emulator (qemu-user for a cross build) the loop ioctls reach the kernel only
  // if the emulator translates them; one that does not answers ENOTTY or ENOSYS itself.
  if (const Result<UniqueFd> control = open_file("/dev/loop-control", O_RDWR)) {
    const int got = ::ioctl(control->get(), LOOP_CTL_GET_FREE);
    const int error = errno;
    if (got < 0 && (error == ENOTTY || error == ENOSYS)) {
      return std::string("LOOP_CTL_GET_FREE does not reach the kernel (") + std::strerror(error) +
             "): an emulator that does not pass the loop-device ioctls through";
    }
  }
  return std::nullopt;
}

// A mount that lasts as long as this object (inside the test's namespace).
class ScopedMount {
 public:
  ScopedMount(const fs::path& source, const fs::path& target, const char* type, unsigned long flags,
              const char* data = nullptr)
      : target_(target) {
    mounted_ = ::mount(source.c_str(), target.c_str(), type, flags, data) == 0;
    EXPECT_TRUE(mounted_) << "mount " << source << " on " << target << ": " << std::strerror(errno);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ~ScopedMount() {
    if (mounted_) {
      EXPECT_EQ(::umount2(target_.c_str(), MNT_DETACH), 0) << target_;
    }
  }
  [[nodiscard]] bool mounted() const { return mounted_; }

 private:
  fs::path target_;
  bool mounted_ = false;
};

// A file that is removed when this object goes, whatever the test's assertions did: for what a
// test may leave outside its namespace and its folder (a node in the kernel's own devtmpfs).
class RemovedAtEnd {
 public:
  explicit RemovedAtEnd(fs::path path) : path_(std::move(path)) {}
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
  ~RemovedAtEnd() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Gives each test a fresh directory; afterwards unmounts what the test left under it
// and fails the test when a loop device is still bound to a file there or when a
// descriptor was leaked.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("kelvane-mount");
    dir_ = scratch_->path();
    ASSERT_FALSE(dir_.empty()) << "no temporary folder: " << std::strerror(errno);
    descriptors_before_ = open_descriptor_count();
  }

  void TearDown() override {
    if (dir_.empty()) {
      return;
    }
    // Unmounting releases a mount's loop device; autoclear must then free it.
    for (const std::string& point : mounts_under(dir_)) {
      EXPECT_EQ(::umount2(point.c_str(), 0), 0) << point << ": " << std::strerror(errno);
    }
    for (const std::string& device : devices_left_bound_under(dir_)) {
      ADD_FAILURE() << device << " is still bound to " << loop_attribute(device, "backing_file");
      if (const Result<UniqueFd> node = open_file("/dev/" + device, O_RDWR)) {
        (void)::ioctl(node->get(), LOOP_CLR_FD, 0);
      }
    }
    EXPECT_EQ(open_descriptor_count(), descriptors_before_) << "descriptors leaked";
    scratch_.reset();
  }

  fs::path make_file(const char* name, std::string_view bytes) {
    EXPECT_TRUE(write_file(dir_ / name, bytes)) << dir_ / name;
    return dir_ / name;
  }

  fs::path make_dir(const char* name) {
    fs::create_directories(dir_ / name);
    return dir_ / name;
  }

  // A file of `size` bytes holding an ext4 file system from byte `offset` on.
  fs::path make_ext4_image(const char* name, std::uint64_t offset, std::uint64_t size) {
    const fs::path image = make_file(name, "");
    fs::resize_file(image, size);
    format_ext4(image, offset, size - offset);
    return image;
  }

  // An ext4 file system of `length` bytes in `image` from byte `offset` on.
  static void format_ext4(const fs::path& image, std::uint64_t offset, std::uint64_t length) {
    const ProcessResult made =
        run_shell("mkfs.ext4 -q -F -b 1024 -E offset=" + std::to_string(offset) + " " +
                  image.string() + " " + std::to_string(length / 1024));
    EXPECT_EQ(made.status, 0) << "mkfs.ext4 failed on " << image << ": " << made.err;
  }

  // A file of `size` bytes holding a FAT file system from byte `offset` (whole sectors) on.
  fs::path make_fat_image(const char* name, std::uint64_t offset, std::uint64_t size) {
    const fs::path image = make_file(name, "");
    fs::resize_file(image, size);
    const ProcessResult made =
        run_shell("mkfs.vfat --offset " + std::to_string(offset / 512) + " " + image.string() +
                  " " + std::to_string((size - offset) / 1024) + " >/dev/null");
    EXPECT_EQ(made.status, 0) << "mkfs.vfat failed on " << image << ": " << made.err;
    return image;
  }

  // A directory `name` on a tmpfs of its own, holding `file` with `bytes`, then made
  // read-only for everyone (root included, unlike a mode of 0444).
  fs::path make_read_only_file(const char* name, const char* file, std::string_view bytes) {
    const fs::path mount_point = make_dir(name);
    if (::mount("kelvane-test", mount_point.c_str(), "tmpfs", 0, "size=4m") != 0) {
      ADD_FAILURE() << "tmpfs on " << mount_point << ": " << std::strerror(errno);
    }
    EXPECT_TRUE(write_file(mount_point / file, bytes)) << mount_point / file;
    if (::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      ADD_FAILURE() << "remount read-only " << mount_point << ": " << std::strerror(errno);
    }
    return mount_point / file;
  }

  fs::path dir_;

 private:
  std::optional<TempDir> scratch_;
  int descriptors_before_ = 0;
};

// The same, skipped without root or loop support.
class KernelTest : public ScratchTest {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> reason = kernel_skip_reason()) {
      GTEST_SKIP() << *reason;
    }
    ScratchTest::SetUp();
  }
};

}  // namespace kelvane::testing_support
