// The words of every cause of a failed mount, built by hand: one row per cause and per branch
// of its wording (the error number, a user namespace, where a device is mounted, whether a
// process is known...), each compared with the exact text. Needs no root and no device.
#include "main/mount_hints.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// `cause` goes into describe and `text` must come out of it; `name` is only the label printed when
// they differ.
struct HintCase {
  const char* name;
  // A row writes one concrete cause, which converts to this variant. The kind of cause chosen
  // there decides which wording is reached, and its index() is what the coverage test counts.
  MountCause cause;
  // An owning string, because many rows join their text at run time from the shared fragments
  // below.
  std::string text;
};

// Ends the description of a device that already holds the partition. It comes after the mount
// state and before the remedy, if there is one: "/dev/loop3, not mounted" + this + ": free it
// with: losetup -d /dev/loop3". It begins with its own semicolon, so a row adds no punctuation
// before it.
constexpr const char* kCorrupt = "; a second device on it would corrupt the file system";
// Stands in each HoldersUntold row, after the reason why the device could not be followed and
// before the advice. The advice then starts with a colon when it is a command to run, or with ";
// it is mounted on" when the place of the mount is known.
constexpr const char* kUnsure = ", so kelvane cannot tell whether it holds the partition";
// The word "it" points back to a user namespace, so the text before this fragment must have named
// one. Two rows end with it: /dev/loop-control refused with EACCES inside a user namespace, and a
// mount not permitted there. An EPERM on /dev/loop-control is put down to device rules instead and
// does not use it, whether or not there is a user namespace.
constexpr const char* kOutside =
    "run kelvane outside it, as root, or the container without a user namespace, with "
    "--privileged";

// A std::string, unlike the pointers above, because rows begin with it and go on with `+` and a
// literal, which two character pointers cannot do. Rows that begin with a literal and then add a
// fragment wrap that literal in std::string for the same reason.
const std::string kAttached = "the partition is already attached to ";
// Takes the place of kAttached when the other device turned up while this run was binding its own.
// What follows has the same form in both: the device, its mount state, kCorrupt, then the command.
// For /dev/loop7 on /mnt/boot that command is `umount /mnt/boot && losetup -d /dev/loop7`.
const std::string kUndone =
    "kelvane undid its own device: another program bound one over the partition at the same "
    "time, ";

// The loop device loopN, and the partition loopNpM, numbered as the kernel numbers them.
BlockDevice loop(unsigned index) { return {"loop" + std::to_string(index), 7U << 8 | index}; }
BlockDevice loop_partition(unsigned index, unsigned partition) {
  return {"loop" + std::to_string(index) + "p" + std::to_string(partition), 259U << 8 | partition};
}

// A device whose bytes cannot be followed down, loop5 unless told otherwise.
Untold untold(UntoldWhy why, int error = 0, std::optional<WrongNode> wrong = {},
              BlockDevice device = loop(5)) {
  return Untold{.device = std::move(device), .why = why, .error = error, .wrong_node = wrong};
}

// The device the kernel offered cannot be opened through this /dev.
using Why = OfferedDeviceUnusable::Why;
OfferedDeviceUnusable unusable(BlockDevice device, Why why, Error error = {},
                               std::optional<WrongNode> wrong = {}) {
  return {.device = std::move(device), .why = why, .error = std::move(error), .wrong = wrong};
}

// Whether a program writes to the device cannot be told: `path` of /proc gave `error`.
Untold unwatched(int error, std::string path, ProcessName process, BlockDevice device = loop(5)) {
  return Untold{.device = std::move(device),
                .why = UntoldWhy::unwatched,
                .error = error,
                .path = std::move(path),
                .process = std::move(process)};
}

// The holders as the hints tell them: mounted somewhere, in use without a mount this process
// sees, not mounted, or whether it is in use untold. A holder with a device to detach is one
// without autoclear.
HolderFacts facts(BlockDevice device, DeviceUse use, std::optional<Untold> untold,
                  std::optional<MountPlace> place, std::string process_name,
                  std::optional<BlockDevice> to_detach) {
  const bool autoclear = !to_detach;
  BlockDevice its_loop = to_detach.value_or(device);
  return HolderFacts{
      Holder{std::move(device), std::move(its_loop), autoclear, std::move(use), std::move(untold)},
      std::move(place), std::move(process_name), std::move(to_detach)};
}
HolderFacts mounted(BlockDevice device, MountPlace place, std::string process_name = {},
                    std::optional<BlockDevice> to_detach = {}) {
  return facts(std::move(device), {}, std::nullopt, std::move(place), std::move(process_name),
               std::move(to_detach));
}
HolderFacts unmounted(BlockDevice device, bool in_use, std::optional<BlockDevice> to_detach) {
  const DeviceUse use{in_use ? DeviceUse::Kind::exclusive : DeviceUse::Kind::unused, {}};
  return facts(std::move(device), use, std::nullopt, std::nullopt, "", std::move(to_detach));
}
HolderFacts used_by(BlockDevice device, DeviceUse::Kind kind, ProcessName process,
                    std::optional<BlockDevice> to_detach) {
  return facts(std::move(device), DeviceUse{kind, std::move(process)}, std::nullopt, std::nullopt,
               "", std::move(to_detach));
}
HolderFacts use_untold(BlockDevice device, Untold why) {
  return facts(std::move(device), {}, std::move(why), std::nullopt, "", std::nullopt);
}

