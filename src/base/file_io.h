// Reading a whole file whose size stat() does not tell (the files of /proc).
#pragma once

#include <string>

#include "base/error.h"

namespace kelvane {

// All of the file at `path`, read to its end; the OS error of the open or of a read.
[[nodiscard]] Result<std::string> read_to_end(const std::string& path);

}  // namespace kelvane
