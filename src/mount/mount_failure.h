// Why mount_partition did not mount a partition: the causes with what they are about (paths,
// error numbers, devices), never in words; the command driver words them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "image/filesystem_extent.h"
#include "image/filesystem_probe.h"
#include "image/pi_layout.h"
#include "loop/block_device.h"
#include "loop/device_nodes.h"
#include "loop/loop_scan.h"
#include "mount/filesystem_mount.h"
#include "mount/partition_holders.h"
#include "proc/file_locks.h"
#include "proc/mount_table.h"

namespace kelvane {

// The directory to mount on, `path` as typed.
struct TargetMissing {
  std::string path;
};
struct TargetNotADirectory {
  std::string path;
};
struct TargetUnreadable {
  std::string path;
  int error = 0;  // errno of the open
};
// A directory inside the file system mounted just before, reached through a symbolic link.
struct TargetThroughLink {
  std::string path;
};
// Removed between its opening and the mount.
struct TargetRemoved {
  std::string path;
};

// /dev/loop-control.
struct NoLoopControl {};
struct LoopControlUnopenable {
  int error = 0;
  bool user_namespace = false;  // this process runs in a user namespace
};
struct LockTimedOut {
  std::optional<ProcessName> holder;  // nothing when /proc/locks did not tell
  std::chrono::seconds waited{};
};
struct LockFailed {
  Error error;
};
// This process holds a shared lock on /dev/loop-control through a descriptor it inherited, and
// can never have the exclusive one it needs: it would wait for itself.
struct LockSharedByItself {};

// The image file, `image` its path as typed.
struct NoProcToReopen {};  // it is reopened for writing through /proc/self/fd
struct ImageNotWritable {
  std::string image;
  int error = 0;  // errno of the open for writing, or of looking at its path again
};
struct ImageReplaced {
  std::string image;
};
// The partition lies where a mount of it would damage the image (over the table, over the
// other partition) or past the image's end (cut short).
struct Misplaced {
  PlacementProblem problem;
};
// The partition's file system claims more bytes than the partition holds: mounted, it would
// write past the partition's end (the loop device of a file system that tells its size has no
// size limit), over what follows. Of contents with more than one signature, the first claim
// that does not fit.
struct FilesystemTooLarge {
  std::uint64_t first_byte = 0;
  std::string type;  // the prober's name
  ExtentProblem problem;
  std::string other_name;  // the other partition as the hints name it ("root"); may be empty
};
// What makes such a file system fit its partition again, for its type.
struct ShrinkFilesystem {
  std::string image;  // as typed
  std::string type;
  std::uint64_t first_byte = 0;
  ExtentProblem problem;
};
// A process that holds a lock on the image uses it (QEMU locks the disk images it runs).
struct ImageLocked {
  std::string image;
  ProcessName holder;  // pid 0: /proc does not tell which process
};

// Something other than loop devices writes the image file: a process with it open for writing
// (a repair tool on IMAGE?offset=, a download or copy still running) or mapping it shared and
// writable. Two writers of one file system corrupt it.
struct ImageWritten {
  std::string image;
  ProcessName writer;
};
// The kernel says the image file is open for writing, and neither a process in view nor a loop
// device bound to it explains it (a process of another pid namespace: a container's).
struct ImageWriterUnseen {
  std::string image;
};
// Something opened the image file for writing while this run bound it; the binding was undone.
struct ImageOpenedMeanwhile {
  std::string image;
};
// Whether a process writes the image is not known: an entry of /proc could not be read.
struct WritersUntold {
  std::string image;
  UnreadableProcess entry;
};

struct HoldersUnknown {  // the loop devices could not be listed: the partition is not mounted blind
  ListRefused error;
};
// A device that could not be followed down to its file, so whether it holds the partition is
// not known; where it is mounted, when it is.
struct HoldersUntold {
  Untold device;
  std::optional<MountPlace> place;
  std::chrono::milliseconds waited{};  // how long it was given to answer
};
struct AlreadyAttached {
  HolderFacts holder;
};
struct RecheckFailed {  // after binding: whether another device came first is not known
  ListRefused error;
};
struct BoundAtTheSameTime {  // another program's device came first; this run's was undone
  HolderFacts holder;
  bool undone = true;  // false: this run's mount could not be undone (OwnMountLeft follows)
};
// This run's own mount, made before another program's device was found over the partition,
// could not be undone: it is left mounted on `path` (as mountinfo tells), and must not stay.
struct OwnMountLeft {
  BlockDevice device;  // this run's loop device
  std::string path;
  int error = 0;  // errno of the unmount; 0: another mount lies over it, not kelvane's to undo
};

// Loop devices: the one the kernel offered cannot be opened through this /dev, and why (its
// number not known when its node would not open).
struct OfferedDeviceUnusable {
  enum class Why {
    no_node,         // its node does not exist, and making one found no such device (ENOENT)
    node_not_made,   // it has no node, and this process could not make one: `error` of mknod;
                     // EEXIST: a node of that name is another device, `wrong`
    number_unknown,  // it has no node, and /sys/block/NAME/dev, which gives the number to make
                     // one with, could not be read or holds no device number: `error`
    denied,          // its node is there, but opening it is refused: `error` (EPERM: the
                     // device rules of a container)
  };
  BlockDevice device;
  Why why = Why::no_node;
  Error error{};
  std::optional<WrongNode> wrong{};  // node_not_made with EEXIST: what that node is
};
struct NoFreeDevice {
  Error error;
};
struct DevicesTakenByOthers {
  int attempts = 0;
};
struct BindRefused {
  Error error;
};

// The mount itself.
struct MountNotPermitted {
  Error error;
  bool user_namespace = false;  // this process runs in a user namespace
  bool may_administer = true;   // it has the capability CAP_SYS_ADMIN, which mounting needs
};
struct NoDriver {
  std::uint64_t first_byte = 0;
  std::string type;
};
struct DriverRefused {
  std::string driver;  // the type tried
  std::uint64_t first_byte = 0;
  std::string type;  // what the super block says
  Error error;
};
struct NoBlockTypes {};
struct NoTypeAccepted {
  std::uint64_t first_byte = 0;
  std::vector<std::string> tried;
  PartitionContents contents;    // not a recognised file system
  Error error;                   // the last refusal
  std::uint64_t size_limit = 0;  // the device's, in bytes: the partition's length; 0 for none
};
// A line the kernel logged about the device while it refused the mount, as it wrote it.
struct KernelSaid {
  std::string line;
};
// The ext feature bits that the kernel's ext4 driver said it cannot mount: incompatible ones
// refuse every mount; read-only-compatible ones a read-write mount only, so for those the
// partition can be mounted read-only by hand.
struct ExtFeaturesUnsupported {
  std::uint32_t incompatible = 0;
  std::uint32_t read_only_compatible = 0;
  std::string image;  // as typed
  std::uint64_t first_byte = 0;
  std::uint64_t length = 0;
  std::string directory;  // as typed
};
// The detach after a failed mount failed: autoclear frees the device at the last close.
struct AutoclearFrees {
  BlockDevice device;
};

using MountCause =
    std::variant<TargetMissing, TargetNotADirectory, TargetUnreadable, TargetThroughLink,
                 TargetRemoved, NoLoopControl, LoopControlUnopenable, LockTimedOut, LockFailed,
                 NoProcToReopen, ImageNotWritable, ImageReplaced, Misplaced, FilesystemTooLarge,
                 ShrinkFilesystem, ImageLocked, ImageWritten, ImageWriterUnseen,
                 ImageOpenedMeanwhile, WritersUntold, HoldersUnknown, HoldersUntold,
                 AlreadyAttached, RecheckFailed, BoundAtTheSameTime, OfferedDeviceUnusable,
                 NoFreeDevice, DevicesTakenByOthers, BindRefused, MountNotPermitted, NoDriver,
                 DriverRefused, NoBlockTypes, NoTypeAccepted, KernelSaid, ExtFeaturesUnsupported,
                 AutoclearFrees, LockSharedByItself, OwnMountLeft>;

// The causes of one failed mount, the main one first.
struct MountFailure {
  std::vector<MountCause> causes;
};

}  // namespace kelvane
