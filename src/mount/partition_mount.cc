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
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/output.h"
#include "base/unique_fd.h"
#include "image/filesystem_probe.h"
#include "mount/device_nodes.h"
#include "mount/file_locks.h"
#include "mount/filesystem_mount.h"
#include "mount/mount_table.h"
#include "mount/loop_device.h"
#include "mount/loop_scan.h"
#include "mount/partition_holders.h"

namespace kelvane {

namespace {

// How often a free device is asked for again when another process bound the one the
// kernel offered before this run could.
constexpr int kBindAttempts = 64;

// Waiting for another run's lock on /dev/loop-control: said after a second, given up later.
constexpr std::chrono::milliseconds kLockNotice{1000};
constexpr std::chrono::seconds kLockGiveUp{30};

// How long a device that autoclear is freeing is waited for: 20 looks, 50 ms apart.
constexpr int kFadingLooks = 20;
constexpr std::chrono::milliseconds kFadingPause{50};

// The procedure's own failure lines; the mount requests write the rest.
constexpr std::string_view kMountingFailed = "Mounting partition failed";
constexpr std::string_view kAttachingFailed = "Attaching loop device failed";
constexpr std::string_view kControlFailed = "Opening loop control failed";
constexpr std::string_view kNoFreeDevice = "No free loop device";
constexpr std::string_view kDetachFailed = "Loop device detach failed";

// A step that failed: the line the procedure writes for it, and why.
struct Stop {
  std::string_view line;
  MountCause cause;
};

template <typename T>
using Step = std::expected<T, Stop>;

std::unexpected<Stop> stop(std::string_view line, MountCause cause) {
  return std::unexpected(Stop{line, std::move(cause)});
}

std::unexpected<MountFailure> failed(Stop stopped) {
  err_line(stopped.line);
  return std::unexpected(MountFailure{{std::move(stopped.cause)}});
}

// The list is read afresh for every partition; a list that cannot be read ends the run.
FilesystemList filesystems_or_stop() {
  Result<FilesystemList> filesystems = FilesystemList::load();
  if (!filesystems) {
    fatal_stop("No supported filesystems: " + filesystems.error().describe());
  }
  return std::move(*filesystems);
}

// The target is opened once, and the mount goes onto the directory opened, whatever is put
// at its path meanwhile. It is checked before anything is bound: mounting on anything but a
// directory fails only after the file system has been read, and ext4 has then already
// written its mount count and time into the image.
Step<UniqueFd> open_target(const MountTarget& target) {
  const auto problem = [&target](int error) -> std::unexpected<Stop> {
    switch (error) {
      case ENOENT:
        return stop(kMountingFailed, TargetMissing{target.path});
      case ENOTDIR:
        return stop(kMountingFailed, TargetNotADirectory{target.path});
      default:
        return stop(kMountingFailed, TargetUnreadable{target.path, error});
    }
  };
  if (target.inside == nullptr) {
    Result<UniqueFd> directory = open_file(target.path, O_PATH | O_DIRECTORY);
    if (!directory) {
      return problem(directory.error().os_code);
    }
    return std::move(*directory);
  }
  UniqueFd directory(::openat(target.inside->get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) {
    return problem(errno);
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
        return stop(kMountingFailed, TargetThroughLink{target.path});
      }
      return problem(error);
    }
    directory = std::move(next);
  }
  return directory;
}

// Whether this process runs in a user namespace: its uid_map is not the whole range one to one.
bool in_user_namespace() {
  const Result<std::string> map = read_to_end("/proc/self/uid_map");
  unsigned long inside = 0;
  unsigned long outside = 0;
  unsigned long count = 0;
  int used = 0;
  return map &&
         (std::sscanf(map->c_str(), "%lu %lu %lu %n", &inside, &outside, &count, &used) != 3 ||
          inside != 0 || outside != 0 || count != 4294967295UL ||
          static_cast<std::size_t>(used) != map->size());
}

Step<LoopAllocator> open_control() {
  Result<LoopAllocator> control = LoopAllocator::open();
  if (!control) {
    const int error = control.error().os_code;
    return stop(kControlFailed, error == ENOENT
                                    ? MountCause{NoLoopControl{}}
                                    : LoopControlUnopenable{error, in_user_namespace()});
  }
  return std::move(*control);
}

// The image reopened for reading and writing: the inspected file itself, through
// /proc/self/fd, and refused when its path no longer leads to it.
Step<UniqueFd> reopen_for_writing(const UniqueFd& image, const PartitionSource& partition) {
  // The link of a descriptor this process holds is always there, while /proc is: ENOENT from
  // opening it says that /proc is not.
  const auto not_writable = [&partition](int error) {
    return stop(kAttachingFailed, error == ENOENT ? MountCause{NoProcToReopen{}}
                                                  : ImageNotWritable{partition.image_path, error});
  };
  const std::string self = "/proc/self/fd/" + std::to_string(image.get());
  // O_EXCL on a block device fails with EBUSY while the system has it or one of its
  // partitions mounted: two writers on one file system would corrupt it. Only a probe:
  // a loop device keeps the file it is given, and with it an exclusive claim, which
  // would then refuse the image's other partition.
  if (partition.image_is_block_device) {
    const Result<UniqueFd> probe = open_file(self, O_RDONLY | O_NOCTTY | O_EXCL);
    if (!probe) {
      return not_writable(probe.error().os_code);
    }
  }
  Result<UniqueFd> backing = open_file(self, O_RDWR | O_NOCTTY);
  if (!backing) {
    return not_writable(backing.error().os_code);
  }
  struct stat now {};
  if (::stat(partition.image_path.c_str(), &now) != 0) {
    return stop(kAttachingFailed, ImageNotWritable{partition.image_path, errno});
  }
  if (FileIdentity::of(now) != partition.image) {
    return stop(kAttachingFailed, ImageReplaced{partition.image_path});
  }
  return std::move(*backing);
}

// The open image's status and size in bytes (nothing when a block device does not say).
struct ImageExtent {
  struct stat status {};
  std::optional<std::uint64_t> size;
};

// A block device tells its size through an ioctl. An image that ends before the partition
// begins has nothing to bind.
Step<ImageExtent> measure(BorrowedFd image, const PartitionSource& partition) {
  ImageExtent extent;
  (void)::fstat(image.get(), &extent.status);
  if (!S_ISBLK(extent.status.st_mode)) {
    extent.size = static_cast<std::uint64_t>(extent.status.st_size);
  } else if (std::uint64_t bytes = 0; ::ioctl(image.get(), BLKGETSIZE64, &bytes) == 0) {
    extent.size = bytes;
  }
  if (extent.size && partition.first_byte >= *extent.size) {
    return stop(kMountingFailed, ImageEndsBeforeStart{partition.first_byte, *extent.size});
  }
  return extent;
}

// What the partition holds, and the types to try on it.
struct Probed {
  PartitionContents contents;
  std::vector<std::string> types;
};

// The partition's own super block says what it holds, so that only the types that may
// mount it are tried. The probe reads the partition's bytes, and only those.
Probed probe(const UniqueFd& image, const PartitionSource& partition, const ImageExtent& extent,
             const FilesystemList& filesystems) {
  const std::uint64_t probed = extent.size
                                   ? std::min(partition.length, *extent.size - partition.first_byte)
                                   : partition.length;
  PartitionContents contents = probe_partition(image, partition.first_byte, probed);
  std::vector<std::string> types = filesystems.types_for(contents);
  return {std::move(contents), std::move(types)};
}

// The lock keeps another kelvane run from binding the same partition between the look for
// devices that hold it and the binding.
Step<void> take_turn(const LoopAllocator& control, const LockWaitNotice& waiting) {
  const Status locked = control.lock(
      kLockNotice, kLockGiveUp, [&](const std::string& holder) { waiting(holder, kLockGiveUp); });
  if (!locked) {
    const Error& error = locked.error();
    return stop(kAttachingFailed, error.os_code == ETIMEDOUT
                                      ? MountCause{LockTimedOut{error.context, kLockGiveUp}}
                                      : LockFailed{error});
  }
  return {};
}

// A device that could not be followed down: where it is mounted, for the hint.
MountCause untold(const Untold& device) {
  return HoldersUntold{device, find_mount(device.number), LoopScan::kAnswerBudget};
}

// The scan brought up to date, and the partition's bytes at the bottom of the image's stack.
Step<BottomRange> look(LoopScan& scan, const ImageExtent& extent,
                       const PartitionSource& partition) {
  if (const Status listed = scan.refresh(); !listed) {
    return stop(kAttachingFailed, HoldersUnknown{listed.error()});
  }
  if (S_ISBLK(extent.status.st_mode)) {
    // A card, or a partition of one: where it lies on its disk.
    for (std::uint64_t number = static_cast<std::uint64_t>(extent.status.st_rdev); number != 0;) {
      scan.learn_place(number);
      const auto place = scan.devices().places.find(number);
      number = place != scan.devices().places.end() && place->second ? place->second->disk : 0;
    }
  }
  std::expected<BottomRange, Untold> bytes =
      bottom_of_image(extent.status, partition.first_byte, partition.length, scan.devices());
  if (!bytes) {
    return stop(kAttachingFailed, untold(bytes.error()));
  }
  return std::move(*bytes);
}

// Another block device over the partition's bytes, with what a hint says of it.
HolderFacts facts_about(const Holder& holder) {
  HolderFacts facts;
  facts.device = holder.device;
  facts.place = find_mount(holder.number);
  facts.in_use = holder.in_use;
  facts.use_untold = holder.use_untold;
  // A device without autoclear stays bound after its unmount.
  if (!holder.autoclear) {
    facts.to_detach = holder.loop;
  }
  if (facts.place && facts.place->pid != 0) {
    facts.process_name = process_name(facts.place->pid);
  }
  return facts;
}

// Where the image's other partitions that lie apart from this one begin, at the bottom: a
// device from there holds that partition's file system.
std::vector<std::uint64_t> other_partitions(const BottomRange& partition,
                                            const PartitionSource& source) {
  const std::uint64_t shift = partition.first - source.first_byte;  // the image's own offset
  std::vector<std::uint64_t> starts;
  for (const PartitionSpan& other : source.others) {
    if (other.first_byte + other.length <= source.first_byte ||
        source.first_byte + source.length <= other.first_byte) {
      starts.push_back(other.first_byte + shift);
    }
  }
  return starts;
}

// What the scan says of the partition's bytes, this run's own devices and those bound after
// `later_than` left out.
HolderVerdict holder_of(const LoopScan& scan, const BottomRange& bytes,
                        const PartitionSource& partition, std::uint64_t later_than) {
  return find_holder(bytes, other_partitions(bytes, partition), scan.own(), later_than,
                     scan.devices(), device_in_use);
}

// This run's own device, as the scan keeps it: bound to the image from `first_byte` on.
BoundLoop own_binding(const LoopNode& device, const struct stat& image, std::uint64_t first_byte,
                      std::uint64_t sequence) {
  BoundLoop loop;
  loop.number = device.number();
  loop.size = UINT64_MAX;  // until the scan lists it
  if (S_ISBLK(image.st_mode)) {
    loop.device = static_cast<std::uint64_t>(image.st_rdev);
  } else {
    loop.file = FileIdentity::of(image);
  }
  loop.offset = first_byte;
  loop.autoclear = true;
  loop.sequence = sequence;
  return loop;
}

// Two devices over one partition are two caches of one file system: each side's writes
// would overwrite the other's.
// A device that autoclear is freeing (unused and mounted nowhere: its file system was just
// unmounted, and udev or a scan still has it open) goes within moments; it is given them.
Step<void> check_not_held(LoopScan& scan, const BottomRange& bytes,
                          const PartitionSource& partition) {
  for (int look = 1;; ++look) {
    const HolderVerdict verdict = holder_of(scan, bytes, partition, 0);
    if (const Untold* device = std::get_if<Untold>(&verdict)) {
      return stop(kAttachingFailed, untold(*device));
    }
    const Holder* holder = std::get_if<Holder>(&verdict);
    if (holder == nullptr) {
      return {};
    }
    const bool fading =
        !holder->in_use && !holder->use_untold && holder->autoclear && !find_mount(holder->number);
    if (!fading || look == kFadingLooks) {
      return stop(kAttachingFailed, AlreadyAttached{facts_about(*holder)});
    }
    std::this_thread::sleep_for(kFadingPause);
    if (const Status listed = scan.refresh(); !listed) {
      return stop(kAttachingFailed, HoldersUnknown{listed.error()});
    }
  }
}

// A process that holds a lock on the image (a virtual machine that runs it) writes to it as it
// pleases: a mount under it would corrupt both.
Step<void> check_not_locked(const UniqueFd& backing, const PartitionSource& partition) {
  if (const std::optional<ProcessName> holder = conflicting_lock(backing)) {
    return stop(kAttachingFailed, ImageLocked{partition.image_path, *holder});
  }
  return {};
}

// Binds a free loop device to the image from the partition's first byte, with autoclear: the
// kernel frees the device when its last user lets go, so a successful mount keeps it exactly
// as long as the mount lasts. No size limit: the device reaches to the end of the image.
// The free device the kernel offers; its node is made when a container's /dev lacks it.
Step<LoopNode> take_free_device(const LoopAllocator& control) {
  Result<LoopNode> free_device = control.take_free_device();
  if (!free_device && free_device.error().os_code == ENOENT &&
      free_device.error().context.starts_with("/dev/")) {
    const std::string path = free_device.error().context;
    const std::string name = path.substr(5);
    const Result<std::uint64_t> number = block_device_number(name);
    const Status node =
        number ? ensure_block_node(name, *number) : Status(std::unexpected(number.error()));
    if (!node) {
      const Error& error = node.error();
      if (error.kind == ErrorKind::os && error.os_code == ENOENT) {
        return stop(kNoFreeDevice, NoDeviceNode{path});
      }
      return stop(kNoFreeDevice, NoNodeMade{path, error.os_code, error.context});
    }
    free_device = control.take_free_device();
  }
  if (!free_device) {
    const Error& error = free_device.error();
    if (error.context.empty()) {
      return stop(kNoFreeDevice, NoFreeDevice{error});
    }
    // Opening the node failed.
    return stop(kNoFreeDevice, error.os_code == ENOENT
                                   ? MountCause{NoDeviceNode{error.context}}
                                   : DeviceDenied{error.context, error.os_code});
  }
  return std::move(*free_device);
}

Step<LoopNode> bind_free_device(const LoopAllocator& control, const UniqueFd& backing,
                                std::uint64_t first_byte) {
  for (int attempt = 1;; ++attempt) {
    Step<LoopNode> free_device = take_free_device(control);
    if (!free_device) {
      return std::unexpected(std::move(free_device.error()));
    }
    const Status attached =
        free_device->new_binding().set_autoclear(true).set_offset(first_byte).attach(backing);
    if (attached) {
      return std::move(*free_device);
    }
    // EBUSY: another process bound the offered device first; the next one is free.
    if (attached.error().os_code != EBUSY) {
      return stop(kAttachingFailed, BindRefused{attached.error()});
    }
    if (attempt == kBindAttempts) {
      return stop(kAttachingFailed, DevicesTakenByOthers{kBindAttempts});
    }
  }
}

// Another program that takes no lock (mount -o loop, losetup) may bind a device over the
// same bytes while this run binds and mounts its own. Whichever device the kernel bound first
// (its disk sequence number tells) keeps the partition; when that is not this run's, what this
// run made is undone. Only the devices bound since the last look are asked anything.
std::optional<MountCause> bound_after_another(LoopScan& scan, const BottomRange& bytes,
                                              const PartitionSource& partition,
                                              std::uint64_t ours) {
  if (const Status listed = scan.refresh(); !listed) {
    return RecheckFailed{listed.error()};
  }
  const HolderVerdict verdict = holder_of(scan, bytes, partition, ours);
  if (const Untold* device = std::get_if<Untold>(&verdict)) {
    return untold(*device);
  }
  if (const Holder* other = std::get_if<Holder>(&verdict)) {
    return BoundAtTheSameTime{facts_about(*other)};
  }
  return std::nullopt;
}

// Why the kernel mounted none of the types: the causes that are not the file system's come
// first, since every type gets them alike.
MountCause why_not_mounted(const PartitionSource& partition, const MountTarget& target,
                           const Probed& probed, const ImageExtent& extent, const Error& error) {
  if (extent.size && *extent.size - partition.first_byte < partition.length) {
    return ImageEndsBeforeEnd{*extent.size, partition.first_byte + partition.length};
  }
  const bool os = error.kind == ErrorKind::os;
  if (os && error.os_code == EPERM) {
    return MountNotPermitted{error};
  }
  if (os && error.os_code == ENOENT) {
    return TargetRemoved{target.path};
  }
  if (probed.contents.kind == PartitionContents::Kind::file_system) {
    if (os && error.os_code == ENODEV) {
      return NoDriver{partition.first_byte, probed.contents.type};
    }
    return DriverRefused{probed.types.back(), partition.first_byte, probed.contents.type, error};
  }
  if (probed.types.empty()) {
    return NoBlockTypes{};
  }
  return NoTypeAccepted{partition.first_byte, probed.types, probed.contents, error};
}

// After a failed mount the device is unbound again; should that fail, autoclear finishes it
// with the last descriptor's close.
std::unexpected<MountFailure> undo_failed_mount(const LoopNode& device, const std::string& source,
                                                MountCause cause) {
  err_line(kMountingFailed);
  MountFailure failure{{std::move(cause)}};
  if (!device.detach()) {
    err_line(kDetachFailed);
    failure.causes.emplace_back(AutoclearFrees{source});
  }
  return std::unexpected(std::move(failure));
}

// The one time kelvane unmounts: its mount came second. The device goes with the mount.
void unmount_own(const std::string& on) {
  if (::umount2(on.c_str(), 0) != 0) {
    (void)::umount2(on.c_str(), MNT_DETACH);
  }
}

}  // namespace

