// Files for the tests: a private temporary folder, removed with everything in it when the
// test is done, and whole-file reads and writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/file_identity.h"
#include "base/unique_fd.h"

namespace kelvane::testing_support {

class TempDir {
 public:
  // A new folder "PREFIX-XXXXXX" in the system's temporary folder; path() is empty when
  // it cannot be made.
  explicit TempDir(std::string_view prefix = "kelvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` to a new file `name` in the folder and returns its path.
  std::filesystem::path write(const std::string& name, std::span<const std::uint8_t> bytes) const;

 private:
  std::filesystem::path path_;
};

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces the file's contents with `bytes`, creating it; false when that fails.
[[nodiscard]] bool write_file(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] bool write_file(const std::filesystem::path& path,
                              std::span<const std::uint8_t> bytes);

// The file at `path` by device and inode; a path that cannot be looked at fails the test.
FileIdentity identity_of(const std::filesystem::path& path);

UniqueFd open_read_only(const std::filesystem::path& path);
UniqueFd open_read_write(const std::filesystem::path& path);

}  // namespace kelvane::testing_support
