#include "mount/partition_mount.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "base/file_io.h"
#include "base/output.h"
#include "base/shell_word.h"
#include "base/unique_fd.h"
#include "image/filesystem_probe.h"
#include "mount/filesystem_mount.h"
#include "mount/loop_device.h"
#include "mount/partition_holders.h"

namespace kelvane {

namespace {

// How often a free device is asked for again when another process bound the one the
// kernel offered before this run could.
constexpr int kBindAttempts = 64;

// Waiting for another run's lock on /dev/loop-control: said after a second, given up later.
constexpr std::chrono::milliseconds kLockNotice{1000};
constexpr std::chrono::seconds kLockGiveUp{30};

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
std::optional<std::uint64_t> size_of(BorrowedFd file, const struct stat& status) {
  if (S_ISBLK(status.st_mode)) {
    std::uint64_t bytes = 0;
    if (::ioctl(file.get(), BLKGETSIZE64, &bytes) != 0) {
      return std::nullopt;
    }
    return bytes;
  }
  return static_cast<std::uint64_t>(status.st_size);
}

std::string mount_problem(const PartitionSource& partition, std::string_view target_path,
                          const PartitionContents& contents, std::span<const std::string> types,
                          std::optional<std::uint64_t> image_size, const Error& error) {
  const std::string at = "the partition at byte " + std::to_string(partition.first_byte);
  if (image_size && *image_size - partition.first_byte < partition.length) {
    return "the image ends at byte " + std::to_string(*image_size) + ", before the partition's " +
           "end at byte " + std::to_string(partition.first_byte + partition.length) +
           ": it is cut short (an interrupted download or copy?)";
  }
  // Refusals that are not the file system's: every type gets them alike.
  if (error.kind == ErrorKind::os && error.os_code == EPERM) {
    return "the kernel does not let this process mount (" + error.describe() +
           "): in a container or a user namespace, a file system on a block device can be "
           "mounted only from outside it; run kelvane there, as root";
  }
  if (error.kind == ErrorKind::os && error.os_code == ENOENT) {
    return "the directory " + quoted(target_path) +
           " was removed while kelvane ran: nothing was mounted";
  }
  if (contents.kind == PartitionContents::Kind::file_system) {
    if (error.kind == ErrorKind::os && error.os_code == ENODEV) {
      return at + " holds a file system of type " + contents.type + ", and this kernel has no " +
             contents.type + " driver, neither built in nor as a module it could load: " +
             "install the kernel's modules, or use a kernel built with " + contents.type;
    }
    return "the kernel's " + types.back() + " driver refused " + at +
           ", which holds a file system of type " + contents.type + ": " + error.describe();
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

// A holder of the partition's bytes as a hint names it: the device and where it is mounted,
// and the commands that free it.
struct HolderWords {
  std::string who;
  std::string fix;
};

HolderWords words_for(const Holder& holder) {
  const std::optional<MountPlace> place = find_mount(holder.number);
  // A partition of a loop device (/dev/loop3p2) goes with the device itself; a device
  // without autoclear stays bound after its unmount.
  std::string device = holder.path;
  if (const std::size_t p = device.rfind('p'); device.starts_with("/dev/loop") && p > 9) {
    device.resize(p);
  }
  const Result<std::string> autoclear = read_to_end(
      "/sys/block/" + device.substr(std::string_view("/dev/").size()) + "/loop/autoclear");
  const std::string detach = autoclear && autoclear->starts_with('1') ? "" : "losetup -d " + device;
  if (place && place->pid == 0) {
    return {holder.path + ", mounted on " + quoted(place->path),
            "unmount it first with: umount " + shell_word(place->path) +
                (detach.empty() ? "" : " && " + detach)};
  }
  if (place) {
    const std::string pid = std::to_string(place->pid);
    std::string name = read_to_end("/proc/" + pid + "/comm").value_or("");
    if (name.ends_with('\n')) {
      name.pop_back();
    }
    return {holder.path + ", mounted on " + quoted(place->path) +
                " in the mount namespace of process " + pid +
                (name.empty() ? "" : " (" + name + ")"),
            "unmount it there first with: nsenter -t " + pid + " -m umount " +
                shell_word(place->path) + (detach.empty() ? "" : " && " + detach)};
  }
  if (holder.in_use) {
    return {holder.path + ", in use (mounted in another mount namespace, or opened by a program)",
            ""};
  }
  return {holder.path + ", not mounted", detach.empty() ? "" : "free it with: " + detach};
}

std::string held_text(std::string_view what, const Holder& holder) {
  const HolderWords words = words_for(holder);
  return std::string(what) + words.who + "; a second device on it would corrupt the file system" +
         (words.fix.empty() ? "" : ": " + words.fix);
}

// Which other block device, if any, already holds the partition's bytes, of those in
// `holders`: one bound from the partition's first byte (mounted or not), or one in use over any
// of its bytes. A device from the first byte of one of the image's other partitions holds
// that one's file system, not this one's.
const Holder* holding(const std::vector<Holder>& holders, const BottomBytes& partition,
                      const PartitionSource& source) {
  for (const Holder& holder : holders) {
    if (holder.bytes.first == partition.first) {
      return &holder;
    }
  }
  const std::uint64_t shift = partition.first - source.first_byte;  // the image's own offset
  for (const Holder& holder : holders) {
    const bool another_partitions =
        std::any_of(source.others.begin(), source.others.end(), [&](const PartitionSpan& other) {
          const bool apart = other.first_byte + other.length <= source.first_byte ||
                             source.first_byte + source.length <= other.first_byte;
          return apart && holder.device_first == other.first_byte + shift;
        });
    if (!another_partitions && holder.in_use) {
      return &holder;
    }
  }
  return nullptr;
}

// The image reopened for reading and writing: the inspected file itself, through
// /proc/self/fd, and refused when its path no longer leads to it.
std::expected<UniqueFd, std::string> reopen_for_writing(const UniqueFd& image,
                                                        const PartitionSource& partition) {
  const std::string self = "/proc/self/fd/" + std::to_string(image.get());
  if (::access("/proc/self/fd", F_OK) != 0) {
    return std::unexpected(
        "cannot reopen the inspected image for writing: /proc is not mounted (kelvane reopens it "
        "through /proc/self/fd)");
  }
  // O_EXCL on a block device fails with EBUSY while the system has it or one of its
  // partitions mounted: two writers on one file system would corrupt it. Only a probe:
  // a loop device keeps the file it is given, and with it an exclusive claim, which
  // would then refuse the image's other partition.
  if (partition.image_is_block_device) {
    const Result<UniqueFd> probe = open_file(self, O_RDONLY | O_NOCTTY | O_EXCL);
    if (!probe) {
      return std::unexpected(open_problem(partition, probe.error().os_code));
    }
  }
  Result<UniqueFd> backing = open_file(self, O_RDWR | O_NOCTTY);
  if (!backing) {
    return std::unexpected(open_problem(partition, backing.error().os_code));
  }
  struct stat now {};
  if (::stat(partition.image_path.c_str(), &now) != 0) {
    return std::unexpected(errno == ENOENT ? open_problem(partition, ENOENT)
                                           : open_problem(partition, errno));
  }
  if (FileIdentity::of(now) != partition.image) {
    return std::unexpected("the image " + quoted(partition.image_path) +
                           " was replaced after it was inspected: the file there now was "
                           "neither bound nor mounted");
  }
  return std::move(*backing);
}

// Binds a free loop device to the image from the partition's first byte, with autoclear: the
// kernel frees the device when its last user lets go, so a successful mount keeps it exactly
// as long as the mount lasts. No size limit: the device reaches to the end of the image.
std::expected<LoopNode, MountFailure> bind_free_device(const LoopAllocator& control,
                                                       const UniqueFd& backing,
                                                       std::uint64_t first_byte) {
  for (int attempt = 1;; ++attempt) {
    Result<LoopNode> free_device = control.take_free_device();
    if (!free_device) {
      const Error& error = free_device.error();
      return failure(
          "No free loop device",
          error.os_code == ENOENT && !error.text.empty()
              ? "the kernel offered " + error.text +
                    ", but that device node does not exist (a container without loop device "
                    "nodes?)"
              : "the kernel gave no free loop device: " + error.describe());
    }
    const Status attached =
        free_device->new_binding().set_autoclear(true).set_offset(first_byte).attach(backing);
    if (attached) {
      return std::move(*free_device);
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
}

// Another program that takes no lock (mount -o loop, losetup) may bind a device over the
// same bytes while this run binds and mounts its own. Whichever device the kernel bound first
// (its disk sequence number tells) keeps the partition; when that is not this run's, what this
// run made is undone.
std::optional<std::string> bound_after_another(const BottomBytes& partition,
                                               const PartitionSource& source,
                                               const LoopNode& device) {
  std::vector<std::uint64_t> except = partition.through;
  except.push_back(device.number());
  const Result<std::vector<Holder>> holders = holders_of(partition, except);
  if (!holders) {
    return "cannot tell whether another device holds the partition: " + holders.error().describe();
  }
  const Holder* other = holding(*holders, partition, source);
  if (other == nullptr) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> ours = device.sequence();
  if (ours && other->sequence && *other->sequence > *ours) {
    return std::nullopt;  // this run's device came first
  }
  return held_text(
      "kelvane undid its own device: another program bound one over the partition "
      "at the same time, ",
      *other);
}

}  // namespace

std::expected<MountedPartition, MountFailure> mount_partition(const UniqueFd& image,
                                                              const PartitionSource& partition,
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
  const std::expected<UniqueFd, std::string> backing = reopen_for_writing(image, partition);
  if (!backing) {
    return failure("Attaching loop device failed", backing.error());
  }
  struct stat status {};
  (void)::fstat(backing->get(), &status);
  const std::optional<std::uint64_t> image_size = size_of(*backing, status);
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

  // Two devices over one partition are two caches of one file system: each side's writes
  // would overwrite the other's. The lock keeps another kelvane run from binding the same
  // partition between the look and the binding.
  const Result<BottomBytes> bytes =
      bottom_of(status, partition.image_path, partition.first_byte, partition.length);
  if (!bytes) {
    return failure("Attaching loop device failed",
                   "cannot tell what lies under the image: " + bytes.error().describe());
  }
  const auto waiting = [](const std::string& holder) {
    err_line("kelvane: waiting for " + holder +
             ", which holds the lock on /dev/loop-control (kelvane gives up after " +
             std::to_string(kLockGiveUp.count()) + " s)");
  };
  if (const Status locked = control->lock(kLockNotice, kLockGiveUp, waiting); !locked) {
    return failure(
        "Attaching loop device failed",
        locked.error().os_code == ETIMEDOUT
            ? "gave up after " + std::to_string(kLockGiveUp.count()) + " s waiting for " +
                  (locked.error().text.empty() ? "another process" : locked.error().text) +
                  ", which holds the lock on /dev/loop-control; nothing was bound"
            : "cannot lock /dev/loop-control: " + locked.error().describe());
  }
  const Result<std::vector<Holder>> holders = holders_of(*bytes, bytes->through);
  if (!holders) {
    return failure("Attaching loop device failed",
                   "cannot tell whether another device holds the partition, so it is not "
                   "mounted: " +
                       holders.error().describe());
  }
  if (const Holder* holder = holding(*holders, *bytes, partition)) {
    return failure("Attaching loop device failed",
                   held_text("the partition is already attached to ", *holder));
  }
  std::expected<LoopNode, MountFailure> device =
      bind_free_device(*control, *backing, partition.first_byte);
  if (!device) {
    return std::unexpected(std::move(device.error()));
  }
  control->unlock();
  if (const std::optional<std::string> raced = bound_after_another(*bytes, partition, *device)) {
    (void)device->detach();
    return failure("Attaching loop device failed", *raced);
  }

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
    MountFailure why{
        {mount_problem(partition, target.path, contents, types, image_size, mounted.error())}};
    if (!device->detach()) {
      err_line("Loop device detach failed");
      // Autoclear is on: the last descriptor's close finishes what the detach could not.
      why.reasons.push_back("autoclear frees " + *source + " as soon as kelvane closes it");
    }
    return std::unexpected(std::move(why));
  }
  if (const std::optional<std::string> raced = bound_after_another(*bytes, partition, *device)) {
    // The one time kelvane unmounts: its mount came second. The device goes with the mount.
    if (::umount2(on.c_str(), 0) != 0) {
      (void)::umount2(on.c_str(), MNT_DETACH);
    }
    return failure("Mounting partition failed", *raced);
  }
  // The mounted file system now holds the device; closing our descriptor leaves it bound.
  return MountedPartition{device->number()};
}

}  // namespace kelvane