std::expected<MountedPartition, MountFailure> mount_partition(const UniqueFd& image,
                                                              const PartitionSource& partition,
                                                              const MountTarget& target,
                                                              const LockWaitNotice& waiting,
                                                              LoopScan& scan) {
  const FilesystemList filesystems = filesystems_or_stop();
  const Step<UniqueFd> directory = open_target(target);
  if (!directory) {
    return failed(directory.error());
  }
  // Declaration order is teardown order: the device's descriptor closes before the
  // backing file's and the control's, and the list goes last.
  const Step<LoopAllocator> control = open_control();
  if (!control) {
    return failed(control.error());
  }
  const Step<UniqueFd> backing = reopen_for_writing(image, partition);
  if (!backing) {
    return failed(backing.error());
  }
  const Step<ImageExtent> extent = measure(*backing, partition);
  if (!extent) {
    return failed(extent.error());
  }
  // On the inspected descriptor, not the one the device is bound to: the prober tells the
  // kernel it reads at random, which would take the read-ahead from the device for good.
  const Probed probed = probe(image, partition, *extent, filesystems);
  if (const Step<void> unlocked = check_not_locked(*backing, partition); !unlocked) {
    return failed(unlocked.error());
  }
  if (const Step<void> turn = take_turn(*control, waiting); !turn) {
    return failed(turn.error());
  }
  const Step<BottomRange> bytes = look(scan, *extent, partition);
  if (!bytes) {
    return failed(bytes.error());
  }
  if (const Step<void> unheld = check_not_held(scan, *bytes, partition); !unheld) {
    return failed(unheld.error());
  }
  const Step<LoopNode> device = bind_free_device(*control, *backing, partition.first_byte);
  if (!device) {
    return failed(device.error());
  }
  const std::uint64_t ours = device->sequence().value_or(0);
  scan.add_own(own_binding(*device, extent->status, partition.first_byte, ours));
  control->unlock();
  if (std::optional<MountCause> raced = bound_after_another(scan, *bytes, partition, ours)) {
    (void)device->detach();
    return failed({kAttachingFailed, std::move(*raced)});
  }

  const std::optional<std::string> source = device->device_path();
  if (!source) {
    // No detach: ending the process closes the descriptors, and with autoclear on
    // and nothing mounted the kernel then frees the device.
    fatal_stop("Could not read the loop device's path from /proc/self/fd");
  }
  const std::string on = "/proc/self/fd/" + std::to_string(directory->get());
  const Result<MountedFilesystem> mounted =
      mount_filesystem(*source, on, probed.types, 0, std::nullopt);
  if (!mounted) {
    return undo_failed_mount(*device, *source,
                             why_not_mounted(partition, target, probed, *extent, mounted.error()));
  }
  if (std::optional<MountCause> raced = bound_after_another(scan, *bytes, partition, ours)) {
    unmount_own(on);
    return failed({kMountingFailed, std::move(*raced)});
  }
  // The mounted file system now holds the device; closing our descriptor leaves it bound.
  return MountedPartition{device->number()};
}

}  // namespace kelvane
