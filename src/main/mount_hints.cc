#include "main/mount_hints.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/shell_word.h"

namespace kelvane {

namespace {

// An object, not a function: a call of it without a namespace finds it alone, where a function
// would be matched against std::quoted too, through the std::string argument's namespace (and
// lose to it, where the library's headers bring that one in, as g++ 14's do).
constexpr auto quoted = [](std::string_view text) { return "'" + std::string(text) + "'"; };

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
constexpr const char* kOutsideUserNamespace =
    "run kelvane outside it, as root, or the container without a user namespace, with "
    "--privileged";

std::string hint(const NoLoopControl&) {
  return std::string(
             "this system has no loop devices (/dev/loop-control does not exist): load "
             "the kernel's loop module; ") +
         kPrivileged;
}

std::string hint(const LoopControlUnopenable& cause) {
  std::string text = "cannot open /dev/loop-control: " + os_message(cause.error);
  if (cause.error == EPERM) {
    return text + " (the device rules of a container?): " + kPrivileged;
  }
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
         (cause.holder.empty() ? "another process" : cause.holder) +
         ", which holds the lock on /dev/loop-control; nothing was bound";
}

std::string hint(const LockFailed& cause) {
  return "cannot lock /dev/loop-control: " + cause.error.describe();
}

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

// The same words for a partition past the image's end, whoever finds it.
constexpr std::string_view kCutShort = ": it is cut short (an interrupted download or copy?)";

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
             std::string(kCutShort);
    case PlacementFault::ends_past_end:
      return "the image ends at byte " + std::to_string(problem.image_size) +
             ", before the partition's end at byte " + std::to_string(problem.end) +
             std::string(kCutShort);
  }
  return "unknown placement fault";
}

