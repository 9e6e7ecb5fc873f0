// The run's settings, copied out of the parsed command line.
#pragma once

#include <optional>
#include <string>

namespace kelvane {

struct RunOptions {
  std::string image_path;  // exactly as typed; relative to the working directory
  bool print_info = false;
  std::optional<std::string> mount_boot;
  std::optional<std::string> mount_root;
};

}  // namespace kelvane
