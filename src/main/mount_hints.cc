#include "main/mount_hints.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <variant>

#include "base/device_number.h"
#include "base/error.h"
#include "base/output.h"
#include "base/shell_word.h"
#include "image/ext_features.h"
#include "loop/block_device.h"
#include "main/hint_phrases.h"

namespace kelvane {

namespace {

// An object, not a function: a call of it without a namespace finds it alone, where a function
// would be matched against std::quoted too, through the std::string argument's namespace (and
// lose to it, where the library's headers bring that one in, as g++ 14's do).
constexpr auto quoted = [](std::string_view text) { return "'" + std::string(text) + "'"; };

// A process that holds something, or another process when /proc does not tell which (nothing,
// or pid 0).
// "process 123 (qemu-system-aar)", or without the name where /proc did not give it.
std::string process_words(const ProcessName& process) {
  return "process " + std::to_string(process.pid) +
         (process.name.empty() ? "" : " (" + process.name + ")");
}

std::string who_holds(const std::optional<ProcessName>& holder) {
  return holder && holder->pid != 0 ? process_words(*holder) : "another process";
}

// A device as the hints name it: its node; the image itself when it has no name.
std::string node_of(const BlockDevice& device) {
  return device.name.empty() ? "the image" : device.node();
}

// What the node of `device`'s name is instead: "/dev/loop3 is loop4, not 7:3".
std::string wrong_node(const BlockDevice& device, const WrongNode& wrong) {
  std::string is = "no block device";
  if (wrong.is == WrongNode::Is::block_device) {
    is = "the block device " + device_text(wrong.found);
  } else if (wrong.is == WrongNode::Is::loop_device) {
    is = loop_name_of(wrong.found);
  }
  return device.node() + " is " + is + ", not " + device_text(device.number);
}

std::string hint(const TargetMissing& cause) {
  return "the directory " + quoted(cause.path) + " does not exist";
}

std::string hint(const TargetNotADirectory& cause) {
  return quoted(cause.path) + " is not a directory";
}

std::string hint(const TargetUnreadable& cause) {
  return "cannot look at the directory " + quoted(cause.path) + ": " + os_message(cause.error);
}

std::string hint(const TargetThroughLink& cause) {
  return quoted(cause.path) +
         " leads through a symbolic link inside the file system mounted just before; kelvane "
         "follows no link inside an image: give the directory the link points to";
}

std::string hint(const TargetRemoved& cause) {
  return "the directory " + quoted(cause.path) +
         " was removed while kelvane ran: nothing was mounted";
}

// What fixes a container that denies the loop devices, for podman and docker alike.
constexpr const char* kPrivileged = "in a container, run it with --privileged";
// Kept apart from kPrivileged because --privileged inside a user namespace gives no rights over
// devices that belong to the host. Both are worded to follow a colon in the middle of a sentence.
constexpr const char* kOutsideUserNamespace =
    "run kelvane outside it, as root, or the container without a user namespace, with "
    "--privileged";

std::string hint(const NoLoopControl&) {
  return std::string(
             "this system has no loop devices (/dev/loop-control does not exist): load "
             "the kernel's loop module; ") +
         kPrivileged;
}

// The error number decides the advice. Anything other than the two cases below ends at the
// system's own message.
std::string hint(const LoopControlUnopenable& cause) {
  std::string text = "cannot open /dev/loop-control: " + os_message(cause.error);
  if (cause.error == EPERM) {
    return text + " (the device rules of a container?): " + kPrivileged;
  }
  // EACCES can also come from plain file permissions, so the namespace advice needs the flag as
  // well as the error.
  if (cause.error == EACCES && cause.user_namespace) {
    return text +
           ": in a user namespace (rootless podman, --userns, unshare -U) the loop devices "
           "belong to the host's root: " +
           kOutsideUserNamespace;
  }
  return text;
}

std::string hint(const LockTimedOut& cause) {
  return "gave up after " + std::to_string(cause.waited.count()) + " s waiting for " +
         who_holds(cause.holder) + ", which holds the lock on /dev/loop-control; nothing was bound";
}

std::string hint(const LockFailed& cause) {
  return "cannot lock /dev/loop-control: " + cause.error.describe();
}

std::string hint(const LockSharedByItself&) {
  return "kelvane holds a shared lock on /dev/loop-control through a descriptor it inherited "
         "(flock -s passes its own on), and needs the lock exclusively: it would wait for "
         "itself, so nothing was bound: start it under an exclusive lock (flock without -s) or "
         "none";
}

// Opening an entry of /proc/self/fd gives a new descriptor, with its own access mode, on the very
// file already held open. Opening the path again could reach a different file.
std::string hint(const NoProcToReopen&) {
  return "cannot reopen the inspected image for writing: /proc is not mounted (kelvane reopens it "
         "through /proc/self/fd)";
}

std::string hint(const ImageNotWritable& cause) {
  const std::string image = quoted(cause.image);
  switch (cause.error) {
    case EROFS:
      return "the image " + image +
             " is on a read-only file system or medium, and a mount writes to it: copy it "
             "somewhere writable";
    // Missing permission gives EACCES, while the immutable flag gives EPERM even to root. One text
    // serves both, and so it shows the system's message and mentions the flag.
    case EACCES:
    case EPERM:
      return "the image " + image + " cannot be opened for writing (" + os_message(cause.error) +
             "; an immutable file refuses it too), and a mount writes to it: copy it somewhere "
             "writable";
    case EBUSY:
      return "the device " + image +
             " is in use by the system (it or a partition of it is mounted): unmount it first";
    case ENOENT:
      return "the image " + image + " was removed after it was inspected";
    default:
      return "the image " + image + " cannot be opened for writing: " + os_message(cause.error);
  }
}

std::string hint(const ImageReplaced& cause) {
  return "the image " + quoted(cause.image) +
         " was replaced after it was inspected: the file there now was neither bound nor mounted";
}

// The end is exclusive and the text names the last byte inside: start 512 and end 1024 give "bytes
// 512 to 1023". The end must be above zero, since the subtraction is unsigned and would wrap.
std::string bytes_of(std::uint64_t start, std::uint64_t end) {
  return "bytes " + std::to_string(start) + " to " + std::to_string(end - 1);
}

}  // namespace

std::string describe(const PlacementProblem& problem) {
  switch (problem.fault) {
    case PlacementFault::covers_table:
      return "the partition starts at byte " + std::to_string(problem.start) +
             ", in sector 0, which holds the partition table: a file system there would "
             "overwrite the table";
    case PlacementFault::overlaps:
      return "the partition (" + bytes_of(problem.start, problem.end) +
             ") overlaps the other partition (" + bytes_of(problem.other_start, problem.other_end) +
             "): writes through either would destroy the other's data";
    case PlacementFault::starts_past_end:
      return "the partition starts at byte " + std::to_string(problem.start) +
             ", but the image has only " + std::to_string(problem.image_size) + " bytes" +
             ": it is " + std::string(kCutShort);
    case PlacementFault::ends_past_end:
      return "the image ends at byte " + std::to_string(problem.image_size) +
             ", before the partition's end at byte " + std::to_string(problem.end) + ": it is " +
             std::string(kCutShort);
    case PlacementFault::empty:
      return "the partition at byte " + std::to_string(problem.start) +
             " has a length of 0 in the partition table: it holds no bytes to mount, and a "
             "device over it would reach to the image's end";
  }
  return "unknown placement fault";
}

namespace {

std::string hint(const Misplaced& cause) { return describe(cause.problem); }

std::string hint(const FilesystemTooLarge& cause) {
  const ExtentProblem& problem = cause.problem;
  const ClaimedExtent& claim = problem.claim;
  std::string units;
  if (claim.unit_size != 0) {
    units = " (" + std::to_string(claim.units) + (claim.fat_bits != 0 ? " sectors" : " blocks") +
            " of " + std::to_string(claim.unit_size) + " bytes)";
  }
  std::string text = "the " + cause.type + " file system in the partition at byte " +
                     std::to_string(cause.first_byte) + " claims " + std::to_string(claim.bytes) +
                     " bytes" + units + ", more than the partition's " +
                     std::to_string(problem.partition_length);
  const std::string past =
      "its last " + std::to_string(problem.past_image_end) + " bytes lie past the image's end";
  if (problem.over_other || problem.bytes_after != 0) {
    text += ": mounted, it would write over ";
    if (problem.over_other) {
      text += cause.other_name.empty() ? "the other partition"
                                       : "the " + cause.other_name + " partition";
    } else {
      text += "the " + std::to_string(problem.bytes_after) + " bytes after the partition";
    }
    return problem.past_image_end != 0 ? text + ", and " + past : text;
  }
  return text + ": " + past;
}

std::string hint(const ShrinkFilesystem& cause) {
  const ExtentProblem& problem = cause.problem;
  const std::string first_byte = std::to_string(cause.first_byte);
  const FilesystemFamily family = family_of(cause.type);
  if (family == FilesystemFamily::fat) {
    // A FAT cannot be shrunk in place by the common tools: its files go, and come back.
    const std::string image = shell_word(cause.image + "@@" + first_byte);
    // mkfs.vfat picks FAT12 or FAT16 by the size; a FAT32 stays one.
    const std::string bits = problem.claim.fat_bits == 32 ? " -F 32" : "";
    return "make the FAT again over its partition, its files copied off first and back after, "
           "with: mkdir fat-files && mcopy -s -i " +
           image + " '::*' fat-files/ && mkfs.vfat" + bits + " --offset " +
           std::to_string(cause.first_byte / 512) + " " + shell_word(cause.image) + " " +
           std::to_string(problem.partition_length / 1024) + " && mcopy -s -i " + image +
           " fat-files/* ::/";
  }
  if (family == FilesystemFamily::ext) {
    // Through a loop device: resize2fs cuts an image file it is given to the new size, which
    // from an offset would cut off the partition's end and all after it.
    std::string text = "shrink the file system to its partition";
    std::string command;
    if (problem.past_image_end != 0) {
      // e2fsck checks the file system only where the image holds all of it.
      text = "grow the image to hold the whole file system, then shrink that to its partition";
      command = "truncate -s " + std::to_string(problem.claim_end) + " " + shell_word(cause.image) +
                " && ";
    }
    return text + " with: " + command + "dev=$(losetup --find --show --offset " + first_byte + " " +
           shell_word(cause.image) + ") && { e2fsck -fp \"$dev\" && resize2fs \"$dev\" " +
           std::to_string(problem.partition_length / 512) + "s; losetup -d \"$dev\"; }";
  }
  return "shrink the file system to the partition's " + std::to_string(problem.partition_length) +
         " bytes with the tools of " + cause.type + ", or make the partition as large as it";
}

std::string hint(const ImageLocked& cause) {
  const std::string image = quoted(cause.image);
  const std::string why =
      " (a virtual machine that runs it?), and a mount would write under it: stop it first";
  const std::string text = who_holds(cause.holder) + " holds a lock on the image " + image + why;
  return cause.holder.pid == 0 ? text : text + " with: kill " + std::to_string(cause.holder.pid);
}

// Two writers of one file system: the same consequence, and what to do, for each way of finding
// the other writer.
constexpr std::string_view kSecondWriter =
    ", and a mount beside it would be a second writer of the file system, which corrupts it";

std::string hint(const ImageWritten& cause) {
  const std::string text =
      process_words(cause.writer) + " has the image " + quoted(cause.image) +
      " open for writing (a repair tool on it, a download or copy still running, a program that "
      "maps it)" +
      std::string(kSecondWriter) + ": let it finish, or stop it";
  return text + " with: kill " + std::to_string(cause.writer.pid);
}

std::string hint(const ImageWriterUnseen& cause) {
  return "the kernel says the image " + quoted(cause.image) +
         " is open for writing, and no process in view has it open so (one in another pid "
         "namespace, a container's?)" +
         std::string(kSecondWriter) + ": stop that writer first";
}

std::string hint(const ImageOpenedMeanwhile& cause) {
  return "a process opened the image " + quoted(cause.image) +
         " for writing while kelvane bound it, so the binding was undone and nothing is "
         "mounted: run kelvane again once that writer is done";
}

std::string hint(const WritersUntold& cause) {
  const std::string who =
      cause.entry.process.pid == 0 ? "a program" : process_words(cause.entry.process);
  return "whether " + who + " writes to the image " + quoted(cause.image) +
         " is not known: looking at " + cause.entry.path + " failed (" +
         os_message(cause.entry.error) + "), so nothing was bound";
}

// A node missing from a container's /dev that kelvane could not make, and how to have it.
std::string no_node(const BlockDevice& device, int error, const std::optional<WrongNode>& wrong) {
  const std::string node = device.node();
  if (error == EEXIST) {
    const std::string what = wrong ? wrong_node(device, *wrong) : "";
    return "the node " + node + " is not that device (" + what + "): remove it with: rm " +
           shell_word(node) + "; kelvane then makes the right one";
  }
  return node + " " + std::string(kNoNodeHere) + " (" + os_message(error) +
         "): run the container with --privileged";
}

// Why whether a device is in use cannot be told.
std::string no_node_or_open(const Untold& device) {
  if (device.why == UntoldWhy::no_node) {
    return no_node(device.device, device.error, device.wrong_node);
  }
  return "cannot open " + node_of(device.device) + ": " + os_message(device.error);
}

// Whether a program writes to `device` is not known: an entry of /proc could not be read.
std::string unwatched(const Untold& device, const std::string& it) {
  const std::string who = device.process.pid == 0 ? "a program" : process_words(device.process);
  return "whether " + who + " writes to " + it + " is not known: looking at " + device.path +
         " failed (" + os_message(device.error) + ")";
}

// The device that holds the partition's bytes, where it is mounted, and the commands that
// free it: "; a second device on it would corrupt the file system" stands between the two.
std::string held(std::string_view what, const HolderFacts& holder) {
  const std::string detach = holder.to_detach ? free_device_command(holder.to_detach->node()) : "";
  const std::string and_detach = detach.empty() ? "" : " && " + detach;
  std::string who = holder.holder.device.node();
  std::string fix;
  if (holder.place && holder.place->pid == 0) {
    who += ", mounted on " + quoted(holder.place->path);
    fix = "unmount it first with: umount " + shell_word(holder.place->path) + and_detach;
  } else if (holder.place) {
    const std::string pid = std::to_string(holder.place->pid);
    who += ", mounted on " + quoted(holder.place->path) + " in the mount namespace of " +
           process_words({holder.place->pid, holder.process_name});
    fix = "unmount it there first with: nsenter -t " + pid + " -m umount " +
          shell_word(holder.place->path) + and_detach;
  } else if (holder.holder.use.kind == DeviceUse::Kind::exclusive) {
    who += ", in use (mounted in another mount namespace, or opened by a program)";
  } else if (holder.holder.use.used()) {
    const ProcessName& process = holder.holder.use.process;
    if (holder.holder.use.kind == DeviceUse::Kind::writer) {
      who += ", open for writing by " + process_words(process);
    } else {
      who += ", in use by " + who_holds(process) +
             ", which holds a lock on it (a virtual machine that runs it?)";
    }
    fix = process.pid == 0 ? "" : "stop it first with: kill " + std::to_string(process.pid);
  } else if (const std::optional<Untold>& untold = holder.holder.use_untold;
             untold && untold->why == UntoldWhy::unwatched) {
    who += " (" + unwatched(*untold, "it") + ")";
  } else if (untold) {
    who += " (whether it is mounted cannot be told: " + no_node_or_open(*untold) + ")";
  } else {
    who += ", not mounted";
    fix = detach.empty() ? "" : "free it with: " + detach;
  }
  return std::string(what) + who + "; a second device on it would corrupt the file system" +
         (fix.empty() ? "" : ": " + fix);
}

// Why the list of loop devices is not to be had: what reading it gave, or the device it lacks.
std::string why_unlisted(const ListRefused& refused, bool name_the_list) {
  if (!refused.unread.empty()) {
    return (refused.error != 0
                ? "cannot read " + refused.unread + " (" + os_message(refused.error) + ")"
                : refused.unread + " holds no number") +
           ", against which /proc/partitions, not the kernel's own, is checked: the list of "
           "devices cannot be trusted";
  }
  if (refused.error != 0) {
    return (name_the_list ? "reading /proc/partitions: " : "") +
           Error::os(refused.error).describe();
  }
  return "invalid data: /proc/partitions lacks " + refused.unlisted +
         ", which /sys/block shows with bytes: the list of devices cannot be trusted";
}

std::string hint(const HoldersUnknown& cause) {
  return "cannot tell whether another device holds the partition, so it is not mounted: " +
         why_unlisted(cause.error, true);
}

std::string hint(const HoldersUntold& cause) {
  const Untold& device = cause.device;
  const std::string node = node_of(device.device);
  const std::string unsure = ", so kelvane cannot tell whether it holds the partition";
  switch (device.why) {
    case UntoldWhy::unanswered: {
      std::string text = node + " did not answer within " +
                         std::to_string(cause.waited.count() / 1000) +
                         " s: the storage of the file it is bound to does not respond (a stopped "
                         "FUSE daemon, an unreachable network share?)" +
                         unsure;
      if (cause.place) {
        return text + "; it is mounted on " + quoted(cause.place->path) +
               ": make that storage answer again";
      }
      return text + ": free it with: " + free_device_command(node);
    }
    case UntoldWhy::unopenable:
      if (device.error == ENODEV) {
        return "the node " + node + " is not the loop device of that name (a /dev made by hand?)" +
               unsure;
      }
      if (device.error == EPERM) {
        return "cannot open " + node + " to ask which file it is bound to (" +
               os_message(device.error) + ": the device cgroup of a container?)" + unsure +
               ": run the container with --privileged";
      }
      return "cannot open " + node + " to ask which file it is bound to (" +
             os_message(device.error) + ")" + unsure;
    case UntoldWhy::no_node:
      return "cannot ask " + node + " which file it is bound to" + unsure + ": " +
             no_node(device.device, device.error, device.wrong_node);
    case UntoldWhy::unaskable: {
      std::string text = "the kernel cannot say which file " + node + " is bound to (" +
                         os_message(device.error) + ": is the file's storage gone?)" + unsure;
      if (cause.place) {
        return text + "; it is mounted on " + quoted(cause.place->path);
      }
      return text + ": free it with: " + free_device_command(node);
    }
    case UntoldWhy::unplaced:
      if (!device.path.empty()) {
        return (device.error != 0
                    ? "cannot read " + device.path + " (" + os_message(device.error) + ")"
                    : device.path + " holds no number") +
               ", which says where the block device " + device_text(device.device.number) +
               " lies on its disk" + unsure;
      }
      return "/sys does not say where " + node + " lies in its loop device" + unsure;
    case UntoldWhy::unwatched:
      return unwatched(device, node) + unsure;
    case UntoldWhy::too_deep:
      break;
  }
  return node + " is stacked on more block devices than kelvane follows" + unsure;
}

std::string hint(const AlreadyAttached& cause) {
  return held("the partition is already attached to ", cause.holder);
}

std::string hint(const RecheckFailed& cause) {
  return "cannot tell whether another device holds the partition: " +
         why_unlisted(cause.error, false);
}

std::string hint(const BoundAtTheSameTime& cause) {
  if (!cause.undone) {
    return held("another program bound a device over the partition at the same time as kelvane, ",
                cause.holder);
  }
  return held(
      "kelvane undid its own device: another program bound one over the partition at the same "
      "time, ",
      cause.holder);
}

std::string hint(const OwnMountLeft& cause) {
  const std::string text = "kelvane could not undo its own mount of " + cause.device.node() +
                           " on " + quoted(cause.path);
  const std::string finish = "finish it with: umount " + shell_word(cause.path);
  if (cause.error != 0) {
    return text + " (" + os_message(cause.error) + "), and it must not stay: " + finish;
  }
  return text +
         ": another mount lies over it, which is not kelvane's to undo, and kelvane's must not "
         "stay: once that one is unmounted, " +
         finish;
}

std::string hint(const OfferedDeviceUnusable& cause) {
  using Why = OfferedDeviceUnusable::Why;
  const std::string offered = "the kernel offered " + cause.device.node();
  const int error = cause.error.os_code;
  switch (cause.why) {
    case Why::no_node:
      break;
    case Why::node_not_made:
      if (error == EEXIST) {
        return offered + ", but " + no_node(cause.device, error, cause.wrong);
      }
      return offered + ", which " + std::string(kNoNodeHere) + " (" + os_message(error) +
             "): run the container with --privileged";
    case Why::number_unknown:
      return offered +
             ", which has no node in this /dev, and the number to make one with cannot be read: " +
             cause.error.describe();
    case Why::denied:
      return offered + ", but opening it is refused (" + os_message(error) +
             ": the device rules of a container?): run it with --privileged";
  }
  return offered + ", but that device node does not exist (a container without loop device nodes?)";
}

// The advice is added only for EPERM, which points to missing rights; other failures would not be
// mended by it.
std::string hint(const NoFreeDevice& cause) {
  return "the kernel gave no free loop device: " + cause.error.describe() +
         (cause.error.os_code == EPERM ? std::string(": ") + kPrivileged : std::string());
}

std::string hint(const DevicesTakenByOthers& cause) {
  return "other processes took " + std::to_string(cause.attempts) +
         " free loop devices in a row before this run could bind one";
}

std::string hint(const BindRefused& cause) {
  return "the kernel refused to bind the image: " + cause.error.describe();
}

std::string hint(const MountNotPermitted& cause) {
  const std::string text =
      "the kernel does not let this process mount (" + cause.error.describe() + ")";
  // Tested first because a process in a user namespace can hold CAP_SYS_ADMIN there and still be
  // refused a file system on a block device. The capability alone would then point to the wrong
  // reason.
  if (cause.user_namespace) {
    return text +
           ": in a user namespace (rootless podman, --userns, unshare -U) a file system on a "
           "block device can be mounted only from outside it: " +
           kOutsideUserNamespace;
  }
  // Outside a user namespace, a missing capability explains the refusal by itself.
  if (!cause.may_administer) {
    return text +
           ": it lacks the capability CAP_SYS_ADMIN, which mounting needs (a container started "
           "without it?): run it as root with every capability; " +
           kPrivileged;
  }
  // What remains by elimination: the process has the capability and is in no user namespace, so a
  // policy is named as the likely reason, with a question mark.
  return text +
         ": a security policy forbids it (a container's seccomp, AppArmor or SELinux rules?): " +
         kPrivileged;
}

std::string hint(const NoDriver& cause) {
  return "the partition at byte " + std::to_string(cause.first_byte) +
         " holds a file system of type " + cause.type + ", and this kernel has no " + cause.type +
         " driver, neither built in nor as a module it could load: install the kernel's modules, "
         "or use a kernel built with " +
         cause.type;
}

// The driver and the type are named separately because they can differ: the ext4 driver also
// mounts ext2 and ext3.
std::string hint(const DriverRefused& cause) {
  return "the kernel's " + cause.driver + " driver refused the partition at byte " +
         std::to_string(cause.first_byte) + ", which holds a file system of type " + cause.type +
         ": " + cause.error.describe();
}

// In that list the types marked nodev need no block device; the others are the ones a partition
// could be tried with.
std::string hint(const NoBlockTypes&) {
  return "the kernel's list /proc/filesystems names no file system for block devices";
}

std::string hint(const NoTypeAccepted& cause) {
  std::string tried;
  for (const std::string& type : cause.tried) {
    tried += (tried.empty() ? "" : ", ") + type;
  }
  std::string what;
  if (cause.contents.kind == PartitionContents::Kind::ambiguous) {
    what = " (it carries the signatures of more than one file system)";
  } else if (cause.contents.kind == PartitionContents::Kind::other) {
    what = " (it holds " + cause.contents.type + ", which is no file system)";
  }
  std::string text = "no file system type of this kernel (" + tried +
                     ") mounts the partition at byte " + std::to_string(cause.first_byte) + what +
                     "; the last refused with: " + cause.error.describe();
  if (cause.size_limit != 0) {
    text += "; what it holds tells no size of its own, so its device ended with the partition's " +
            std::to_string(cause.size_limit) + " bytes";
  }
  return text;
}

std::string hint(const KernelSaid& cause) { return "the kernel said: " + cause.line; }

std::string hint(const ExtFeaturesUnsupported& cause) {
  const auto listed = [](ExtFeatureSet set, std::uint32_t bits) {
    std::string text;
    for (const std::string& name : name_ext_features(set, bits)) {
      text += (text.empty() ? "" : ", ") + name;
    }
    return text;
  };
  if (cause.incompatible != 0) {
    return "the file system has features that this kernel's ext4 driver lacks, and without "
           "them it cannot be mounted at all: " +
           listed(ExtFeatureSet::incompatible, cause.incompatible) +
           ": mount it with a kernel that has them";
  }
  return "the file system has features that this kernel's ext4 driver can read but not write: " +
         listed(ExtFeatureSet::read_only_compatible, cause.read_only_compatible) +
         ": mount it read-only with: mount -o ro,loop,offset=" + std::to_string(cause.first_byte) +
         ",sizelimit=" + std::to_string(cause.length) + " " + shell_word(cause.image) + " " +
         shell_word(cause.directory);
}

std::string hint(const AutoclearFrees& cause) {
  return "autoclear frees " + cause.device.node() + " as soon as kelvane closes it";
}

}  // namespace

std::string lock_wait_line(const std::optional<ProcessName>& holder,
                           std::chrono::seconds give_up_after) {
  // The name as /proc gives it, which any process may set: its control bytes escaped.
  return "kelvane: waiting for " + printable(who_holds(holder)) +
         ", which holds the lock on /dev/loop-control (kelvane gives up after " +
         std::to_string(give_up_after.count()) + " s)";
}

std::string describe(const MountCause& cause) {
  // A new alternative in MountCause needs its own hint overload above; without one that accepts
  // it, this call does not compile.
  return std::visit([](const auto& alternative) { return hint(alternative); }, cause);
}

// Gives one hint for each cause, in the same order, so a failure without causes gives an empty
// list.
std::vector<std::string> mount_hints(const MountFailure& failure) {
  std::vector<std::string> hints;
  hints.reserve(failure.causes.size());
  for (const MountCause& cause : failure.causes) {
    hints.push_back(describe(cause));
  }
  return hints;
}

}  // namespace kelvane