namespace {

std::string hint(const Misplaced& cause) { return describe(cause.problem); }

std::string hint(const ImageLocked& cause) {
  const std::string image = quoted(cause.image);
  const std::string why =
      " (a virtual machine that runs it?), and a mount would write under it: stop it first";
  if (cause.holder.pid == 0) {
    return "another process holds a lock on the image " + image + why;
  }
  return cause.holder.text() + " holds a lock on the image " + image + why + " with: kill " +
         std::to_string(cause.holder.pid);
}

// A node missing from a container's /dev that kelvane could not make, and how to have it.
std::string no_node(const Untold& device) {
  if (device.error == EEXIST) {
    return "the node " + device.device + " is not that device (" + device.detail +
           "): remove it with: rm " + shell_word(device.device) +
           "; kelvane then makes the right one";
  }
  return device.device + " has no node in this /dev, and this process may not make one (" +
         os_message(device.error) + "): run the container with --privileged";
}

// Why whether a device is in use cannot be told.
std::string no_node_or_open(const Untold& device) {
  if (device.why == Untold::Why::no_node) {
    return no_node(device);
  }
  return "cannot open " + device.device + ": " + os_message(device.error);
}

// The device that holds the partition's bytes, where it is mounted, and the commands that
// free it: "; a second device on it would corrupt the file system" stands between the two.
std::string held(std::string_view what, const HolderFacts& holder) {
  const std::string detach = holder.to_detach ? "losetup -d " + *holder.to_detach : "";
  const std::string and_detach = detach.empty() ? "" : " && " + detach;
  std::string who = holder.device;
  std::string fix;
  if (holder.place && holder.place->pid == 0) {
    who += ", mounted on " + quoted(holder.place->path);
    fix = "unmount it first with: umount " + shell_word(holder.place->path) + and_detach;
  } else if (holder.place) {
    const std::string pid = std::to_string(holder.place->pid);
    who += ", mounted on " + quoted(holder.place->path) + " in the mount namespace of process " +
           pid + (holder.process_name.empty() ? "" : " (" + holder.process_name + ")");
    fix = "unmount it there first with: nsenter -t " + pid + " -m umount " +
          shell_word(holder.place->path) + and_detach;
  } else if (holder.in_use) {
    who += ", in use (mounted in another mount namespace, or opened by a program)";
  } else if (holder.use_untold) {
    who += " (whether it is mounted cannot be told: " + no_node_or_open(*holder.use_untold) + ")";
  } else {
    who += ", not mounted";
    fix = detach.empty() ? "" : "free it with: " + detach;
  }
  return std::string(what) + who + "; a second device on it would corrupt the file system" +
         (fix.empty() ? "" : ": " + fix);
}

std::string hint(const HoldersUnknown& cause) {
  return "cannot tell whether another device holds the partition, so it is not mounted: " +
         cause.error.describe();
}

std::string hint(const HoldersUntold& cause) {
  const Untold& device = cause.device;
  const std::string unsure = ", so kelvane cannot tell whether it holds the partition";
  switch (device.why) {
    case Untold::Why::unanswered: {
      std::string text = device.device + " did not answer within " +
                         std::to_string(cause.waited.count() / 1000) +
                         " s: the storage of the file it is bound to does not respond (a stopped "
                         "FUSE daemon, an unreachable network share?)" +
                         unsure;
      if (cause.place) {
        return text + "; it is mounted on " + quoted(cause.place->path) +
               ": make that storage answer again";
      }
      return text + ": free it with: losetup -d " + shell_word(device.device);
    }
    case Untold::Why::unopenable:
      if (device.error == ENODEV) {
        return "the node " + device.device +
               " is not the loop device of that name (a /dev made by hand?)" + unsure;
      }
      if (device.error == EPERM) {
        return "cannot open " + device.device + " to ask which file it is bound to (" +
               os_message(device.error) + ": the device cgroup of a container?)" + unsure +
               ": run the container with --privileged";
      }
      return "cannot open " + device.device + " to ask which file it is bound to (" +
             os_message(device.error) + ")" + unsure;
    case Untold::Why::no_node:
      return "cannot ask " + device.device + " which file it is bound to" + unsure + ": " +
             no_node(device);
    case Untold::Why::unaskable: {
      std::string text = "the kernel cannot say which file " + device.device + " is bound to (" +
                         os_message(device.error) + ": is the file's storage gone?)" + unsure;
      if (cause.place) {
        return text + "; it is mounted on " + quoted(cause.place->path);
      }
      return text + ": free it with: losetup -d " + shell_word(device.device);
    }
    case Untold::Why::unplaced:
      return "/sys does not say where " + device.device + " lies in its loop device" + unsure;
    case Untold::Why::too_deep:
      break;
  }
  return device.device + " is stacked on more block devices than kelvane follows" + unsure;
}

std::string hint(const AlreadyAttached& cause) {
  return held("the partition is already attached to ", cause.holder);
}

std::string hint(const RecheckFailed& cause) {
  return "cannot tell whether another device holds the partition: " + cause.error.describe();
}

std::string hint(const BoundAtTheSameTime& cause) {
  return held(
      "kelvane undid its own device: another program bound one over the partition at the same "
      "time, ",
      cause.holder);
}

std::string hint(const NoDeviceNode& cause) {
  return "the kernel offered " + cause.path +
         ", but that device node does not exist (a container without loop device nodes?)";
}

std::string hint(const NoNodeMade& cause) {
  if (cause.error == EEXIST) {
    return "the kernel offered " + cause.path + ", but " +
           no_node(Untold{cause.path, 0, Untold::Why::no_node, cause.error, cause.detail});
  }
  return "the kernel offered " + cause.path +
         ", which has no node in this /dev, and this process may not make one (" +
         os_message(cause.error) + "): run the container with --privileged";
}

std::string hint(const DeviceDenied& cause) {
  return "the kernel offered " + cause.path + ", but opening it is refused (" +
         os_message(cause.error) + ": the device rules of a container?): run it with --privileged";
}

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
  if (cause.user_namespace) {
    return text +
           ": in a user namespace (rootless podman, --userns, unshare -U) a file system on a "
           "block device can be mounted only from outside it: " +
           kOutsideUserNamespace;
  }
  if (!cause.may_administer) {
    return text +
           ": it lacks the capability CAP_SYS_ADMIN, which mounting needs (a container started "
           "without it?): run it as root with every capability; " +
           kPrivileged;
  }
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

std::string hint(const DriverRefused& cause) {
  return "the kernel's " + cause.driver + " driver refused the partition at byte " +
         std::to_string(cause.first_byte) + ", which holds a file system of type " + cause.type +
         ": " + cause.error.describe();
}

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
  return "no file system type of this kernel (" + tried + ") mounts the partition at byte " +
         std::to_string(cause.first_byte) + what +
         "; the last refused with: " + cause.error.describe();
}

std::string hint(const AutoclearFrees& cause) {
  return "autoclear frees " + cause.device + " as soon as kelvane closes it";
}

}  // namespace

std::string lock_wait_line(const std::string& holder, std::chrono::seconds give_up_after) {
  return "kelvane: waiting for " + holder +
         ", which holds the lock on /dev/loop-control (kelvane gives up after " +
         std::to_string(give_up_after.count()) + " s)";
}

std::string describe(const MountCause& cause) {
  return std::visit([](const auto& alternative) { return hint(alternative); }, cause);
}

std::vector<std::string> mount_hints(const MountFailure& failure) {
  std::vector<std::string> hints;
  hints.reserve(failure.causes.size());
  for (const MountCause& cause : failure.causes) {
    hints.push_back(describe(cause));
  }
  return hints;
}

}  // namespace kelvane
