#include "mount/loop_device.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "mount/kernel_fixture.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing_support::devices_bound_under;
using testing_support::KernelTest;
using testing_support::loop_attribute;
using testing_support::ScopedMount;
using testing_support::ScratchTest;

constexpr std::uint64_t kMiB = 1024 * 1024;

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

TEST(LoopBindingSettings, SettersChainOnCopiesAndLaterCallsWin) {
  const LoopNode node = open_node("/dev/null", O_RDONLY);
  const LoopBinding fresh = node.new_binding();
  const LoopBinding set =
      fresh.set_autoclear(true).set_offset(7).set_autoclear(false).set_offset(9).set_autoclear(true);

  EXPECT_EQ(set.info().lo_flags, static_cast<std::uint32_t>(LO_FLAGS_AUTOCLEAR));
  EXPECT_EQ(set.info().lo_offset, 9u);
  EXPECT_EQ(set.info().lo_sizelimit, 0u);
  EXPECT_EQ(set.info().lo_file_name[0], 0);
  // The setters hand back a changed copy; the options they were called on stay as they were.
  EXPECT_EQ(fresh.info().lo_flags, 0u);
  EXPECT_EQ(fresh.info().lo_offset, 0u);
  EXPECT_EQ(set.set_autoclear(false).info().lo_flags, 0u);
  EXPECT_EQ(set.set_autoclear(false).info().lo_offset, 9u);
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
  testing_support::write_file(file, "x");

  EXPECT_EQ(open_node(file, O_RDONLY).device_path(), file.string());
  EXPECT_EQ(open_node("/dev/null", O_RDONLY).device_path(), "/dev/null");
  EXPECT_EQ(LoopNode(UniqueFd()).device_path(), std::nullopt);
}

TEST_F(ScratchTest, AttachReturnsTheFailingCallsErrorAndClosesTheFile) {
  const fs::path image = make_file("image", "bytes");
  const LoopNode not_a_loop = open_node("/dev/null", O_RDWR);
  struct Case {
    const char* name;
    std::string path;
    Error expected;
  };
  const Case cases[] = {
      {"not a loop device", image.string(), Error::os(ENOTTY)},
      {"missing backing file", (dir_ / "missing").string(), Error::os(ENOENT)},
      {"backing path is a directory", dir_.string(), Error::os(EISDIR)},
      {"NUL in the path", image.string() + std::string(1, '\0') + "x",
       Error::invalid_data("backing file path holds a NUL byte")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status attached = not_a_loop.new_binding().set_autoclear(true).attach(c.path);
    ASSERT_FALSE(attached.has_value());
    EXPECT_EQ(attached.error(), c.expected) << attached.error().describe();
  }
}

struct Binding {
  const char* name;
  std::uint64_t offset;
  bool autoclear;
};

class LoopBindingTest : public KernelTest, public ::testing::WithParamInterface<Binding> {};

TEST_P(LoopBindingTest, BindsFromTheOffsetToTheEndOfTheFile) {
  const Binding& b = GetParam();
  const std::uint64_t size = 3 * kMiB;
  const std::string bytes = pattern_bytes(size);
  const fs::path image = make_file("image", bytes);

  const Result<LoopAllocator> control = LoopAllocator::open();
  ASSERT_TRUE(control.has_value()) << control.error().describe();
  {
    const Result<LoopNode> node = control->take_free_device();
    ASSERT_TRUE(node.has_value()) << node.error().describe();
    const Status attached =
        node->new_binding().set_autoclear(b.autoclear).set_offset(b.offset).attach(image.string());
    ASSERT_TRUE(attached.has_value()) << attached.error().describe();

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
    const Status again = node->detach();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), Error::os(ENXIO));
  }
  // The kernel completes an unbinding when the device's last descriptor closes.
  EXPECT_EQ(devices_bound_under(dir_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, LoopBindingTest,
    ::testing::Values(Binding{"FromTheStart", 0, true}, Binding{"AtOneMebibyte", kMiB, true},
                      Binding{"UnalignedWithoutAutoclear", 4096 + 512, false}),
    [](const ::testing::TestParamInfo<Binding>& info) { return info.param.name; });

// attach failures on a real device: each leaves nothing bound.
TEST_F(KernelTest, FailedAttachLeavesTheDeviceFree) {
  const fs::path good = make_file("good", pattern_bytes(kMiB));
  const fs::path read_only = make_read_only_file("ro", "image", pattern_bytes(kMiB));
  struct Case {
    const char* name;
    fs::path image;
    std::uint64_t offset;
    Error expected;
  };
  const Case cases[] = {
      // No fall-back to a read-only binding.
      {"image on a read-only file system", read_only, 0, Error::os(EROFS)},
      {"missing image", dir_ / "missing", 0, Error::os(ENOENT)},
      // LOOP_SET_FD succeeds, LOOP_SET_STATUS64 refuses the offset: unbound again.
      {"offset past the kernel's range", good, std::uint64_t{LLONG_MAX} + 1, Error::os(EOVERFLOW)},
  };
  const Result<LoopAllocator> control = LoopAllocator::open();
  ASSERT_TRUE(control.has_value()) << control.error().describe();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const Result<LoopNode> node = control->take_free_device();
      ASSERT_TRUE(node.has_value()) << node.error().describe();
      const Status attached =
          node->new_binding().set_autoclear(true).set_offset(c.offset).attach(c.image.string());
      ASSERT_FALSE(attached.has_value());
      EXPECT_EQ(attached.error(), c.expected) << attached.error().describe();
    }
    // Autoclear never took effect here: only attach's own unbinding frees the device.
    EXPECT_EQ(devices_bound_under(dir_), std::vector<std::string>{});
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
    const Result<LoopNode> node = control->take_free_device();
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error(), Error::os(ENOTTY));
  }
}

}  // namespace
}  // namespace kelvane
