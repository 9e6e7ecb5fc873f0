// Opening under a directory's descriptor, the descriptor's link in /proc/self/fd, and a
// directory opened to read its entries.
#include "base/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "base/file_identity.h"
#include "base/folder.h"
#include "support/files.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

FileIdentity identity_of(BorrowedFd fd) {
  struct stat status {};
  EXPECT_EQ(::fstat(fd.get(), &status), 0);
  return FileIdentity::of(status);
}

// A relative path is looked up from the directory the descriptor is open on, after its path
// has gone elsewhere; the descriptor is closed on exec; its link opens the same file again.
TEST(UniqueFd, OpensUnderTheDirectoryAndReopensThroughItsLink) {
  const testing_support::TempDir dir("kelvane-fd");
  ASSERT_FALSE(dir.path().empty());
  fs::create_directory(dir.path() / "first");
  ASSERT_TRUE(testing_support::write_file(dir.path() / "first" / "file", "bytes"));
  const Result<UniqueFd> directory =
      open_file((dir.path() / "first").string(), O_PATH | O_DIRECTORY);
  ASSERT_TRUE(directory.has_value());
  fs::rename(dir.path() / "first", dir.path() / "moved");
  fs::create_directory(dir.path() / "first");

  const Result<UniqueFd> file = open_at(*directory, "file", O_RDONLY);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(::fcntl(file->get(), F_GETFD), FD_CLOEXEC);
  struct stat moved {};
  ASSERT_EQ(::stat((dir.path() / "moved" / "file").c_str(), &moved), 0);
  EXPECT_EQ(identity_of(*file), FileIdentity::of(moved));

  const Result<UniqueFd> again = open_file(fd_path(*file), O_RDONLY);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(identity_of(*again), FileIdentity::of(moved));

  const Result<UniqueFd> missing = open_at(*directory, "missing", O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Error::os(ENOENT));
}

// A folder lists its entries, under a directory's descriptor too, and its descriptor is closed on
// exec and with the folder; one that cannot be opened is null with the errno of the open.
TEST(Folder, ListsItsEntriesAndClosesWithItsOwner) {
  const testing_support::TempDir dir("kelvane-folder");
  ASSERT_FALSE(dir.path().empty());
  fs::create_directory(dir.path() / "sub");
  ASSERT_TRUE(testing_support::write_file(dir.path() / "sub" / "a", ""));
  ASSERT_TRUE(testing_support::write_file(dir.path() / "sub" / "b", ""));
  const Result<UniqueFd> parent = open_file(dir.path().string(), O_PATH | O_DIRECTORY);
  ASSERT_TRUE(parent.has_value());

  int descriptor = -1;
  {
    const Folder folder = open_folder(*parent, "sub");
    ASSERT_TRUE(folder);
    std::set<std::string> names;
    while (const dirent* entry = ::readdir(folder.get())) {
      names.insert(entry->d_name);
    }
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "b"}));
    descriptor = ::dirfd(folder.get());
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), FD_CLOEXEC);
  }
  EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1) << "the folder's descriptor stayed open";

  errno = 0;
  EXPECT_FALSE(open_folder((dir.path() / "sub" / "a").string()));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_TRUE(open_folder((dir.path() / "sub").string()));
}

}  // namespace
}  // namespace kelvane
