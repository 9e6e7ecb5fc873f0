#include "base/folder.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace kelvane {

namespace {

Folder folder_of(Result<UniqueFd> fd) {
  if (!fd) {
    errno = fd.error().os_code;
    return nullptr;
  }
  DIR* const folder = ::fdopendir(fd->get());
  if (folder != nullptr) {
    (void)fd->release();  // the folder owns it now
  }
  return Folder(folder);
}

}  // namespace

Folder open_folder(const std::string& path) {
  return folder_of(open_file(path, O_RDONLY | O_DIRECTORY));
}

Folder open_folder(BorrowedFd at, const std::string& name) {
  return folder_of(open_at(at, name, O_RDONLY | O_DIRECTORY));
}

}  // namespace kelvane
