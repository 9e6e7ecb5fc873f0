// Opening the image: which step refuses what a path names, and what an opened image holds.
#include "image/opened_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/files.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using Step = ImageUnopenable::Step;

TEST(OpenImage, RefusesAtTheStepThatFails) {
  const testing_support::TempDir dir("kelvane-open-image");
  ASSERT_FALSE(dir.path().empty());
  const fs::path file = dir.path() / "pi.img";
  ASSERT_TRUE(testing_support::write_file(file, std::string(3000, 'x')));
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const struct {
    const char* name;
    fs::path path;
    std::optional<Step> step;  // nothing: opened
    int error;
    mode_t kind;  // S_IFMT of what was found
  } cases[] = {
      {"a regular file", file, std::nullopt, 0, S_IFREG},
      {"a directory", folder, Step::kind, EISDIR, S_IFDIR},
      {"a FIFO", fifo, Step::kind, 0, S_IFIFO},
      {"a character device", "/dev/null", Step::kind, 0, S_IFCHR},
      {"a missing path", dir.path() / "missing.img", Step::look, ENOENT, 0},
      {"a path through a file", file / "pi.img", Step::look, ENOTDIR, 0},
  };
  for (const auto& c : cases) {
    const std::expected<OpenedImage, ImageUnopenable> opened = open_image(c.path.string());
    if (!c.step) {
      ASSERT_TRUE(opened.has_value()) << c.name;
      EXPECT_EQ(opened->status.st_mode & S_IFMT, c.kind) << c.name;
      continue;
    }
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().step, *c.step) << c.name;
    EXPECT_EQ(opened.error().error, c.error) << c.name;
    EXPECT_EQ(opened.error().status.st_mode & S_IFMT, c.kind) << c.name;
  }
}

// A regular file's size is its length; the descriptor is of the file at the path, read-only.
TEST(OpenImage, HoldsTheFileItsSizeAndThePathAsTyped) {
  const testing_support::TempDir dir("kelvane-open-image");
  ASSERT_FALSE(dir.path().empty());
  const fs::path file = dir.path() / "pi.img";
  ASSERT_TRUE(testing_support::write_file(file, std::string(3000, 'x')));
  const std::string typed = (dir.path() / "." / "pi.img").string();

  const std::expected<OpenedImage, ImageUnopenable> opened = open_image(typed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->path, typed);
  EXPECT_EQ(opened->size, std::optional<std::uint64_t>(3000));
  EXPECT_FALSE(opened->block_device());
  struct stat named {};
  ASSERT_EQ(::stat(file.c_str(), &named), 0);
  EXPECT_EQ(opened->identity(), FileIdentity::of(named));
  struct stat held {};
  ASSERT_EQ(::fstat(opened->file.get(), &held), 0);
  EXPECT_EQ(FileIdentity::of(held), FileIdentity::of(named));
  EXPECT_EQ(::write(opened->file.get(), "y", 1), -1) << "opened for writing";
}

// A write lease on the image, as another run binding it holds one for moments: the open waits
// for it to be let go, where a non-blocking open alone would fail at once.
TEST(OpenImage, WaitsForALeaseOnTheFile) {
  const testing_support::TempDir dir("kelvane-open-image");
  const std::string path = (dir.path() / "pi.img").string();
  ASSERT_TRUE(testing_support::write_file(path, "x"));
  (void)std::signal(SIGIO, SIG_IGN);  // the holder's notice that its lease is to be broken
  const UniqueFd holder(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::fcntl(holder.get(), F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
  std::thread let_go([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)::fcntl(holder.get(), F_SETLEASE, F_UNLCK);
  });
  const std::expected<OpenedImage, ImageUnopenable> opened = open_image(path);
  let_go.join();
  ASSERT_TRUE(opened.has_value()) << "step " << static_cast<int>(opened.error().step) << ", "
                                  << std::strerror(opened.error().error);
  EXPECT_EQ(opened->size, 1U);
}

}  // namespace
}  // namespace kelvane