// No type mounted the partition at `first_byte`, which holds `contents` of `type`; the last
// refused with `error`.
NoTypeAccepted no_type_accepted(std::uint64_t first_byte, std::vector<std::string> tried,
                                PartitionContents::Kind kind, std::string type, int error = EINVAL,
                                std::uint64_t size_limit = 0) {
  NoTypeAccepted cause;
  cause.first_byte = first_byte;
  cause.tried = std::move(tried);
  cause.contents.kind = kind;
  cause.contents.type = std::move(type);
  cause.error = Error::os(error);
  cause.size_limit = size_limit;
  return cause;
}

// An entry of /proc that gave `error`, of the process `pid` named `name`.
UnreadableProcess unreadable(int pid, std::string name, std::string path, int error) {
  UnreadableProcess entry;
  entry.process.pid = pid;
  entry.process.name = std::move(name);
  entry.path = std::move(path);
  entry.error = error;
  return entry;
}

// One row per cause and per branch of its words.
std::vector<HintCase> hint_cases() {
  return {
      // The directory to mount on.
      {"target missing", TargetMissing{"/mnt/boot"}, "the directory '/mnt/boot' does not exist"},
      {"target not a directory", TargetNotADirectory{"/mnt/file"},
       "'/mnt/file' is not a directory"},
      {"target unreadable", TargetUnreadable{"/mnt/secret", EACCES},
       "cannot look at the directory '/mnt/secret': Permission denied"},
      {"target through a link", TargetThroughLink{"/mnt/root/boot"},
       "'/mnt/root/boot' leads through a symbolic link inside the file system mounted just "
       "before; kelvane follows no link inside an image: give the directory the link points to"},
      {"target removed", TargetRemoved{"/mnt/boot"},
       "the directory '/mnt/boot' was removed while kelvane ran: nothing was mounted"},

      // /dev/loop-control.
      {"no loop control", NoLoopControl{},
       "this system has no loop devices (/dev/loop-control does not exist): load the kernel's "
       "loop module; in a container, run it with --privileged"},
      {"loop control refused by device rules", LoopControlUnopenable{EPERM, false},
       "cannot open /dev/loop-control: Operation not permitted (the device rules of a "
       "container?): in a container, run it with --privileged"},
      {"loop control refused by device rules, in a user namespace",
       LoopControlUnopenable{EPERM, true},
       "cannot open /dev/loop-control: Operation not permitted (the device rules of a "
       "container?): in a container, run it with --privileged"},
      {"loop control denied in a user namespace", LoopControlUnopenable{EACCES, true},
       std::string("cannot open /dev/loop-control: Permission denied: in a user namespace "
                   "(rootless podman, --userns, unshare -U) the loop devices belong to the host's "
                   "root: ") +
           kOutside},
      {"loop control denied outside a user namespace", LoopControlUnopenable{EACCES, false},
       "cannot open /dev/loop-control: Permission denied"},
      {"loop control without its driver", LoopControlUnopenable{ENXIO, true},
       "cannot open /dev/loop-control: No such device or address"},
      {"lock timed out, holder known", LockTimedOut{ProcessName{123, "kelvane"}, 30s},
       "gave up after 30 s waiting for process 123 (kelvane), which holds the lock on "
       "/dev/loop-control; nothing was bound"},
      {"lock timed out, holder untold", LockTimedOut{std::nullopt, 30s},
       "gave up after 30 s waiting for another process, which holds the lock on "
       "/dev/loop-control; nothing was bound"},
      {"lock failed", LockFailed{Error::os(ENOLCK)},
       "cannot lock /dev/loop-control: No locks available (os error 37)"},
      {"lock shared by this very process", LockSharedByItself{},
       "kelvane holds a shared lock on /dev/loop-control through a descriptor it inherited (flock "
       "-s passes its own on), and needs the lock exclusively: it would wait for itself, so "
       "nothing was bound: start it under an exclusive lock (flock without -s) or none"},

      // The image file.
      {"no /proc to reopen", NoProcToReopen{},
       "cannot reopen the inspected image for writing: /proc is not mounted (kelvane reopens it "
       "through /proc/self/fd)"},
      {"image on a read-only file system", ImageNotWritable{"pi.img", EROFS},
       "the image 'pi.img' is on a read-only file system or medium, and a mount writes to it: "
       "copy it somewhere writable"},
      {"image not writable, EACCES", ImageNotWritable{"pi.img", EACCES},
       "the image 'pi.img' cannot be opened for writing (Permission denied; an immutable file "
       "refuses it too), and a mount writes to it: copy it somewhere writable"},
      {"image not writable, EPERM", ImageNotWritable{"pi.img", EPERM},
       "the image 'pi.img' cannot be opened for writing (Operation not permitted; an immutable "
       "file refuses it too), and a mount writes to it: copy it somewhere writable"},
      {"image a device in use", ImageNotWritable{"/dev/sdb", EBUSY},
       "the device '/dev/sdb' is in use by the system (it or a partition of it is mounted): "
       "unmount it first"},
      {"image removed", ImageNotWritable{"pi.img", ENOENT},
       "the image 'pi.img' was removed after it was inspected"},
      {"image not writable, another error", ImageNotWritable{"pi.img", ETXTBSY},
       "the image 'pi.img' cannot be opened for writing: Text file busy"},
      {"image replaced", ImageReplaced{"pi.img"},
       "the image 'pi.img' was replaced after it was inspected: the file there now was neither "
       "bound nor mounted"},
      {"partition past the image's end",
       Misplaced{{PlacementFault::starts_past_end, 20971520, 54525952, 0, 0, 1048576}},
       "the partition starts at byte 20971520, but the image has only 1048576 bytes: it is cut "
       "short (an interrupted download or copy?)"},
      {"partition of no length", Misplaced{{PlacementFault::empty, 1048576, 1048577}},
       "the partition at byte 1048576 has a length of 0 in the partition table: it holds no bytes "
       "to mount, and a device over it would reach to the image's end"},
      {"partition reaching past the image's end",
       Misplaced{{PlacementFault::ends_past_end, 20971520, 54525952, 0, 0, 30000000}},
       "the image ends at byte 30000000, before the partition's end at byte 54525952: it is cut "
       "short (an interrupted download or copy?)"},
      {"FAT over the root partition",
       FilesystemTooLarge{4194304, "vfat",
                          ExtentProblem{ClaimedExtent{196608, 512, 100663296, 32}, 67108864,
                                        104857600, true, 33554432, 0},
                          "root"},
       "the vfat file system in the partition at byte 4194304 claims 100663296 bytes (196608 "
       "sectors of 512 bytes), more than the partition's 67108864: mounted, it would write over "
       "the root partition"},
      {"over the other partition, unnamed, and past the image's end",
       FilesystemTooLarge{4194304, "vfat",
                          ExtentProblem{ClaimedExtent{196608, 512, 100663296, 32}, 67108864,
                                        104857600, true, 1048576, 31457280},
                          ""},
       "the vfat file system in the partition at byte 4194304 claims 100663296 bytes (196608 "
       "sectors of 512 bytes), more than the partition's 67108864: mounted, it would write over "
       "the other partition, and its last 31457280 bytes lie past the image's end"},
      {"ext4 over the bytes after it",
       FilesystemTooLarge{71303168, "ext4",
                          ExtentProblem{ClaimedExtent{81920, 1024, 83886080, 0}, 67108864,
                                        155189248, false, 16777216, 0},
                          "boot"},
       "the ext4 file system in the partition at byte 71303168 claims 83886080 bytes (81920 "
       "blocks of 1024 bytes), more than the partition's 67108864: mounted, it would write over "
       "the 16777216 bytes after the partition"},
      {"ext4 over the bytes after it and past the image's end",
       FilesystemTooLarge{71303168, "ext4",
                          ExtentProblem{ClaimedExtent{81920, 1024, 83886080, 0}, 67108864,
                                        155189248, false, 4096, 16773120},
                          "boot"},
       "the ext4 file system in the partition at byte 71303168 claims 83886080 bytes (81920 "
       "blocks of 1024 bytes), more than the partition's 67108864: mounted, it would write over "
       "the 4096 bytes after the partition, and its last 16773120 bytes lie past the image's end"},
      {"ext4 past the image's end",
       FilesystemTooLarge{71303168, "ext4",
                          ExtentProblem{ClaimedExtent{81920, 1024, 83886080, 0}, 67108864,
                                        155189248, false, 0, 16777216},
                          "boot"},
       "the ext4 file system in the partition at byte 71303168 claims 83886080 bytes (81920 "
       "blocks of 1024 bytes), more than the partition's 67108864: its last 16777216 bytes lie "
       "past the image's end"},
      {"a size only the prober read",
       FilesystemTooLarge{
           71303168, "btrfs",
           ExtentProblem{ClaimedExtent{0, 0, 83886080, 0}, 67108864, 155189248, false, 16777216, 0},
           "boot"},
       "the btrfs file system in the partition at byte 71303168 claims 83886080 bytes, more than "
       "the partition's 67108864: mounted, it would write over the 16777216 bytes after the "
       "partition"},
      {"a FAT made again",
       ShrinkFilesystem{"pi.img", "vfat", 4194304,
                        ExtentProblem{ClaimedExtent{196608, 512, 100663296, 32}, 67108864,
                                      104857600, true, 33554432, 0}},
       "make the FAT again over its partition, its files copied off first and back after, with: "
       "mkdir fat-files && mcopy -s -i pi.img@@4194304 '::*' fat-files/ && mkfs.vfat -F 32 "
       "--offset 8192 pi.img 65536 && mcopy -s -i pi.img@@4194304 fat-files/* ::/"},
      {"a FAT16 in an image whose path needs quotes",
       ShrinkFilesystem{"my pi.img", "vfat", 1048576,
                        ExtentProblem{ClaimedExtent{20000, 512, 10240000, 16}, 8388608, 11288576,
                                      false, 1851392, 0}},
       "make the FAT again over its partition, its files copied off first and back after, with: "
       "mkdir fat-files && mcopy -s -i 'my pi.img@@1048576' '::*' fat-files/ && mkfs.vfat --offset "
       "2048 'my pi.img' 8192 && mcopy -s -i 'my pi.img@@1048576' fat-files/* ::/"},
      {"ext shrunk",
       ShrinkFilesystem{"pi.img", "ext4", 71303168,
                        ExtentProblem{ClaimedExtent{81920, 1024, 83886080, 0}, 67108864, 155189248,
                                      false, 16777216, 0}},
       "shrink the file system to its partition with: dev=$(losetup --find --show --offset "
       "71303168 pi.img) && { e2fsck -fp \"$dev\" && resize2fs \"$dev\" 131072s; losetup -d "
       "\"$dev\"; }"},
      {"ext past the image's end: the image grown first",
       ShrinkFilesystem{"pi.img", "ext4", 71303168,
                        ExtentProblem{ClaimedExtent{81920, 1024, 83886080, 0}, 67108864, 155189248,
                                      false, 0, 16777216}},
       "grow the image to hold the whole file system, then shrink that to its partition with: "
       "truncate -s 155189248 pi.img && dev=$(losetup --find --show --offset 71303168 pi.img) && "
       "{ e2fsck -fp \"$dev\" && resize2fs \"$dev\" 131072s; losetup -d \"$dev\"; }"},
      {"another type: no command",
       ShrinkFilesystem{"pi.img", "btrfs", 71303168,
                        ExtentProblem{ClaimedExtent{0, 0, 83886080, 0}, 67108864, 155189248, false,
                                      16777216, 0}},
       "shrink the file system to the partition's 67108864 bytes with the tools of btrfs, or make "
       "the partition as large as it"},
      {"image locked, process untold", ImageLocked{"pi.img", ProcessName{0, ""}},
       "another process holds a lock on the image 'pi.img' (a virtual machine that runs it?), and "
       "a mount would write under it: stop it first"},
      {"image locked by a named process",
       ImageLocked{"pi.img", ProcessName{777, "qemu-system-aar"}},
       "process 777 (qemu-system-aar) holds a lock on the image 'pi.img' (a virtual machine that "
       "runs it?), and a mount would write under it: stop it first with: kill 777"},
      {"image locked by a process without a name", ImageLocked{"pi.img", ProcessName{777, ""}},
       "process 777 holds a lock on the image 'pi.img' (a virtual machine that runs it?), and a "
       "mount would write under it: stop it first with: kill 777"},
      {"image written by a process", ImageWritten{"pi.img", ProcessName{4242, "debugfs"}},
       "process 4242 (debugfs) has the image 'pi.img' open for writing (a repair tool on it, a "
       "download or copy still running, a program that maps it), and a mount beside it would be "
       "a second writer of the file system, which corrupts it: let it finish, or stop it with: "
       "kill 4242"},
      {"image written by a process out of view", ImageWriterUnseen{"pi.img"},
       "the kernel says the image 'pi.img' is open for writing, and no process in view has it "
       "open so (one in another pid namespace, a container's?), and a mount beside it would be "
       "a second writer of the file system, which corrupts it: stop that writer first"},
      {"image opened for writing during the binding", ImageOpenedMeanwhile{"pi.img"},
       "a process opened the image 'pi.img' for writing while kelvane bound it, so the binding "
       "was undone and nothing is mounted: run kelvane again once that writer is done"},
      {"image's writers untold",
       WritersUntold{"pi.img", unreadable(31, "sshd", "/proc/31/maps", EIO)},
       "whether process 31 (sshd) writes to the image 'pi.img' is not known: looking at "
       "/proc/31/maps failed (Input/output error), so nothing was bound"},

      // The other block devices over the partition.
      {"holders unknown: the list unreadable", HoldersUnknown{ListRefused{EACCES, {}, {}}},
       "cannot tell whether another device holds the partition, so it is not mounted: reading "
       "/proc/partitions: Permission denied (os error 13)"},
      {"holders unknown: the list lacks a device", HoldersUnknown{ListRefused{0, "loop3", {}}},
       "cannot tell whether another device holds the partition, so it is not mounted: invalid "
       "data: /proc/partitions lacks loop3, which /sys/block shows with bytes: the list of "
       "devices cannot be trusted"},
      {"holders unknown: /sys/block unlisted",
       HoldersUnknown{ListRefused{ENOTDIR, {}, "/sys/block"}},
       "cannot tell whether another device holds the partition, so it is not mounted: cannot "
       "read /sys/block (Not a directory), against which /proc/partitions, not the kernel's own, "
       "is checked: the list of devices cannot be trusted"},
      {"holders unknown: a size of /sys/block holds no number",
       HoldersUnknown{ListRefused{0, {}, "/sys/block/loop3/size"}},
       "cannot tell whether another device holds the partition, so it is not mounted: "
       "/sys/block/loop3/size holds no number, against which /proc/partitions, not the kernel's "
       "own, is checked: the list of devices cannot be trusted"},
      {"untold: no answer, mounted",
       HoldersUntold{untold(UntoldWhy::unanswered), MountPlace{"/mnt/slow", 0}, 5000ms},
       std::string("/dev/loop5 did not answer within 5 s: the storage of the file it is bound to "
                   "does not respond (a stopped FUSE daemon, an unreachable network share?)") +
           kUnsure + "; it is mounted on '/mnt/slow': make that storage answer again"},
      {"untold: no answer, not mounted",
       HoldersUntold{untold(UntoldWhy::unanswered), std::nullopt, 2000ms},
       std::string("/dev/loop5 did not answer within 2 s: the storage of the file it is bound to "
                   "does not respond (a stopped FUSE daemon, an unreachable network share?)") +
           kUnsure + ": free it with: losetup -d /dev/loop5"},
      {"untold: a node of another device",
       HoldersUntold{untold(UntoldWhy::unopenable, ENODEV), {}, 0ms},
       std::string("the node /dev/loop5 is not the loop device of that name (a /dev made by "
                   "hand?)") +
           kUnsure},
      {"untold: open refused by device rules",
       HoldersUntold{untold(UntoldWhy::unopenable, EPERM), {}, 0ms},
       std::string("cannot open /dev/loop5 to ask which file it is bound to (Operation not "
                   "permitted: the device cgroup of a container?)") +
           kUnsure + ": run the container with --privileged"},
      {"untold: open failed", HoldersUntold{untold(UntoldWhy::unopenable, EACCES), {}, 0ms},
       std::string("cannot open /dev/loop5 to ask which file it is bound to (Permission denied)") +
           kUnsure},
      {"untold: no block device in its place",
       HoldersUntold{
           untold(UntoldWhy::no_node, EEXIST, WrongNode{WrongNode::Is::no_block_device, 0}),
           {},
           0ms},
       std::string("cannot ask /dev/loop5 which file it is bound to") + kUnsure +
           ": the node /dev/loop5 is not that device (/dev/loop5 is no block device, not 7:5): "
           "remove it with: rm /dev/loop5; kelvane then makes the right one"},
      {"untold: another block device in its place",
       HoldersUntold{
           untold(UntoldWhy::no_node, EEXIST, WrongNode{WrongNode::Is::block_device, 8U << 8 | 17}),
           {},
           0ms},
       std::string("cannot ask /dev/loop5 which file it is bound to") + kUnsure +
           ": the node /dev/loop5 is not that device (/dev/loop5 is the block device 8:17, not "
           "7:5): remove it with: rm /dev/loop5; kelvane then makes the right one"},
      {"untold: no node, none made", HoldersUntold{untold(UntoldWhy::no_node, EROFS), {}, 0ms},
       std::string("cannot ask /dev/loop5 which file it is bound to") + kUnsure +
           ": /dev/loop5 has no node in this /dev, and this process may not make one (Read-only "
           "file system): run the container with --privileged"},
      {"untold: the kernel cannot say, mounted",
       HoldersUntold{untold(UntoldWhy::unaskable, EIO), MountPlace{"/mnt/gone", 0}, 0ms},
       std::string("the kernel cannot say which file /dev/loop5 is bound to (Input/output error: "
                   "is the file's storage gone?)") +
           kUnsure + "; it is mounted on '/mnt/gone'"},
      {"untold: the kernel cannot say, not mounted",
       HoldersUntold{untold(UntoldWhy::unaskable, EIO), {}, 0ms},
       std::string("the kernel cannot say which file /dev/loop5 is bound to (Input/output error: "
                   "is the file's storage gone?)") +
           kUnsure + ": free it with: losetup -d /dev/loop5"},
      {"untold: not placed", HoldersUntold{untold(UntoldWhy::unplaced), {}, 0ms},
       std::string("/sys does not say where /dev/loop5 lies in its loop device") + kUnsure},
      {"untold: a disk's partition not placed",
       HoldersUntold{Untold{BlockDevice{"", 8U << 8 | 18},
                            UntoldWhy::unplaced,
                            EIO,
                            {},
                            "/sys/dev/block/8:18/start",
                            {}},
                     {},
                     0ms},
       std::string("cannot read /sys/dev/block/8:18/start (Input/output error), which says where "
                   "the block device 8:18 lies on its disk") +
           kUnsure},
      {"untold: a disk's partition placed by no number",
       HoldersUntold{Untold{BlockDevice{"", 8U << 8 | 18},
                            UntoldWhy::unplaced,
                            0,
                            {},
                            "/sys/dev/block/8:18/size",
                            {}},
                     {},
                     0ms},
       std::string("/sys/dev/block/8:18/size holds no number, which says where the block device "
                   "8:18 lies on its disk") +
           kUnsure},
      {"untold: stacked too deep", HoldersUntold{untold(UntoldWhy::too_deep), {}, 0ms},
       std::string("/dev/loop5 is stacked on more block devices than kelvane follows") + kUnsure},
      {"untold: the image itself stacked too deep",
       HoldersUntold{untold(UntoldWhy::too_deep, 0, {}, BlockDevice{"", 7U << 8 | 9}), {}, 0ms},
       std::string("the image is stacked on more block devices than kelvane follows") + kUnsure},
      {"untold: a process whose entry fails otherwise",
       HoldersUntold{unwatched(EIO, "/proc/88/fdinfo/4", {88, ""}), {}, 0ms},
       std::string("whether process 88 writes to /dev/loop5 is not known: looking at "
                   "/proc/88/fdinfo/4 failed (Input/output error)") +
           kUnsure},
      {"untold: /proc itself unreadable", HoldersUntold{unwatched(ENOENT, "/proc", {}), {}, 0ms},
       std::string("whether a program writes to /dev/loop5 is not known: looking at /proc failed "
                   "(No such file or directory)") +
           kUnsure},
      {"attached, mounted here, to detach",
       AlreadyAttached{mounted(loop(3), {"/mnt/boot", 0}, "", loop(3))},
       kAttached + "/dev/loop3, mounted on '/mnt/boot'" + kCorrupt +
           ": unmount it first with: umount /mnt/boot && losetup -d /dev/loop3"},
      {"attached, mounted here on a path with a space, autoclear",
       AlreadyAttached{mounted(loop_partition(3, 1), {"/mnt/my boot", 0})},
       kAttached + "/dev/loop3p1, mounted on '/mnt/my boot'" + kCorrupt +
           ": unmount it first with: umount '/mnt/my boot'"},
      {"attached, mounted in another namespace by a named process",
       AlreadyAttached{mounted(loop(3), {"/srv/boot", 4242}, "sshd", loop(3))},
       kAttached +
           "/dev/loop3, mounted on '/srv/boot' in the mount namespace of process 4242 (sshd)" +
           kCorrupt +
           ": unmount it there first with: nsenter -t 4242 -m umount /srv/boot && losetup -d "
           "/dev/loop3"},
      {"attached, mounted in another namespace, process unnamed, autoclear",
       AlreadyAttached{mounted(loop(3), {"/srv/boot", 4242})},
       kAttached + "/dev/loop3, mounted on '/srv/boot' in the mount namespace of process 4242" +
           kCorrupt + ": unmount it there first with: nsenter -t 4242 -m umount /srv/boot"},
      {"attached, in use: nothing to detach offered",
       AlreadyAttached{unmounted(loop(3), true, loop(3))},
       kAttached +
           "/dev/loop3, in use (mounted in another mount namespace, or opened by a program)" +
           kCorrupt},
      {"attached, use untold: a wrong node",
       AlreadyAttached{use_untold(
           loop(3),
           untold(UntoldWhy::no_node, EEXIST, WrongNode{WrongNode::Is::loop_device, 4}, loop(3)))},
       kAttached +
           "/dev/loop3 (whether it is mounted cannot be told: the node /dev/loop3 is not that "
           "device (/dev/loop3 is loop4, not 7:3): remove it with: rm /dev/loop3; kelvane then "
           "makes the right one)" +
           kCorrupt},
      {"attached, use untold: no node made",
       AlreadyAttached{use_untold(loop(3), untold(UntoldWhy::no_node, EPERM, {}, loop(3)))},
       kAttached +
           "/dev/loop3 (whether it is mounted cannot be told: /dev/loop3 has no node in this /dev, "
           "and this process may not make one (Operation not permitted): run the container with "
           "--privileged)" +
           kCorrupt},
      {"attached, use untold: cannot open",
       AlreadyAttached{use_untold(loop(3), untold(UntoldWhy::unopenable, EACCES, {}, loop(3)))},
       kAttached +
           "/dev/loop3 (whether it is mounted cannot be told: cannot open /dev/loop3: Permission "
           "denied)" +
           kCorrupt},
      {"attached, open for writing by a named process",
       AlreadyAttached{used_by(loop(3), DeviceUse::Kind::writer, {4242, "dd"}, loop(3))},
       kAttached + "/dev/loop3, open for writing by process 4242 (dd)" + kCorrupt +
           ": stop it first with: kill 4242"},
      {"attached, open for writing by a process without a name",
       AlreadyAttached{used_by(loop(3), DeviceUse::Kind::writer, {4242, ""}, std::nullopt)},
       kAttached + "/dev/loop3, open for writing by process 4242" + kCorrupt +
           ": stop it first with: kill 4242"},
      {"attached, its node locked by a named process",
       AlreadyAttached{
           used_by(loop(3), DeviceUse::Kind::locked, {777, "qemu-system-x86"}, loop(3))},
       kAttached +
           "/dev/loop3, in use by process 777 (qemu-system-x86), which holds a lock on it (a "
           "virtual machine that runs it?)" +
           kCorrupt + ": stop it first with: kill 777"},
      {"attached, its node locked by a process /proc does not tell",
       AlreadyAttached{used_by(loop(3), DeviceUse::Kind::locked, {}, loop(3))},
       kAttached +
           "/dev/loop3, in use by another process, which holds a lock on it (a virtual machine "
           "that runs it?)" +
           kCorrupt},
      {"attached, whether a process writes to it untold",
       AlreadyAttached{
           use_untold(loop(3), unwatched(EIO, "/proc/1/fd/3", {1, "systemd"}, loop(3)))},
       kAttached +
           "/dev/loop3 (whether process 1 (systemd) writes to it is not known: looking at "
           "/proc/1/fd/3 failed (Input/output error))" +
           kCorrupt},
      {"attached, not mounted, to detach", AlreadyAttached{unmounted(loop(3), false, loop(3))},
       kAttached + "/dev/loop3, not mounted" + kCorrupt + ": free it with: losetup -d /dev/loop3"},
      {"attached, not mounted, autoclear",
       AlreadyAttached{unmounted(loop_partition(3, 2), false, std::nullopt)},
       kAttached + "/dev/loop3p2, not mounted" + kCorrupt},
      {"recheck failed: the list unreadable", RecheckFailed{ListRefused{ENOMEM, {}, {}}},
       "cannot tell whether another device holds the partition: Cannot allocate memory (os error "
       "12)"},
      {"recheck failed: the list lacks a device", RecheckFailed{ListRefused{0, "loop9", {}}},
       "cannot tell whether another device holds the partition: invalid data: /proc/partitions "
       "lacks loop9, which /sys/block shows with bytes: the list of devices cannot be trusted"},
      {"recheck failed: a size of /sys/block unreadable",
       RecheckFailed{ListRefused{EISDIR, {}, "/sys/block/loop9/size"}},
       "cannot tell whether another device holds the partition: cannot read "
       "/sys/block/loop9/size (Is a directory), against which /proc/partitions, not the "
       "kernel's own, is checked: the list of devices cannot be trusted"},
      {"bound at the same time, mounted here",
       BoundAtTheSameTime{mounted(loop(7), {"/mnt/boot", 0}, "", loop(7))},
       kUndone + "/dev/loop7, mounted on '/mnt/boot'" + kCorrupt +
           ": unmount it first with: umount /mnt/boot && losetup -d /dev/loop7"},
      {"bound at the same time, open for writing",
       BoundAtTheSameTime{used_by(loop(7), DeviceUse::Kind::writer, {99, "sfdisk"}, loop(7))},
       kUndone + "/dev/loop7, open for writing by process 99 (sfdisk)" + kCorrupt +
           ": stop it first with: kill 99"},
      {"bound at the same time, not mounted",
       BoundAtTheSameTime{unmounted(loop(7), false, loop(7))},
       kUndone + "/dev/loop7, not mounted" + kCorrupt + ": free it with: losetup -d /dev/loop7"},
      {"bound at the same time, kelvane's own mount left",
       BoundAtTheSameTime{mounted(loop_partition(7, 2), {"/mnt/other", 0}, "", loop(7)), false},
       "another program bound a device over the partition at the same time as kelvane, "
       "/dev/loop7p2, mounted on '/mnt/other'" +
           std::string(kCorrupt) +
           ": unmount it first with: umount /mnt/other && losetup -d /dev/loop7"},

      {"own mount left: the unmount refused", OwnMountLeft{loop(7), "/mnt/root", EBUSY},
       "kelvane could not undo its own mount of /dev/loop7 on '/mnt/root' (Device or resource "
       "busy), and it must not stay: finish it with: umount /mnt/root"},
      {"own mount left: another mount over it", OwnMountLeft{loop(7), "/mnt/my root", 0},
       "kelvane could not undo its own mount of /dev/loop7 on '/mnt/my root': another mount lies "
       "over it, which is not kelvane's to undo, and kelvane's must not stay: once that one is "
       "unmounted, finish it with: umount '/mnt/my root'"},

      // Loop devices.
      {"no device node", unusable(loop(9), Why::no_node),
       "the kernel offered /dev/loop9, but that device node does not exist (a container without "
       "loop device nodes?)"},
      {"no node made: a wrong node in its place",
       unusable(loop(8), Why::node_not_made, Error::os(EEXIST),
                WrongNode{WrongNode::Is::block_device, 7U << 8 | 9}),
       "the kernel offered /dev/loop8, but the node /dev/loop8 is not that device (/dev/loop8 is "
       "the block device 7:9, not 7:8): remove it with: rm /dev/loop8; kelvane then makes the "
       "right one"},
      {"no node made: mknod refused", unusable(loop(8), Why::node_not_made, Error::os(EPERM)),
       "the kernel offered /dev/loop8, which has no node in this /dev, and this process may not "
       "make one (Operation not permitted): run the container with --privileged"},
      {"no node made: its number unknown",
       unusable(loop(8), Why::number_unknown,
                Error::invalid_data("/sys/block/loop8/dev is no device number")),
       "the kernel offered /dev/loop8, which has no node in this /dev, and the number to make one "
       "with cannot be read: invalid data: /sys/block/loop8/dev is no device number"},
      {"device denied", unusable(loop(8), Why::denied, Error::os(EPERM)),
       "the kernel offered /dev/loop8, but opening it is refused (Operation not permitted: the "
       "device rules of a container?): run it with --privileged"},
      {"no free device, not permitted", NoFreeDevice{Error::os(EPERM)},
       "the kernel gave no free loop device: Operation not permitted (os error 1): in a container, "
       "run it with --privileged"},
      {"no free device, another error", NoFreeDevice{Error::os(ENOSPC)},
       "the kernel gave no free loop device: No space left on device (os error 28)"},
      {"devices taken by others", DevicesTakenByOthers{8},
       "other processes took 8 free loop devices in a row before this run could bind one"},
      {"bind refused", BindRefused{Error::os(EINVAL)},
       "the kernel refused to bind the image: Invalid argument (os error 22)"},

      // The mount itself.
      {"mount not permitted, in a user namespace", MountNotPermitted{Error::os(EPERM), true, true},
       std::string("the kernel does not let this process mount (Operation not permitted (os error "
                   "1)): in a user namespace (rootless podman, --userns, unshare -U) a file "
                   "system on a block device can be mounted only from outside it: ") +
           kOutside},
      {"mount not permitted, without CAP_SYS_ADMIN",
       MountNotPermitted{Error::os(EPERM), false, false},
       "the kernel does not let this process mount (Operation not permitted (os error 1)): it "
       "lacks the capability CAP_SYS_ADMIN, which mounting needs (a container started without "
       "it?): run it as root with every capability; in a container, run it with --privileged"},
      {"mount not permitted, by a policy", MountNotPermitted{Error::os(EPERM), false, true},
       "the kernel does not let this process mount (Operation not permitted (os error 1)): a "
       "security policy forbids it (a container's seccomp, AppArmor or SELinux rules?): in a "
       "container, run it with --privileged"},
      {"no driver", NoDriver{4194304, "vfat"},
       "the partition at byte 4194304 holds a file system of type vfat, and this kernel has no "
       "vfat driver, neither built in nor as a module it could load: install the kernel's "
       "modules, or use a kernel built with vfat"},
      {"driver refused", DriverRefused{"ext2", 20971520, "ext4", Error::os(EINVAL)},
       "the kernel's ext2 driver refused the partition at byte 20971520, which holds a file system "
       "of type ext4: Invalid argument (os error 22)"},
      {"no block types", NoBlockTypes{},
       "the kernel's list /proc/filesystems names no file system for block devices"},
      {"no type accepted, contents unknown",
       no_type_accepted(4194304, {"vfat", "ext4", "btrfs"}, PartitionContents::Kind::unknown, ""),
       "no file system type of this kernel (vfat, ext4, btrfs) mounts the partition at byte "
       "4194304; the last refused with: Invalid argument (os error 22)"},
      {"no type accepted, a known file system",
       no_type_accepted(4194304, {"ext4"}, PartitionContents::Kind::file_system, "ext4", EUCLEAN),
       "no file system type of this kernel (ext4) mounts the partition at byte 4194304; the last "
       "refused with: Structure needs cleaning (os error 117)"},
      {"no type accepted, ambiguous",
       no_type_accepted(4194304, {"ext4"}, PartitionContents::Kind::ambiguous, ""),
       "no file system type of this kernel (ext4) mounts the partition at byte 4194304 (it "
       "carries the signatures of more than one file system); the last refused with: Invalid "
       "argument (os error 22)"},
      {"no type accepted, no file system",
       no_type_accepted(20971520, {"vfat", "ext4"}, PartitionContents::Kind::other, "swap"),
       "no file system type of this kernel (vfat, ext4) mounts the partition at byte 20971520 (it "
       "holds swap, which is no file system); the last refused with: Invalid argument (os error "
       "22)"},
      {"no type accepted on a device ending with its partition",
       no_type_accepted(1048576, {"vfat", "ext4"}, PartitionContents::Kind::unknown, "", EINVAL,
                        512),
       "no file system type of this kernel (vfat, ext4) mounts the partition at byte 1048576; the "
       "last refused with: Invalid argument (os error 22); what it holds tells no size of its "
       "own, so its device ended with the partition's 512 bytes"},
      {"the kernel's words", KernelSaid{"EXT4-fs (loop3): Cannot load crc32c driver."},
       "the kernel said: EXT4-fs (loop3): Cannot load crc32c driver."},
      {"incompatible features: no mount at all",
       ExtFeaturesUnsupported{0x20000 | 0x80000, 0, "pi.img", 71303168, 67108864, "/mnt/r"},
       "the file system has features that this kernel's ext4 driver lacks, and without them it "
       "cannot be mounted at all: casefold (Linux 5.2), 0x80000: mount it with a kernel that has "
       "them"},
      {"incompatible and read-only features: no mount at all",
       ExtFeaturesUnsupported{0x80000, 0x8000, "pi.img", 71303168, 67108864, "/mnt/r"},
       "the file system has features that this kernel's ext4 driver lacks, and without them it "
       "cannot be mounted at all: 0x80000: mount it with a kernel that has them"},
      {"read-only features: a read-only mount",
       ExtFeaturesUnsupported{0, 0x10000 | 0x80000, "my pi.img", 71303168, 67108864, "/mnt/r"},
       "the file system has features that this kernel's ext4 driver can read but not write: "
       "orphan_present (Linux 5.15), 0x80000: mount it read-only with: mount -o "
       "ro,loop,offset=71303168,sizelimit=67108864 'my pi.img' /mnt/r"},
      {"autoclear frees", AutoclearFrees{loop(3)},
       "autoclear frees /dev/loop3 as soon as kelvane closes it"},
  };
}

