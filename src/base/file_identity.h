// Which file a descriptor or a path leads to, so that a file opened twice by its path can be
// told from another one put in its place in between.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace kelvane {

struct FileIdentity {
  std::uint64_t device = 0;  // st_dev: the file system that holds the file
  std::uint64_t inode = 0;   // st_ino

  [[nodiscard]] static FileIdentity of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  }

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

}  // namespace kelvane
