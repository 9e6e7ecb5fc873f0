// The image file as the inspection opened it, made once by the main sequence: what the mounts
// work from, never measured again.
#pragma once

#include <sys/stat.h>

#include <cstdint>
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

}  // namespace kelvane
