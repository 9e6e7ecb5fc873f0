// The image file as the inspection opened it, made once by open_image: what the mounts work
// from, never measured again.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/file_identity.h"
#include "base/unique_fd.h"

namespace kelvane {

struct OpenedImage {
  std::string path;       // exactly as typed
  UniqueFd file;          // opened read-only; the table is read through it, and the mounts bind it
  struct stat status {};  // of `file`: which file it is, and whether a file or a block device
  std::optional<std::uint64_t> size;  // bytes; nothing when a block device does not say

  [[nodiscard]] FileIdentity identity() const { return FileIdentity::of(status); }
  [[nodiscard]] bool block_device() const { return S_ISBLK(status.st_mode); }
};

// Why the image could not be opened: the step that failed and what it met.
struct ImageUnopenable {
  enum class Step {
    look,         // stat() of the path
    kind,         // the path, or the file opened there, is neither a file nor a block device
    open,         // opening it read-only
    look_opened,  // fstat() of the opened file
  };
  Step step = Step::look;
  // The errno of the step's call; for `kind`, EISDIR for a directory and 0 for any other kind.
  int error = 0;
  struct stat status {};  // for `kind`: what was found
};

// The image at `path` opened read-only, with what it is: which file (so that a mount binds
// that file or none) and its size, which a partition must fit in to be mounted: measured here,
// once. A regular file's size is its st_size; a block device's is what BLKGETSIZE64 says, and
// unknown when the kernel does not say.
[[nodiscard]] std::expected<OpenedImage, ImageUnopenable> open_image(const std::string& path);

}  // namespace kelvane
