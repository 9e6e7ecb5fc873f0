#include "mount/partition_mount.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "base/output.h"
#include "base/unique_fd.h"
#include "image/filesystem_probe.h"
#include "mount/filesystem_mount.h"
#include "mount/loop_device.h"

namespace kelvane {

namespace {

// How often a free device is asked for again when another process bound the one the
// kernel offered before this run could.
constexpr int kBindAttempts = 64;

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string system_message(int code) { return std::strerror(code); }

std::unexpected<MountFailure> failure(std::string_view line, std::string reason) {
  err_line(line);
  return std::unexpected(MountFailure{{std::move(reason)}});
}

// The target is opened once, and the mount goes onto the directory opened, whatever is put
// at its path meanwhile. It is checked before anything is bound: mounting on anything but a
// directory fails only after the file system has been read, and ext4 has then already
// written its mount count and time into the image.
std::expected<UniqueFd, std::string> open_target(const MountTarget& target) {
  const auto problem = [&target](int error) {
    switch (error) {
      case ENOENT:
        return "the directory " + quoted(target.path) + " does not exist";
      case ENOTDIR:
        return quoted(target.path) + " is not a directory";
      default:
        return "cannot look at the directory " + quoted(target.path) + ": " + system_message(error);
    }
  };
  if (target.inside == nullptr) {
    Result<UniqueFd> directory = open_file(target.path, O_PATH | O_DIRECTORY);
    if (!directory) {
      return std::unexpected(problem(directory.error().os_code));
    }
    return std::move(*directory);
  }
  UniqueFd directory(::openat(target.inside->get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) {
    return std::unexpected(problem(errno));
  }
  std::string_view rest = target.below;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (name.empty() || name == ".") {
      continue;
    }
    UniqueFd next(
        ::openat(directory.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int error = errno;
      struct stat status {};
      if (error == ENOTDIR &&
          ::fstatat(directory.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(status.st_mode)) {
        return std::unexpected(quoted(target.path) +
                               " leads through a symbolic link inside the file system mounted "
                               "just before; kelvane follows no link inside an image: give the "
                               "directory the link points to");
      }
      return std::unexpected(problem(error));
    }
    directory = std::move(next);
  }
  return directory;
}

std::string open_problem(const PartitionSource& partition, int error) {
  const std::string image = quoted(partition.image_path);
  switch (error) {
    case EROFS:
      return "the image " + image +
             " is on a read-only file system or medium, and a mount writes to it: copy it "
             "somewhere writable";
    case EACCES:
    case EPERM:
      return "the image " + image + " cannot be opened for writing (" + system_message(error) +
             "; an immutable file refuses it too), and a mount writes to it: copy it somewhere "
             "writable";
    case EBUSY:
      return "the device " + image +
             " is in use by the system (it or a partition of it is mounted): unmount it first";
    case ENOENT:
      return "the image " + image + " was removed after it was inspected";
    default:
      return "the image " + image + " cannot be opened for writing: " + system_message(error);
  }
}

// The image's size in bytes: a block device tells it through an ioctl.
std::optional<std::uint64_t> size_of(int fd, const struct stat& status) {
  if (S_ISBLK(status.st_mode)) {
    std::uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
      return std::nullopt;
    }
    return bytes;
  }
  return static_cast<std::uint64_t>(status.st_size);
}

std::string mount_problem(const PartitionSource& partition, const PartitionContents& contents,
                          std::span<const std::string> types,
                          std::optional<std::uint64_t> image_size, const Error& error) {
  const std::string at = "the partition at byte " + std::to_string(partition.first_byte);
  if (image_size && *image_size - partition.first_byte < partition.length) {
    return "the image ends at byte " + std::to_string(*image_size) + ", before the partition's " +
           "end at byte " + std::to_string(partition.first_byte + partition.length) +
           ": it is cut short (an interrupted download or copy?)";
  }
  if (contents.kind == PartitionContents::Kind::file_system) {
    if (error.kind == ErrorKind::os && error.os_code == ENODEV) {
      return at + " holds a " + contents.type + " file system, and this kernel has no " +
             contents.type + " driver, neither built in nor as a module it could load: " +
             "install the kernel's modules, or use a kernel built with " + contents.type;
    }
    return "the kernel's " + types.back() + " driver refused " + at + ", which holds a " +
           contents.type + " file system: " + error.describe();
  }
  if (types.empty()) {
    return "the kernel's list /proc/filesystems names no file system for block devices";
  }
  std::string tried;
  for (const std::string& type : types) {
    tried += (tried.empty() ? "" : ", ") + type;
  }
  std::string what;
  if (contents.kind == PartitionContents::Kind::ambiguous) {
    what = " (it carries the signatures of more than one file system)";
  } else if (contents.kind == PartitionContents::Kind::other) {
    what = " (it holds " + contents.type + ", which is no file system)";
  }
  return "no file system type of this kernel (" + tried + ") mounts " + at + what +
         "; the last refused with: " + error.describe();
}

}  // namespace

std::expected<MountedPartition, MountFailure> mount_partition(const PartitionSource& partition,
                                                              const MountTarget& target) {
  const Result<FilesystemList> filesystems = FilesystemList::load();
  if (!filesystems) {
    fatal_stop("No supported filesystems: " + filesystems.error().describe());
  }
  std::expected<UniqueFd, std::string> directory = open_target(target);
  if (!directory) {
    return failure("Mounting partition failed", directory.error());
  }

  // Declaration order is teardown order: the device's descriptor closes before the
  // backing file's and the control's, and the list goes last.
  const Result<LoopAllocator> control = LoopAllocator::open();
  if (!control) {
    const int error = control.error().os_code;
    return failure("Opening loop control failed",
                   error == ENOENT ? "this system has no loop devices (/dev/loop-control does "
                                     "not exist): load the kernel's loop module, or, in a "
                                     "container, have the loop devices passed in"
                                   : "cannot open /dev/loop-control: " + system_message(error));
  }

  // O_EXCL on a block device fails with EBUSY while the system has it or one of its
  // partitions mounted: two writers on one file system would corrupt it. Only a probe:
  // a loop device keeps the file it is given, and with it an exclusive claim, which
  // would then refuse the image's other partition.
  if (partition.image_is_block_device) {
    const Result<UniqueFd> probe = open_file(partition.image_path, O_RDONLY | O_NOCTTY | O_EXCL);
    if (!probe) {
      return failure("Attaching loop device failed",
                     open_problem(partition, probe.error().os_code));
    }
  }
  const Result<UniqueFd> backing = open_file(partition.image_path, O_RDWR | O_NOCTTY);
  if (!backing) {
    return failure("Attaching loop device failed",
                   open_problem(partition, backing.error().os_code));
  }
  struct stat status {};
  if (::fstat(backing->get(), &status) != 0 || FileIdentity::of(status) != partition.image) {
    return failure("Attaching loop device failed",
                   "the image " + quoted(partition.image_path) +
                       " was replaced after it was inspected: the file there now was neither "
                       "bound nor mounted");
  }
  const std::optional<std::uint64_t> image_size = size_of(backing->get(), status);
  if (image_size && partition.first_byte >= *image_size) {
    return failure("Mounting partition failed",
                   "the partition starts at byte " + std::to_string(partition.first_byte) +
                       ", but the image has only " + std::to_string(*image_size) +
                       " bytes: it is cut short (an interrupted download or copy?)");
  }

  // The partition's own super block says what it holds, so that only the types that may
  // mount it are tried. The probe reads the partition's bytes, and only those.
  const std::uint64_t probed = image_size
                                   ? std::min(partition.length, *image_size - partition.first_byte)
                                   : partition.length;
  const PartitionContents contents = probe_partition(*backing, partition.first_byte, probed);
  const std::vector<std::string> types = filesystems->types_for(contents);

  // Two loop devices on one partition are two caches of one file system: each side's
  // writes would overwrite the other's. The lock keeps another run from binding the
  // same partition between the look and the binding.
  if (const Status locked = control->lock(); !locked) {
    return failure("Attaching loop device failed",
                   "cannot lock /dev/loop-control: " + locked.error().describe());
  }
  if (const std::optional<BoundDevice> holder = find_bound_device(status, partition.first_byte)) {
    const std::optional<std::string> point = mount_point_of(holder->number);
    return failure("Attaching loop device failed",
                   "the partition is already attached to " + holder->path +
                       (point ? ", mounted on " + quoted(*point) : ", not mounted") +
                       "; a second device on it would corrupt the file system");
  }

  std::optional<LoopNode> device;
  for (int attempt = 1;; ++attempt) {
    Result<LoopNode> free_device = control->take_free_device();
    if (!free_device) {
      const Error& error = free_device.error();
      return failure("No free loop device",
                     error.os_code == ENOENT && !error.text.empty()
                         ? "the kernel offered " + error.text +
                               ", but that device node does not exist (a container without "
                               "loop device nodes?)"
                         : "the kernel gave no free loop device: " + error.describe());
    }
    // Autoclear: the kernel frees the device when its last user lets go, so a
    // successful mount keeps it exactly as long as the mount lasts. No size limit:
    // the device reaches to the end of the image.
    const Status attached = free_device->new_binding()
                                .set_autoclear(true)
                                .set_offset(partition.first_byte)
                                .attach(backing->get());
    if (attached) {
      device.emplace(std::move(*free_device));
      break;
    }
    // EBUSY: another process bound the offered device first; the next one is free.
    if (attached.error().os_code != EBUSY || attempt == kBindAttempts) {
      return failure("Attaching loop device failed",
                     attached.error().os_code == EBUSY
                         ? "other processes took " + std::to_string(kBindAttempts) +
                               " free loop devices in a row before this run could bind one"
                         : "the kernel refused to bind the image: " + attached.error().describe());
    }
  }
  control->unlock();

  const std::optional<std::string> source = device->device_path();
  if (!source) {
    // No detach: ending the process closes the descriptors, and with autoclear on
    // and nothing mounted the kernel then frees the device.
    fatal_stop("Could not read the loop device's path from /proc/self/fd");
  }
  const std::string on = "/proc/self/fd/" + std::to_string(directory->get());
  const Result<MountedFilesystem> mounted = mount_filesystem(*source, on, types, 0, std::nullopt);
  if (!mounted) {
    err_line("Mounting partition failed");
    MountFailure why{{mount_problem(partition, contents, types, image_size, mounted.error())}};
    if (!device->detach()) {
      err_line("Loop device detach failed");
      // Autoclear is on: the last descriptor's close finishes what the detach could not.
      why.reasons.push_back("autoclear frees " + *source + " as soon as kelvane closes it");
    }
    return std::unexpected(std::move(why));
  }
  // The mounted file system now holds the device; closing our descriptor leaves it bound.
  return MountedPartition{device->number()};
}

}  // namespace kelvane
