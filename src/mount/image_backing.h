// The image file as the run's loop devices are bound to it: opened for reading and writing once,
// and whether anything but this run writes it, as the kernel's leases tell.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"
#include "image/opened_image.h"

namespace kelvane {

// What the kernel says of the other opens of the image file.
enum class OtherOpens {
  none,       // nobody else has it open: a write lease is held from here to `release_lease`
  none_open,  // as `none`, on a file system whose shared writable mappings the lease does not
              // see (an overlay, FUSE): only /proc tells of them
  readers,    // opened by others, none of them for writing
  writers,    // something else writes it: a process, a shared writable mapping, a loop device
  untold,     // leases are refused here (a network file system, fs.leases-enable=0, no CAP_LEASE)
  opened,     // held a write lease, and something opened it for reading meanwhile
  written,    // held a write lease, and something opened it for writing meanwhile
};

// The inspected file, taken over from the OpenedImage, and the one descriptor of it opened for
// reading and writing that every loop device of the run is bound to. One open for writing for
// all of them keeps the kernel's count of the file's writers at one for the whole run, so that a
// lease can tell whether anyone else writes it while this run's own devices hold it.
class ImageBacking {
 public:
  explicit ImageBacking(UniqueFd inspected) : inspected_(std::move(inspected)) {}
  ImageBacking(ImageBacking&&) = default;
  ImageBacking& operator=(ImageBacking&&) = delete;
  ~ImageBacking();

  // The file opened for reading and writing, through the descriptor the inspection read it by:
  // the inspected file itself, whatever its path names now. Made once (the inspected descriptor
  // is closed then); the errno of opening it otherwise.
  [[nodiscard]] std::expected<BorrowedFd, int> writable();

  // A descriptor to read the image by that is not the writable one, whose settings every loop
  // device bound to it shares (a prober's advice that it reads at random would take their
  // read-ahead): the inspected one while it is open, else one opened for the caller.
  struct Reader {
    UniqueFd owned;
    const UniqueFd* lent = nullptr;

    [[nodiscard]] BorrowedFd fd() const { return lent != nullptr ? *lent : owned; }
  };
  [[nodiscard]] std::expected<Reader, int> reader() const;

  // Whether anything but this run has the image file (a regular file) open, and for writing,
  // as the kernel's leases tell; writable() first. A write lease on the writable descriptor,
  // which only a file that nobody else has open can take, is then held until release_lease.
  // When it cannot be taken and no loop device holds the file yet, the file is held read-only
  // alone for a moment and asked for a read lease, which only a file nobody writes can take;
  // once a device holds it (the run's other partition), readers cannot be told from writers:
  // `writers`. A lease held on a file of an overlay or of FUSE: `none_open`.
  [[nodiscard]] OtherOpens others();

  // Whether anything opened the file since `others` took the write lease (`none` while nothing
  // did, or no lease was held); the lease is let go, and whoever waited for it goes on.
  [[nodiscard]] OtherOpens release_lease();

  // The OFD read lock on byte kMountedMarkByte through the writable descriptor, taken once: it
  // lasts as long as a loop device holds the file, and a virtual machine started on the image
  // meanwhile refuses to run. False when the kernel refused it.
  bool mark_mounted();

  // A loop device may hold the writable descriptor from now on: it is never reopened.
  void note_bound() { bound_ = true; }
  // Whether a loop device of this run may hold it (note_bound was called).
  [[nodiscard]] bool bound() const { return bound_; }

  // Whether this run holds the write lease.
  [[nodiscard]] bool leased() const { return leased_; }

 private:
  UniqueFd inspected_;  // read-only; closed once the writable one is opened
  UniqueFd writable_;
  bool leased_ = false;
  bool marked_ = false;
  bool bound_ = false;
};

}  // namespace kelvane
