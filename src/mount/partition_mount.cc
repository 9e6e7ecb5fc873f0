#include "mount/partition_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/file_io.h"
#include "base/output.h"
#include "base/unique_fd.h"
#include "image/filesystem_probe.h"
#include "loop/device_nodes.h"
#include "loop/loop_device.h"
#include "mount/filesystem_mount.h"
#include "mount/image_backing.h"
#include "mount/kernel_log.h"
#include "mount/partition_holders.h"
#include "proc/file_locks.h"
#include "proc/mount_table.h"
#include "proc/privileges.h"
#include "proc/processes.h"

namespace kelvane {

namespace {

// Waiting for another run's lock on /dev/loop-control: said after a second, given up later.
constexpr std::chrono::milliseconds kLockNotice{1000};
constexpr std::chrono::seconds kLockGiveUp{30};

// How long a device that autoclear is freeing is waited for: 20 looks, 50 ms apart.
constexpr int kFadingLooks = 20;
constexpr std::chrono::milliseconds kFadingPause{50};

// The procedure's own failure lines; the mount requests write the rest.
constexpr std::string_view kAttachingFailed = "Attaching loop device failed";
constexpr std::string_view kControlFailed = "Opening loop control failed";
constexpr std::string_view kNoFreeDevice = "No free loop device";
constexpr std::string_view kDetachFailed = "Loop device detach failed";

// A step that refused to go on: the lines the procedure writes for it, and why, the main
// cause first.
struct Refusal {
  std::vector<std::string_view> lines;
  std::vector<MountCause> causes;
};

template <typename T>
using OrRefusal = std::expected<T, Refusal>;

std::unexpected<Refusal> refuse(std::string_view line, MountCause cause) {
  return std::unexpected(Refusal{{line}, {std::move(cause)}});
}

// The list is read afresh for every partition; a list that cannot be read ends the run.
FilesystemList filesystems_or_stop() {
  Result<FilesystemList> filesystems = FilesystemList::load();
  if (!filesystems) {
    fatal_stop("No supported filesystems: " + filesystems.error().describe());
  }
  return std::move(*filesystems);
}

OrRefusal<LoopAllocator> open_control() {
  Result<LoopAllocator> control = LoopAllocator::open();
  if (!control) {
    const int error = control.error().os_code;
    return refuse(kControlFailed, error == ENOENT
                                      ? MountCause{NoLoopControl{}}
                                      : LoopControlUnopenable{error, in_user_namespace()});
  }
  return std::move(*control);
}

// The refusal when the inspected file cannot be opened again through /proc/self/fd. The link
// of a descriptor this process holds is always there, while /proc is: ENOENT from opening it
// says that /proc is not.
std::unexpected<Refusal> image_unopenable(const OpenedImage& image, int error) {
  return refuse(kAttachingFailed, error == ENOENT ? MountCause{NoProcToReopen{}}
                                                  : ImageNotWritable{image.path, error});
}

// The image for reading and writing: the inspected file itself, reopened through /proc/self/fd
// once for the run, and refused when its path no longer leads to it.
OrRefusal<BorrowedFd> reopen_for_writing(const OpenedImage& image, ImageBacking& backing) {
  const std::expected<BorrowedFd, int> writable = backing.writable();
  if (!writable) {
    return image_unopenable(image, writable.error());
  }
  struct stat now {};
  if (::stat(image.path.c_str(), &now) != 0) {
    return refuse(kAttachingFailed, ImageNotWritable{image.path, errno});
  }
  if (FileIdentity::of(now) != image.identity()) {
    return refuse(kAttachingFailed, ImageReplaced{image.path});
  }
  return *writable;
}

// What the partition holds, the types to try on it, and the size limit its device gets: none
// where the file system's size is known (and fits, or nothing is bound); the partition's length
// where it is not, so that the kernel refuses every write past the partition.
struct Probed {
  PartitionContents contents;
  std::vector<std::string> types;
  std::uint64_t size_limit = 0;
};

// The partition's own super block says what it holds, so that only the types that may mount
// it are tried. The probe reads the partition's bytes, and only those, on the inspected
// descriptor: the prober tells the kernel it reads at random, which on the descriptor the
// device is bound to would take the read-ahead from every read through the mount.
OrRefusal<Probed> probe(const OpenedImage& image, const ImageBacking& backing,
                        const PartitionPlace& partition, const FilesystemList& filesystems) {
  const std::expected<ImageBacking::Reader, int> reader = backing.reader();
  if (!reader) {
    return image_unopenable(image, reader.error());
  }
  PartitionContents contents =
      probe_partition(reader->fd(), partition.span.first_byte, partition.span.length);
  std::vector<std::string> types = filesystems.types_for(contents);
  const std::uint64_t limit = contents.sized() ? 0 : partition.span.length;
  return Probed{std::move(contents), std::move(types), limit};
}

// A file system that claims more than its partition would, mounted, write past the partition's
// end: over the other partition or whatever bytes follow. Smaller is normal. Of contents that
// probe as more than one file system, every claim must fit: any of them may be mounted.
OrRefusal<void> check_fits_partition(const OpenedImage& image, const PartitionPlace& partition,
                                     const Probed& probed) {
  const PartitionContents& contents = probed.contents;
  std::vector<PartitionContents::Claim> claims = contents.claims;
  if (contents.extent) {
    claims.push_back({contents.type, contents.extent});
  }
  for (const PartitionContents::Claim& claim : claims) {
    if (!claim.extent) {
      continue;  // the device's size limit keeps it in
    }
    const std::optional<ExtentProblem> problem =
        check_extent(*claim.extent, partition.span, partition.other, image.size);
    if (!problem) {
      continue;
    }
    const std::uint64_t first_byte = partition.span.first_byte;
    return std::unexpected(Refusal{
        {kMountingFailedLine},
        {FilesystemTooLarge{first_byte, claim.type, *problem, std::string(partition.other_name)},
         ShrinkFilesystem{image.path, claim.type, first_byte, *problem}}});
  }
  return {};
}

// What writes the image besides, for the run's look after its binding: whether it must look.
struct ImageWriters {
  OtherOpens opens = OtherOpens::none;
  bool file = false;  // a regular file: the kernel's leases and /proc tell its writers
};

// A process that writes the image file itself, found through /proc (with `mappings_only`, one
// that maps it shared and writable): the refusal.
OrRefusal<void> check_no_writing_process(const OpenedImage& image, bool mappings_only = false) {
  const auto writer = writer_of(WriteTarget{0, image.identity(), mappings_only});
  if (!writer) {
    return refuse(kAttachingFailed, WritersUntold{image.path, writer.error()});
  }
  if (*writer) {
    return refuse(kAttachingFailed, ImageWritten{image.path, **writer});
  }
  return {};
}

// Whether anything else writes the image itself, asked once the lock is held (a machine started
// or a card mounted during the wait counts):
// - O_EXCL on a block device fails with EBUSY while the system has it or one of its partitions
//   mounted: two writers on one file system would corrupt it. Only a probe: a loop device
//   keeps the file it is given, and with it an exclusive claim, which would then refuse the
//   image's other partition.
// - A process that holds a lock on the image (a virtual machine that runs it) writes to it as
//   it pleases: a mount under it would corrupt both. So does one that has it open for writing
//   (debugfs -w on IMAGE?offset=N, a download still running) or maps it shared and writable.
// For a regular file the kernel says first, with a lease, whether anyone else has the file open
// at all; only then are the locks and /proc asked (on an overlay or FUSE, whose shared writable
// mappings a lease does not see, /proc for those always). The mark that keeps virtual machines
// off the image while it is mounted is taken before that look, so that one that starts after it is
// kept out by it, and one that started before is seen.
OrRefusal<ImageWriters> check_image_unused(ImageBacking& backing, const OpenedImage& image) {
  ImageWriters writers;
  if (!image.block_device()) {
    writers.file = true;
    writers.opens = backing.others();
  }
  // The lease's look may have opened the file anew.
  const std::expected<BorrowedFd, int> opened = backing.writable();
  if (!opened) {
    return image_unopenable(image, opened.error());
  }
  const BorrowedFd writable = *opened;
  if (image.block_device()) {
    if (const Result<UniqueFd> probe = open_file(fd_path(writable), O_RDONLY | O_NOCTTY | O_EXCL);
        !probe) {
      return image_unopenable(image, probe.error().os_code);
    }
  }
  backing.mark_mounted();
  if (writers.opens == OtherOpens::none && writers.file) {
    return writers;  // nobody else has the file open, and the lease keeps it so
  }
  if (writers.opens == OtherOpens::none_open) {
    // The same, but a mapping the lease does not see may still write it.
    if (const OrRefusal<void> none = check_no_writing_process(image, true); !none) {
      return std::unexpected(none.error());
    }
    return writers;
  }
  if (const std::optional<ProcessName> holder = conflicting_lock(writable)) {
    return refuse(kAttachingFailed, ImageLocked{image.path, *holder});
  }
  if (const std::optional<ProcessName> holder = exclusive_flock(image.status)) {
    return refuse(kAttachingFailed, ImageLocked{image.path, *holder});
  }
  if (writers.file && writers.opens != OtherOpens::readers) {
    if (const OrRefusal<void> none = check_no_writing_process(image); !none) {
      return std::unexpected(none.error());
    }
  }
  return writers;
}

// The kernel says the image file is written, and no process in view writes it: loop devices
// bound to it for writing may, whose holders the look decides on. Without one, the writer is out
// of view.
OrRefusal<void> check_writers_explained(const LoopScan& scan, const OpenedImage& image,
                                        const ImageWriters& writers) {
  if (writers.opens != OtherOpens::writers) {
    return {};
  }
  const std::vector<BoundLoop>& loops = scan.devices().loops;
  const FileIdentity file = image.identity();
  if (std::any_of(loops.begin(), loops.end(), [&](const BoundLoop& loop) {
        return loop.no_answer || (loop.device == 0 && loop.file == file && !loop.read_only);
      })) {
    return {};  // a device that did not answer is decided on by the holders' look
  }
  return refuse(kAttachingFailed, ImageWriterUnseen{image.path});
}

// The lock keeps another kelvane run on the same image from binding the same partition between
// the look for devices that hold it and the binding.
OrRefusal<void> lock_out_other_runs(const LoopAllocator& control, const OpenedImage& image,
                                    const LockWaitNotice& waiting) {
  const std::expected<void, LockRefused> locked =
      control.lock(RunScope::of(image.status), kLockNotice, kLockGiveUp,
                   [&](const std::optional<ProcessName>& holder) { waiting(holder, kLockGiveUp); });
  if (!locked) {
    const LockRefused& refused = locked.error();
    if (refused.error == EDEADLK) {
      return refuse(kAttachingFailed, LockSharedByItself{});
    }
    return refuse(kAttachingFailed, refused.error == ETIMEDOUT
                                        ? MountCause{LockTimedOut{refused.holder, kLockGiveUp}}
                                        : LockFailed{Error::os(refused.error)});
  }
  return {};
}

// A device that could not be followed down: where it is mounted, for the hint.
MountCause holders_untold(const Untold& device) {
  return HoldersUntold{device, find_mount(device.device.number), LoopScan::kAnswerBudget};
}

// The scan brought up to date (unless `look` is false), and the partition's bytes at the bottom
// of the image's stack.
OrRefusal<BottomRange> partition_at_bottom(LoopScan& scan, const OpenedImage& image,
                                           const PartitionPlace& partition, bool look) {
  if (look) {
    if (const std::expected<void, ListRefused> listed = scan.refresh(); !listed) {
      return refuse(kAttachingFailed, HoldersUnknown{listed.error()});
    }
  }
  if (image.block_device()) {
    // A card, or a partition of one: where it lies on its disk.
    scan.learn_places_down(static_cast<std::uint64_t>(image.status.st_rdev));
  }
  std::expected<BottomRange, Untold> bytes = bottom_of_image(
      image.status, partition.span.first_byte, partition.span.length, scan.devices());
  if (!bytes) {
    return refuse(kAttachingFailed, holders_untold(bytes.error()));
  }
  return std::move(*bytes);
}

// A card's partitions are users of the card: one under a virtual machine or a writer, over any of
// the partition's bytes, holds them as a loop device over them would.
OrRefusal<void> check_card_partitions(const OpenedImage& image, const PartitionPlace& partition) {
  if (!image.block_device()) {
    return {};
  }
  const std::uint64_t first = partition.span.first_byte;
  const std::expected<std::optional<Holder>, Untold> holder =
      disk_partition_holder(static_cast<std::uint64_t>(image.status.st_rdev), first,
                            first + partition.span.length, device_in_use);
  if (!holder) {
    return refuse(kAttachingFailed, holders_untold(holder.error()));
  }
  if (*holder) {
    return refuse(kAttachingFailed, AlreadyAttached{facts_about(**holder)});
  }
  return {};
}

// Where the image's other partition begins at the bottom (the placement check keeps it apart
// from this one): a device from there holds that partition's file system.
std::vector<std::uint64_t> other_partition_start(const BottomRange& bytes,
                                                 const PartitionPlace& partition) {
  if (!partition.other) {
    return {};
  }
  const std::uint64_t shift = bytes.first - partition.span.first_byte;  // the image's own offset
  return {partition.other->first_byte + shift};
}

// What the scan says of the partition's bytes, this run's own devices and those bound after
// `later_than` left out.
HolderVerdict holder_of(const LoopScan& scan, const BottomRange& bytes,
                        const PartitionPlace& partition, std::uint64_t later_than) {
  return find_holder(bytes, other_partition_start(bytes, partition), scan.own(), later_than,
                     scan.devices(), device_in_use);
}

// Two devices over one partition are two caches of one file system: each side's writes
// would overwrite the other's. A device that autoclear is freeing (unused and mounted nowhere:
// its file system was just unmounted, and udev or a scan still has it open) goes within
// moments; it is given them.
OrRefusal<void> check_not_held(LoopScan& scan, const BottomRange& bytes,
                               const PartitionPlace& partition) {
  for (int look = 1;; ++look) {
    const HolderVerdict verdict = holder_of(scan, bytes, partition, 0);
    if (const Untold* device = std::get_if<Untold>(&verdict)) {
      return refuse(kAttachingFailed, holders_untold(*device));
    }
    const Holder* holder = std::get_if<Holder>(&verdict);
    if (holder == nullptr) {
      return {};
    }
    const bool fading = !holder->use.used() && !holder->use_untold && holder->autoclear &&
                        !find_mount(holder->device.number);
    if (!fading || look == kFadingLooks) {
      return refuse(kAttachingFailed, AlreadyAttached{facts_about(*holder)});
    }
    std::this_thread::sleep_for(kFadingPause);
    if (const std::expected<void, ListRefused> listed = scan.refresh(); !listed) {
      return refuse(kAttachingFailed, HoldersUnknown{listed.error()});
    }
  }
}

// Whether the node opened for the device the kernel offered is another device: a node of its
// name with another device's number (a container's /dev made by hand) meets that device bound
// at every attempt. The offered device's number is the kernel's, from /sys/block; where that
// cannot be read, nothing is known against the node.
std::optional<MountCause> wrong_offered_node(const LoopNode& node) {
  const std::optional<std::string> path = node.device_path();
  if (!path) {
    return std::nullopt;
  }
  BlockDevice offered{path->substr(path->rfind('/') + 1), 0};
  const Result<std::uint64_t> number = block_device_number(offered.name);
  if (!number || *number == node.number()) {
    return std::nullopt;
  }
  offered.number = *number;
  return OfferedDeviceUnusable{.device = std::move(offered),
                               .why = OfferedDeviceUnusable::Why::node_not_made,
                               .error = Error::os(EEXIST),
                               .wrong = WrongNode{WrongNode::Is::block_device, node.number()}};
}

// The free device the kernel offers; its node is made when a container's /dev lacks it.
OrRefusal<LoopNode> take_free_device(const LoopAllocator& control) {
  using Stage = FreeDeviceRefused::Stage;
  using Why = OfferedDeviceUnusable::Why;
  const auto unusable = [](BlockDevice device, Why why, Error error = {},
                           std::optional<WrongNode> wrong = {}) {
    return refuse(kNoFreeDevice, OfferedDeviceUnusable{std::move(device), why, std::move(error),
                                                       std::move(wrong)});
  };
  std::expected<LoopNode, FreeDeviceRefused> free_device = control.take_free_device();
  if (!free_device && free_device.error().stage == Stage::open &&
      free_device.error().error == ENOENT) {
    BlockDevice device = free_device.error().device;
    const Result<std::uint64_t> number = block_device_number(device.name);
    if (!number) {
      const Error& error = number.error();
      if (error.kind == ErrorKind::os && error.os_code == ENOENT) {
        return unusable(std::move(device), Why::no_node);
      }
      return unusable(std::move(device), Why::number_unknown, error);
    }
    device.number = *number;
    if (const std::expected<void, NoNode> node = ensure_block_node(device); !node) {
      if (node.error().error == ENOENT) {
        return unusable(std::move(device), Why::no_node);
      }
      return unusable(std::move(device), Why::node_not_made, Error::os(node.error().error),
                      node.error().wrong);
    }
    free_device = control.take_free_device();
  }
  if (!free_device) {
    const FreeDeviceRefused& refused = free_device.error();
    if (refused.stage == Stage::ask) {
      return refuse(kNoFreeDevice, NoFreeDevice{Error::os(refused.error)});
    }
    if (refused.error == ENOENT) {
      return unusable(refused.device, Why::no_node);
    }
    return unusable(refused.device, Why::denied, Error::os(refused.error));
  }
  return std::move(*free_device);
}

// Binds a free loop device to the image from the partition's first byte, with autoclear: the
// kernel frees the device when its last user lets go, so a successful mount keeps it exactly
// as long as the mount lasts. With no size limit (0) the device reaches to the end of the image.
OrRefusal<LoopNode> bind_free_device(const LoopAllocator& control, BorrowedFd backing,
                                     std::uint64_t first_byte, std::uint64_t size_limit) {
  // A device met bound is looked at: another process's binding, or a node that is not it.
  std::optional<MountCause> wrong_node;
  OrRefusal<TakenDevice> taken = take_and_bind(
      [&] { return take_free_device(control); },
      [&](const LoopNode& device) {
        Status attached = device.new_binding()
                              .set_autoclear(true)
                              .set_offset(first_byte)
                              .set_size_limit(size_limit)
                              .attach(backing);
        if (!attached && attached.error().os_code == EBUSY) {
          if ((wrong_node = wrong_offered_node(device))) {
            return Status(std::unexpected(Error::os(EEXIST)));  // no device more is taken
          }
        }
        return attached;
      });
  if (!taken) {
    return std::unexpected(std::move(taken.error()));
  }
  if (wrong_node) {
    return refuse(kNoFreeDevice, std::move(*wrong_node));
  }
  if (taken->attached) {
    return std::move(taken->node);
  }
  const Error& error = taken->attached.error();
  // EBUSY still: other processes bound every device offered first.
  if (error.os_code == EBUSY) {
    return refuse(kAttachingFailed, DevicesTakenByOthers{kBindAttempts});
  }
  return refuse(kAttachingFailed, BindRefused{error});
}

// This run's own device, as the scan keeps it: bound to the image from `first_byte` on.
BoundLoop own_binding(std::uint64_t number, const OpenedImage& image, std::uint64_t first_byte,
                      std::uint64_t size_limit, std::uint64_t sequence) {
  BoundLoop loop;
  loop.number = number;
  loop.size = UINT64_MAX;  // until the scan lists it
  if (image.block_device()) {
    loop.device = static_cast<std::uint64_t>(image.status.st_rdev);
  } else {
    loop.file = image.identity();
  }
  loop.offset = first_byte;
  loop.size_limit = size_limit;
  loop.autoclear = true;
  loop.sequence = sequence;
  return loop;
}

// Another program that takes no lock (mount -o loop, losetup) may bind a device over the
// same bytes while this run binds and mounts its own. Whichever device the kernel bound first
// (its disk sequence number tells) keeps the partition; when that is not this run's, what this
// run made is undone. Only the devices bound since the last look are asked anything.
std::optional<MountCause> bound_after_another(LoopScan& scan, const BottomRange& bytes,
                                              const PartitionPlace& partition, std::uint64_t ours) {
  if (const std::expected<void, ListRefused> listed = scan.refresh(); !listed) {
    return RecheckFailed{listed.error()};
  }
  const HolderVerdict verdict = holder_of(scan, bytes, partition, ours);
  if (const Untold* device = std::get_if<Untold>(&verdict)) {
    return holders_untold(*device);
  }
  if (const Holder* other = std::get_if<Holder>(&verdict)) {
    return BoundAtTheSameTime{facts_about(*other)};
  }
  return std::nullopt;
}

// After the binding: nothing opened the image for writing meanwhile. Under the lease, whoever
// opened it waits for the lease, and the lease says how it opened; without one, /proc is asked
// again. One that opened it for writing goes on once the lease is let go, and is given moments
// to show what it is: a program binding a device of its own (which the look then finds, and
// says as it says any device bound at the same time), or a process that writes it.
OrRefusal<void> check_no_writer_came(ImageBacking& backing, LoopScan& scan,
                                     const OpenedImage& image, const BottomRange& bytes,
                                     const PartitionPlace& partition, std::uint64_t ours,
                                     const ImageWriters& writers) {
  if (!writers.file) {
    return {};
  }
  if (!backing.leased()) {
    return check_no_writing_process(image);
  }
  if (backing.release_lease() != OtherOpens::written) {
    return {};
  }
  // It waited for the lease, so a device it binds comes after this run's: any device over the
  // partition but this run's own counts.
  (void)ours;
  for (int look = 1; look <= kFadingLooks / 2; ++look) {
    std::this_thread::sleep_for(kFadingPause);
    if (const std::expected<void, ListRefused> listed = scan.refresh(); !listed) {
      return refuse(kAttachingFailed, RecheckFailed{listed.error()});
    }
    const HolderVerdict verdict = holder_of(scan, bytes, partition, 0);
    if (const Untold* device = std::get_if<Untold>(&verdict)) {
      return refuse(kAttachingFailed, holders_untold(*device));
    }
    if (const Holder* other = std::get_if<Holder>(&verdict)) {
      return refuse(kAttachingFailed, BoundAtTheSameTime{facts_about(*other)});
    }
  }
  if (const OrRefusal<void> none = check_no_writing_process(image); !none) {
    return none;
  }
  return refuse(kAttachingFailed, ImageOpenedMeanwhile{image.path});
}

// Whether the directory mounted on is gone: removed, it has no links left.
bool directory_removed(const UniqueFd& directory) {
  struct stat status {};
  return ::fstat(directory.get(), &status) == 0 && status.st_nlink == 0;
}

// Why the kernel mounted none of the types: the causes that are not the file system's come
// first, since every type gets them alike.
MountCause main_cause(const PartitionPlace& partition, const MountTarget& target,
                      const UniqueFd& directory, const Probed& probed, const Error& error) {
  const bool os = error.kind == ErrorKind::os;
  if (os && error.os_code == EPERM) {
    return MountNotPermitted{error, in_user_namespace(), may_administer()};
  }
  // ENOENT names the directory only when it is gone: a driver that cannot load what it needs
  // (crc32c for ext4) gives it too.
  if (os && error.os_code == ENOENT && directory_removed(directory)) {
    return TargetRemoved{target.path};
  }
  const std::uint64_t first_byte = partition.span.first_byte;
  if (probed.contents.kind == PartitionContents::Kind::file_system) {
    if (os && error.os_code == ENODEV) {
      return NoDriver{first_byte, probed.contents.type};
    }
    return DriverRefused{probed.types.back(), first_byte, probed.contents.type, error};
  }
  if (probed.types.empty()) {
    return NoBlockTypes{};
  }
  return NoTypeAccepted{first_byte, probed.types, probed.contents, error, probed.size_limit};
}

// The main cause, then, when the file system was refused, what the kernel logged about the
// device meanwhile, and the ext features it named that it cannot mount.
std::vector<MountCause> why_not_mounted(const OpenedImage& image, const PartitionPlace& partition,
                                        const MountTarget& target, const UniqueFd& directory,
                                        const Probed& probed, const Error& error,
                                        const std::vector<std::string>& kernel_said) {
  std::vector<MountCause> causes{main_cause(partition, target, directory, probed, error)};
  // A directory removed meanwhile, or a mount not permitted, is no refusal of the file system:
  // whatever the kernel logged then (a file system read, then let go) explains nothing.
  if (std::holds_alternative<TargetRemoved>(causes.front()) ||
      std::holds_alternative<MountNotPermitted>(causes.front())) {
    return causes;
  }
  for (const std::string& line : kernel_said) {
    causes.emplace_back(KernelSaid{line});
  }
  const ExtRefusedFeatures refused = ext_refused_features(kernel_said);
  if (refused != ExtRefusedFeatures{}) {
    causes.emplace_back(ExtFeaturesUnsupported{refused.incompatible, refused.read_only_compatible,
                                               image.path, partition.span.first_byte,
                                               partition.span.length, target.path});
  }
  return causes;
}

// After a failed mount the device is unbound again; should that fail, autoclear finishes it
// with the last descriptor's close.
Refusal undo_failed_mount(const LoopNode& device, const BlockDevice& source,
                          std::vector<MountCause> causes) {
  Refusal refusal{{kMountingFailedLine}, std::move(causes)};
  if (!device.detach()) {
    refusal.lines.push_back(kDetachFailed);
    refusal.causes.emplace_back(AutoclearFrees{source});
  }
  return refusal;
}

// The one time kelvane unmounts: its mount came second. An unmount of the directory takes
// whatever is on top of it, so its own mount goes only while it is the top one, as the
// directory's mount stack tells by device (a bind of it stacked there goes too); another
// program's mount over it stays, and so, then, does kelvane's, which is said. The device goes
// with the mount.
std::optional<MountCause> unmount_own(const UniqueFd& directory, const BlockDevice& source,
                                      const MountTarget& target) {
  constexpr int kUnmounts = 4;
  const std::uint64_t ours = source.number;
  const std::string on = fd_path(directory);
  int error = 0;
  for (int unmounts = 0;; ++unmounts) {
    const Result<MountStack> stack = mounts_on(directory);
    if (!stack) {
      const Error& why = stack.error();
      return OwnMountLeft{source, target.path, why.kind == ErrorKind::os ? why.os_code : EIO};
    }
    const std::vector<StackedMount>& mounts = stack->mounts;
    if (std::none_of(mounts.begin(), mounts.end(),
                     [ours](const StackedMount& mount) { return mount.device == ours; })) {
      return std::nullopt;
    }
    if (error != 0 || mounts.back().device != ours) {
      return OwnMountLeft{source, stack->path, error};
    }
    if (unmounts == kUnmounts) {
      return OwnMountLeft{source, stack->path, EBUSY};
    }
    if (::umount2(on.c_str(), 0) != 0) {
      error = errno;
    }
  }
}

// What the steps before binding made ready: the directory to mount on, the control (locked
// while the look and the binding are made), the file to bind, what the partition holds.
struct Ready {
  UniqueFd directory;
  LoopAllocator control;
  Probed probed;
};

OrRefusal<Ready> get_ready(const OpenedImage& image, ImageBacking& image_backing,
                           const PartitionPlace& partition, const MountTarget& target,
                           const FilesystemList& filesystems) {
  std::expected<UniqueFd, MountCause> directory = open_target(target);
  if (!directory) {
    return refuse(kMountingFailedLine, std::move(directory.error()));
  }
  OrRefusal<LoopAllocator> control = open_control();
  if (!control) {
    return std::unexpected(std::move(control.error()));
  }
  // Probed before the writable descriptor is made, under the lock: the first partition's probe
  // reads through the inspected one, which is closed then.
  OrRefusal<Probed> probed = probe(image, image_backing, partition, filesystems);
  if (!probed) {
    return std::unexpected(std::move(probed.error()));
  }
  if (const OrRefusal<void> fits = check_fits_partition(image, partition, *probed); !fits) {
    return std::unexpected(fits.error());
  }
  return Ready{std::move(*directory), std::move(*control), std::move(*probed)};
}

// A device bound to the partition's first byte that no other device holds, and the
// partition's bytes at the bottom of the image's stack, as the look found them.
struct Bound {
  LoopNode device;
  std::uint64_t number = 0;  // the device's, as st_rdev
  BottomRange bytes;
  std::uint64_t sequence = 0;  // the device's disk sequence number; 0 when unknown
};

// Whether the kernel proves that no loop device holds the image's bytes before this run binds
// one: the image is a regular file that nobody else has open (the write lease held since it was
// granted, on a file system whose lease sees every open), and no device of this run holds it
// yet. A loop device holds the file it is bound to open, and binding one to it takes an open
// of the file, which waits for the lease to be let go.
bool held_by_nothing(const ImageWriters& writers, const ImageBacking& backing) {
  return writers.file && writers.opens == OtherOpens::none && !backing.bound();
}

OrRefusal<Bound> bind_unheld(const Ready& ready, ImageBacking& backing, const OpenedImage& image,
                             const PartitionPlace& partition, const LockWaitNotice& waiting,
                             LoopScan& scan) {
  if (const OrRefusal<void> alone = lock_out_other_runs(ready.control, image, waiting); !alone) {
    return std::unexpected(alone.error());
  }
  // Whoever opens the image while the lease is held waits for it: it is let go on every way out.
  struct LeaseLetGo {
    ImageBacking& backing;
    ~LeaseLetGo() { (void)backing.release_lease(); }
  } const let_go{backing};
  // From here on, every fact that the binding rests on is learnt with the lock held. The image
  // is opened for writing only now: an open while another run on it holds its lease would make
  // that run wait for it, and take it for a writer.
  if (const OrRefusal<BorrowedFd> writable = reopen_for_writing(image, backing); !writable) {
    return std::unexpected(writable.error());
  }
  const OrRefusal<ImageWriters> writers = check_image_unused(backing, image);
  if (!writers) {
    return std::unexpected(writers.error());
  }
  const bool unheld = held_by_nothing(*writers, backing);
  OrRefusal<BottomRange> bytes = partition_at_bottom(scan, image, partition, !unheld);
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  if (const OrRefusal<void> explained = check_writers_explained(scan, image, *writers);
      !explained) {
    return std::unexpected(explained.error());
  }
  if (const OrRefusal<void> unused = check_card_partitions(image, partition); !unused) {
    return std::unexpected(unused.error());
  }
  if (!unheld) {
    if (const OrRefusal<void> checked = check_not_held(scan, *bytes, partition); !checked) {
      return std::unexpected(checked.error());
    }
  }
  const std::uint64_t first_byte = partition.span.first_byte;
  const std::uint64_t limit = ready.probed.size_limit;
  OrRefusal<LoopNode> device =
      bind_free_device(ready.control, *backing.writable(), first_byte, limit);
  if (!device) {
    return std::unexpected(std::move(device.error()));
  }
  backing.note_bound();
  const std::uint64_t sequence = device->sequence().value_or(0);
  const std::uint64_t number = device->number();
  scan.add_own(own_binding(number, image, first_byte, limit, sequence));
  if (std::optional<MountCause> raced = bound_after_another(scan, *bytes, partition, sequence)) {
    (void)device->detach();
    return refuse(kAttachingFailed, std::move(*raced));
  }
  if (const OrRefusal<void> alone =
          check_no_writer_came(backing, scan, image, *bytes, partition, sequence, *writers);
      !alone) {
    (void)device->detach();
    return std::unexpected(alone.error());
  }
  // The lock is kept through the mount and the look after it, and let go when the partition's
  // procedure ends: the next run on the image opens it for writing, and probes and asks its
  // devices, only once this run's own looks are done and can no longer take that run for a
  // writer beside this one, or be taken for one by it.
  return Bound{std::move(*device), number, std::move(*bytes), sequence};
}

OrRefusal<MountedPartition> mount_bound(const OpenedImage& image, const Ready& ready,
                                        const Bound& bound, const PartitionPlace& partition,
                                        const MountTarget& target, LoopScan& scan) {
  const std::optional<std::string> source = bound.device.device_path();
  if (!source) {
    // No detach: ending the process closes the descriptors, and with autoclear on
    // and nothing mounted the kernel then frees the device.
    fatal_stop("Could not read the loop device's path from /proc/self/fd");
  }
  // The device as the causes name it: the name its path ends in, and its number.
  const BlockDevice own{source->substr(source->rfind('/') + 1), bound.number};
  const std::string on = fd_path(ready.directory);
  // The kernel's log from here on, for its own words should it refuse.
  std::optional<KernelLog> log = KernelLog::open_at_end();
  const Result<MountedFilesystem> mounted =
      mount_filesystem(*source, on, ready.probed.types, 0, std::nullopt);
  if (!mounted) {
    const std::vector<std::string> said =
        log ? log->lines_naming(own.name) : std::vector<std::string>{};
    return std::unexpected(
        undo_failed_mount(bound.device, own,
                          why_not_mounted(image, partition, target, ready.directory, ready.probed,
                                          mounted.error(), said)));
  }
  if (std::optional<MountCause> raced =
          bound_after_another(scan, bound.bytes, partition, bound.sequence)) {
    Refusal refusal{{kMountingFailedLine}, {std::move(*raced)}};
    if (std::optional<MountCause> left = unmount_own(ready.directory, own, target)) {
      if (auto* const first = std::get_if<BoundAtTheSameTime>(&refusal.causes.front())) {
        first->undone = false;
      }
      refusal.causes.push_back(std::move(*left));
    }
    return std::unexpected(std::move(refusal));
  }
  // The mounted file system now holds the device; closing our descriptor leaves it bound.
  return MountedPartition{bound.number};
}

// The procedure's lines for a refusal, written in one place, and its causes for the driver.
std::unexpected<MountFailure> write_refusal(Refusal refusal) {
  for (const std::string_view line : refusal.lines) {
    err_line(line);
  }
  return std::unexpected(MountFailure{std::move(refusal.causes)});
}

}  // namespace

std::expected<MountedPartition, MountFailure> mount_partition(
    const OpenedImage& image, ImageBacking& backing, const PartitionPlace& partition,
    const MountTarget& target, const LockWaitNotice& waiting, LoopScan& scan) {
  // Before anything else: a mount there would destroy the table or the other partition's data,
  // or reach past the image's end.
  if (const std::optional<PlacementProblem> misplaced =
          check_placement(partition.span, partition.other, image.size)) {
    return write_refusal({{kMountingFailedLine}, {Misplaced{*misplaced}}});
  }
  const FilesystemList filesystems = filesystems_or_stop();
  // Once this call returns it holds no device open: whatever it bound is, for the scan, a
  // device like any other, which anyone may since have freed and bound anew.
  struct OwnForgotten {
    LoopScan& scan;
    ~OwnForgotten() { scan.forget_own(); }
  } const forget{scan};
  // Declaration order is teardown order: the device's descriptor closes before the backing
  // file's and the control's, and the list goes last.
  const OrRefusal<Ready> ready = get_ready(image, backing, partition, target, filesystems);
  if (!ready) {
    return write_refusal(ready.error());
  }
  // The lock that bind_unheld takes is let go once the procedure is done, its device closed.
  struct Unlocked {
    const LoopAllocator& control;
    ~Unlocked() { control.unlock(); }
  } const unlocked{ready->control};
  const OrRefusal<Bound> bound = bind_unheld(*ready, backing, image, partition, waiting, scan);
  if (!bound) {
    return write_refusal(bound.error());
  }
  const OrRefusal<MountedPartition> mounted =
      mount_bound(image, *ready, *bound, partition, target, scan);
  if (!mounted) {
    return write_refusal(mounted.error());
  }
  return *mounted;
}

}  // namespace kelvane
