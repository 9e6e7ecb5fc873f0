#include "mount/image_backing.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include "base/lease.h"
#include "proc/file_locks.h"

namespace kelvane {

namespace {

// What a lease that was held says now: broken by an open for writing (F_UNLCK pending) or for
// reading (F_RDLCK, a write lease to be downgraded), or not.
OtherOpens opened_since(int lease) {
  if (lease == F_UNLCK) {
    return OtherOpens::written;
  }
  if (lease == F_RDLCK) {
    return OtherOpens::opened;
  }
  return OtherOpens::none;
}

// EAGAIN: someone has the file open in a way the lease conflicts with; anything else: leases
// are not to be had here (EINVAL on a file system without them or with fs.leases-enable=0,
// EACCES without CAP_LEASE for another's file, ENOLCK).
bool lease_conflicts(int error) { return error == EAGAIN || error == EBUSY; }

// Whether a lease on `file` may not see a shared writable mapping of it: one of a file of an
// overlay, or of a FUSE file passed through to one beneath, holds the file beneath, not this
// one. Unknown when the file system cannot be told.
bool mapped_beneath(BorrowedFd file) {
  struct statfs system {};
  if (::fstatfs(file.get(), &system) != 0) {
    return true;
  }
  return system.f_type == OVERLAYFS_SUPER_MAGIC || system.f_type == FUSE_SUPER_MAGIC;
}

}  // namespace

ImageBacking::~ImageBacking() {
  // A lease lives as long as the open file description, which the loop devices keep: it is let
  // go by hand, or every later open of the image would wait for it.
  if (leased_) {
    (void)::fcntl(writable_.get(), F_SETLEASE, F_UNLCK);
  }
}

std::expected<BorrowedFd, int> ImageBacking::writable() {
  if (!writable_.valid()) {
    Result<UniqueFd> opened = open_file(fd_path(inspected_), O_RDWR | O_NOCTTY);
    if (!opened) {
      return std::unexpected(opened.error().os_code);
    }
    writable_ = std::move(*opened);
    inspected_.reset();
  }
  return BorrowedFd(writable_);
}

std::expected<ImageBacking::Reader, int> ImageBacking::reader() const {
  if (inspected_.valid()) {
    return Reader{UniqueFd(), &inspected_};
  }
  Result<UniqueFd> opened = open_file(fd_path(writable_), O_RDONLY | O_NOCTTY);
  if (!opened) {
    return std::unexpected(opened.error().os_code);
  }
  return Reader{std::move(*opened), nullptr};
}

OtherOpens ImageBacking::others() {
  ignore_lease_breaks();
  if (::fcntl(writable_.get(), F_SETLEASE, F_WRLCK) == 0) {
    leased_ = true;
    return mapped_beneath(writable_) ? OtherOpens::none_open : OtherOpens::none;
  }
  if (!lease_conflicts(errno)) {
    return OtherOpens::untold;
  }
  if (bound_) {
    return OtherOpens::writers;
  }
  // Nothing holds the writable descriptor but this process: the file is held read-only alone
  // for the read lease, and opened for writing again through that.
  Result<UniqueFd> alone = open_file(fd_path(writable_), O_RDONLY | O_NOCTTY);
  if (!alone) {
    return OtherOpens::writers;
  }
  writable_.reset();  // and the mark with it, were it taken
  marked_ = false;
  const bool written = ::fcntl(alone->get(), F_SETLEASE, F_RDLCK) != 0;
  const int error = errno;
  if (!written) {
    (void)::fcntl(alone->get(), F_SETLEASE, F_UNLCK);
  }
  inspected_ = std::move(*alone);
  if (!writable()) {
    return OtherOpens::untold;
  }
  if (written && !lease_conflicts(error)) {
    return OtherOpens::untold;
  }
  return written ? OtherOpens::writers : OtherOpens::readers;
}

OtherOpens ImageBacking::release_lease() {
  if (!leased_) {
    return OtherOpens::none;
  }
  const int lease = ::fcntl(writable_.get(), F_GETLEASE);
  (void)::fcntl(writable_.get(), F_SETLEASE, F_UNLCK);
  leased_ = false;
  return opened_since(lease);
}

bool ImageBacking::mark_mounted() {
  if (!marked_) {
    struct flock mark {};
    mark.l_type = F_RDLCK;
    mark.l_whence = SEEK_SET;
    mark.l_start = kMountedMarkByte;
    mark.l_len = 1;
    marked_ = ::fcntl(writable_.get(), F_OFD_SETLK, &mark) == 0;
  }
  return marked_;
}

}  // namespace kelvane
