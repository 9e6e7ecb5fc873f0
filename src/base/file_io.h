// Reading a file to its end and writing bytes whole: the loops around read() and write().
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvane {

// All of the file at `path`, read to its end; the OS error of the open or of a read.
[[nodiscard]] Result<std::string> read_to_end(const std::string& path);

// Where the symbolic link at `path` leads, however long (readlink() cuts a target that fills
// its buffer short without a word); the OS error of the readlink.
[[nodiscard]] Result<std::string> link_target(const std::string& path);

// Writes all of `bytes` to `fd`, retrying short writes and EINTR; the error of the write
// that failed.
[[nodiscard]] Status write_all(int fd, std::string_view bytes);

}  // namespace kelvane
