#include "image/opened_image.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

namespace kelvane {

namespace {

// How long an open waits for a lease on the image to be let go, and how often it tries.
constexpr std::chrono::milliseconds kLeaseWait{45000};
constexpr std::chrono::milliseconds kLeasePause{10};

// Anything but a regular file or a block device is no image.
bool image_kind(const struct stat& status) {
  return S_ISREG(status.st_mode) || S_ISBLK(status.st_mode);
}

ImageUnopenable wrong_kind(const struct stat& status) {
  return {ImageUnopenable::Step::kind, S_ISDIR(status.st_mode) ? EISDIR : 0, status};
}

}  // namespace

std::expected<OpenedImage, ImageUnopenable> open_image(const std::string& path) {
  // What the path names is looked at before it is opened: opening a character device (a
  // tape, a modem) can act on it, and a FIFO or socket is no image either.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) {
    return std::unexpected(ImageUnopenable{ImageUnopenable::Step::look, errno, {}});
  }
  if (!image_kind(named)) {
    return std::unexpected(wrong_kind(named));
  }
  // O_NONBLOCK: should a FIFO be put there meanwhile, the open does not wait for a writer.
  // It stays: it changes nothing for the regular files and block devices that get past the
  // look below, and clearing it would cost a system call on every run.
  Result<UniqueFd> file = open_file(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  // A lease on the file (another kelvane run binding a partition of it holds one for moments)
  // makes a non-blocking open fail at once, where a blocking one would wait for the holder to let
  // go: it is tried again until the kernel gives up on the lease (lease-break-time, 45 s).
  for (auto waited = std::chrono::milliseconds(0);
       !file && file.error().os_code == EWOULDBLOCK && waited < kLeaseWait; waited += kLeasePause) {
    std::this_thread::sleep_for(kLeasePause);
    file = open_file(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  }
  if (!file) {
    return std::unexpected(ImageUnopenable{ImageUnopenable::Step::open, file.error().os_code, {}});
  }
  OpenedImage image{path, std::move(*file), {}, std::nullopt};
  if (::fstat(image.file.get(), &image.status) != 0) {
    return std::unexpected(ImageUnopenable{ImageUnopenable::Step::look_opened, errno, {}});
  }
  if (!image_kind(image.status)) {
    return std::unexpected(wrong_kind(image.status));
  }
  if (S_ISREG(image.status.st_mode)) {
    image.size = static_cast<std::uint64_t>(image.status.st_size);
  } else if (std::uint64_t bytes = 0; ::ioctl(image.file.get(), BLKGETSIZE64, &bytes) == 0) {
    // Only what the kernel said: a failed request leaves the size unknown, never 0.
    image.size = bytes;
  }
  return image;
}

}  // namespace kelvane
