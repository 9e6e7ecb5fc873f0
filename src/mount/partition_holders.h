// Which other block device already holds a partition's bytes, decided from a LoopScan alone:
// the same file (by device and inode, whatever its name), an overlapping stretch, through any
// stack of loop devices and partitions.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/file_identity.h"
#include "loop/block_device.h"
#include "loop/device_nodes.h"
#include "loop/loop_scan.h"
#include "proc/mount_table.h"
#include "proc/processes.h"

namespace kelvane {

// What lies at the bottom of a stack of block devices: a regular file, or a whole disk that is
// neither a loop device nor a partition.
struct Bottom {
  bool disk = false;
  FileIdentity file;              // when not a disk
  std::uint64_t disk_number = 0;  // its st_rdev, when a disk

  friend bool operator==(const Bottom&, const Bottom&) = default;
};

// A stretch of the bytes of a bottom: [first, end), or to its end.
struct BottomRange {
  Bottom bottom;
  std::uint64_t first = 0;
  std::optional<std::uint64_t> end;
  std::vector<std::uint64_t> stack;  // the devices it was followed down through, the top first

  [[nodiscard]] bool overlaps(const BottomRange& other) const;
};

// Why a device's bytes cannot be followed down: what asking it which file it is bound to told
// instead (the first four, as the scan's NoAnswer), or what following it down found.
enum class UntoldWhy {
  unopenable,  // its node could not be opened: `error`
  no_node,     // its node is missing and could not be made: `error`, and what the node is
  unaskable,   // the kernel could not say what it is bound to: `error`
  unanswered,  // asking it waited on the backing file's storage for too long
  unplaced,    // a partition: /sys does not say where it lies in its loop device
  too_deep,    // stacked deeper than kelvane follows
  unwatched,   // whether a process writes to it: an entry of /proc gave `error`
};

// A device whose bytes cannot be followed down, and why: the partition is not mounted blind.
struct Untold {
  BlockDevice device{};  // no name: the image itself (too_deep)
  UntoldWhy why = UntoldWhy::unaskable;
  int error = 0;
  std::optional<WrongNode> wrong_node{};  // no_node with EEXIST: what the node of that name is
  std::string path{};     // unwatched: the entry of /proc that gave `error`; unplaced: the file of
                          // /sys that could not be read (`error` 0: it holds no number)
  ProcessName process{};  // unwatched: the process; pid 0 for /proc itself
};

// The stretch of the image at `first` for `length` bytes at the bottom. The image is a regular
// file (`status`), or a block device followed down through `devices` (learn_place first).
[[nodiscard]] std::expected<BottomRange, Untold> bottom_of_image(const struct stat& status,
                                                                 std::uint64_t first,
                                                                 std::uint64_t length,
                                                                 const LoopDevices& devices);

// What uses a device, as far as a second writer matters.
struct DeviceUse {
  enum class Kind {
    unused,     // nobody has it open, or only for reading (udev's probe, a scan's asking child)
    exclusive,  // mounted, opened exclusively (a device mapper, md, a mount), under another device
    locked,     // a lock on its node: `process` (a virtual machine), pid 0 when /proc does not tell
    writer,     // open for writing by `process`
  };
  Kind kind = Kind::unused;
  ProcessName process;

  [[nodiscard]] bool used() const { return kind != Kind::unused; }
};

// What uses a device, or what keeps it from being told (its node missing).
using InUse = std::function<std::expected<DeviceUse, Untold>(const BlockDevice& device)>;

// A block device over some of the partition's bytes, as a hint names it.
struct Holder {
  BlockDevice device;                // loop3, loop3p2
  BlockDevice loop;                  // the loop device it is, or is a partition of: loop3
  bool autoclear = false;            // of that loop device
  DeviceUse use;                     // what uses it
  std::optional<Untold> use_untold;  // why whether it is in use cannot be told
};

// A holder with what a hint says of it besides: where it is mounted, and what stays to undo.
struct HolderFacts {
  Holder holder;
  std::optional<MountPlace> place;
  std::string process_name;  // of place->pid when in another mount namespace; may be empty
  // The loop device to unbind by hand once unmounted: one without autoclear.
  std::optional<BlockDevice> to_detach;
};

// `holder`, with where it is mounted as this process's mountinfo tells, and the name of the
// process in whose mount namespace it is, when another.
[[nodiscard]] HolderFacts facts_about(Holder holder);

struct NoHolder {};

using HolderVerdict = std::variant<NoHolder, Holder, Untold>;

// What the look decides for the partition at `partition`:
// - a loop device (or a partition of one) from the partition's first byte holds it, in use or
//   not: two devices on one file system are two caches that overwrite each other's writes;
// - one over any of its bytes holds it while anything uses it (`in_use`, asked only of these), but
//   for one that starts where one of `other_starts` does (the image's other partitions, at the
//   bottom): that one holds the other partition's file system and only reaches over this one,
//   so its mount (an exclusive claim) and its writer (the run that bound it) do not count,
//   while a lock on it (a virtual machine's) does, asked only when `later_than` is 0;
// - a device that cannot be followed down leaves it untold: never mounted blind.
// Devices in `partition.stack` and `excluded` (this run's own) do not count, with their
// partitions; nor, when `later_than` is not 0, do loop devices bound after the one whose disk
// sequence number it is (they came second: theirs is the second writer).
[[nodiscard]] HolderVerdict find_holder(const BottomRange& partition,
                                        const std::vector<std::uint64_t>& other_starts,
                                        const std::vector<std::uint64_t>& excluded,
                                        std::uint64_t later_than, const LoopDevices& devices,
                                        const InUse& in_use);

// The block device `disk`'s own partitions (a card's /dev/sdb2, a loop device's loop3p2 that
// partx added) that overlap its bytes [first, end), as /sys/dev/block places them: a lock or a
// writer on one (a virtual machine given /dev/sdb2, a dd on it) uses the card's bytes under it.
// The first such holder, nothing, or why it cannot be told (a partition /sys does not place).
[[nodiscard]] std::expected<std::optional<Holder>, Untold> disk_partition_holder(
    std::uint64_t disk, std::uint64_t first, std::optional<std::uint64_t> end, const InUse& in_use);

// What uses the block device `device`, at its node, asked in this order:
// - an exclusive open fails (EBUSY) while it or one of its partitions is mounted or opened
//   exclusively by anyone (a device mapper, md, a mount); the probe is closed again at once;
// - a lock on its node that a writer would conflict with (QEMU's on the device it runs);
// - a process that has it open for writing (a dd, a partitioning tool, a virtual machine that
//   takes no lock), found by looking through /proc, which is done only here.
// A node missing from a container's /dev is made first; when that cannot be done, the node
// cannot be opened, or a process cannot be looked at, it cannot be told.
[[nodiscard]] std::expected<DeviceUse, Untold> device_in_use(const BlockDevice& device);

}  // namespace kelvane