// The wording depends on the fields as well as on the type, and the order of the checks shows in
// the rows. A mount not permitted inside a user namespace is explained by the namespace even
// though the process has the capability; outside one, a process without it is told of
// CAP_SYS_ADMIN, and a process with it is told of a security policy. For /dev/loop-control, EPERM
// gives the same text in and out of a user namespace, EACCES gives two different ones, and ENXIO
// inside a namespace gets the bare error.
TEST(MountHints, WordEachCauseExactly) {
  // The loop keeps the returned vector alive until it ends, so `c` can be a reference into it.
  for (const HintCase& c : hint_cases()) {
    // The numbers in the rows are chosen to reach one branch each. A start at byte 20971520 lies
    // past an image of 1048576 bytes, so the start is reported; with 30000000 bytes the start fits
    // and the end at 54525952 does not, so the end is. Times are told in whole seconds: 5000ms
    // reads "5 s". EXPECT goes on after a mismatch, so one run names all the rows that differ.
    EXPECT_EQ(describe(c.cause), c.text) << c.name;
  }
}

// A cause added without its row here fails this: every alternative has at least one.
TEST(MountHints, HaveARowForEveryCause) {
  // A set, because several rows can share one cause; only whether an index occurs matters, not how
  // often.
  std::set<std::size_t> worded;
  for (const HintCase& c : hint_cases()) {
    worded.insert(c.cause.index());
  }
  // The bound comes from the variant type itself, so it grows with each alternative added.
  // Alternatives are what is counted, not branches: a new wording inside a cause that already has
  // a row passes here and needs its own row in the table.
  for (std::size_t i = 0; i < std::variant_size_v<MountCause>; ++i) {
    // The message can give only a position; count the alternatives of MountCause from 0 to find
    // the cause meant.
    EXPECT_TRUE(worded.contains(i)) << "no row for the cause at index " << i;
  }
}

