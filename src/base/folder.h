// A directory opened to read its entries, owned as a descriptor is: closed with its owner.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>

#include "base/unique_fd.h"

namespace kelvane {

struct CloseFolder {
  void operator()(DIR* folder) const { ::closedir(folder); }
};
using Folder = std::unique_ptr<DIR, CloseFolder>;

// The directory at `path`, or `name` under the open directory `at`, opened (through open_file
// or open_at) to read its entries with readdir; null with errno set when that fails.
[[nodiscard]] Folder open_folder(const std::string& path);
[[nodiscard]] Folder open_folder(BorrowedFd at, const std::string& name);

}  // namespace kelvane
