#include "support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <utility>

#include "base/file_io.h"

namespace kelvane::testing_support {

namespace fs = std::filesystem;

namespace {

// The descriptor, or an invalid one when the open failed (errno still says why).
UniqueFd opened(const fs::path& path, int flags) {
  Result<UniqueFd> file = open_file(path, flags);
  return file ? std::move(*file) : UniqueFd();
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) != nullptr) {
    path_ = pattern;
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) {
    fs::remove_all(path_, ignored);
  }
}

fs::path TempDir::write(const std::string& name, std::span<const std::uint8_t> bytes) const {
  const fs::path file = path_ / name;
  // A test that goes on with a short or missing file would fail later for a reason it
  // does not name.
  EXPECT_TRUE(write_file(file, bytes)) << "cannot write " << file;
  return file;
}

std::string read_file(const fs::path& path) { return read_to_end(path).value_or(std::string()); }

bool write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // open_file takes no mode, which a new file needs.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return fd.valid() &&
         write_all(fd.get(),
                   std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
             .has_value();
}

bool write_file(const fs::path& path, std::string_view bytes) {
  return write_file(path,
                    std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

FileIdentity identity_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return FileIdentity::of(status);
}

UniqueFd open_read_only(const fs::path& path) { return opened(path, O_RDONLY); }

UniqueFd open_read_write(const fs::path& path) { return opened(path, O_RDWR); }

}  // namespace kelvane::testing_support