TEST(MountHints, AreOneLineEachInTheFailuresOrder) {
  const MountFailure failure{
      {NoFreeDevice{Error::os(ENOSPC)}, AutoclearFrees{loop(3)}, NoBlockTypes{}}};
  EXPECT_EQ(mount_hints(failure),
            (std::vector<std::string>{
                "the kernel gave no free loop device: No space left on device (os error 28)",
                "autoclear frees /dev/loop3 as soon as kelvane closes it",
                "the kernel's list /proc/filesystems names no file system for block devices"}));
  EXPECT_EQ(mount_hints(MountFailure{}), std::vector<std::string>{});
}

TEST(MountHints, TellTheLockWaitWithItsHolderAndTime) {
  EXPECT_EQ(lock_wait_line(ProcessName{123, "kelvane"}, 30s),
            "kelvane: waiting for process 123 (kelvane), which holds the lock on "
            "/dev/loop-control (kelvane gives up after 30 s)");
  EXPECT_EQ(lock_wait_line(ProcessName{9, ""}, 5s),
            "kelvane: waiting for process 9, which holds the lock on /dev/loop-control (kelvane "
            "gives up after 5 s)");
  EXPECT_EQ(lock_wait_line(ProcessName{77, "\x1b]0;owned\a"}, 30s),
            "kelvane: waiting for process 77 (\\x1b]0;owned\\x07), which holds the lock on "
            "/dev/loop-control (kelvane gives up after 30 s)");
  EXPECT_EQ(lock_wait_line(std::nullopt, 30s),
            "kelvane: waiting for another process, which holds the lock on /dev/loop-control "
            "(kelvane gives up after 30 s)");
}

}  // namespace
}  // namespace kelvane
