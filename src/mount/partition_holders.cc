#include "mount/partition_holders.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "base/checked.h"
#include "base/decimal.h"
#include "base/device_number.h"
#include "base/file_io.h"
#include "base/folder.h"
#include "base/lines.h"
#include "base/unique_fd.h"
#include "loop/device_nodes.h"
#include "proc/file_locks.h"

namespace kelvane {

namespace {

// Loop devices on loop devices on ...: deeper than this is refused rather than followed.
constexpr int kDeepestStack = 8;

bool contains(const std::vector<std::uint64_t>& numbers, std::uint64_t number) {
  return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

// `range`, a stretch of a device that lies `first` bytes into what is below it and is `size`
// bytes long there (or reaches to its end), as a stretch of that lower level.
BottomRange one_level_down(BottomRange range, std::uint64_t first,
                           std::optional<std::uint64_t> size) {
  if (size) {
    range.end = range.end ? std::min(*range.end, *size) : *size;
  }
  range.first = saturated_sum(range.first, first);
  if (range.end) {
    *range.end = saturated_sum(*range.end, first);
  }
  return range;
}

// Why a device the scan could not ask is untold.
UntoldWhy untold_why(NoAnswer::Why why) {
  switch (why) {
    case NoAnswer::Why::unopenable:
      return UntoldWhy::unopenable;
    case NoAnswer::Why::no_node:
      return UntoldWhy::no_node;
    case NoAnswer::Why::unanswered:
      return UntoldWhy::unanswered;
    case NoAnswer::Why::unaskable:
      break;
  }
  return UntoldWhy::unaskable;
}

Untold untold_of(const BoundLoop& loop, const NoAnswer& no_answer) {
  return {.device = loop.block_device(),
          .why = untold_why(no_answer.why),
          .error = no_answer.error,
          .wrong_node = no_answer.wrong_node};
}

// Follows the stretch `range` of the device `top` (no name: the image) down to the bottom.
std::expected<BottomRange, Untold> follow_down(const BlockDevice& top, BottomRange range,
                                               const LoopDevices& devices) {
  std::uint64_t number = top.number;
  for (int depth = 0; depth <= kDeepestStack; ++depth) {
    range.stack.push_back(number);
    if (const BoundLoop* loop = devices.loop(number)) {
      if (loop->no_answer) {
        return std::unexpected(untold_of(*loop, *loop->no_answer));
      }
      // The device's bytes: its size, and in its backing file no further than the size limit.
      range = one_level_down(std::move(range), 0, loop->size);
      const std::optional<std::uint64_t> limit =
          loop->size_limit == 0 ? std::nullopt : std::optional(loop->size_limit);
      range = one_level_down(std::move(range), loop->offset, limit);
      if (loop->device == 0) {
        range.bottom = {false, loop->file, 0};
        return range;
      }
      number = loop->device;
      continue;
    }
    if (const auto [loop, partition] = devices.loop_partition(number); partition != nullptr) {
      if (!partition->first) {
        return std::unexpected(
            Untold{.device = partition->block_device(), .why = UntoldWhy::unplaced});
      }
      range = one_level_down(std::move(range), *partition->first, partition->size);
      number = loop->number;
      continue;
    }
    const auto place = devices.places.find(number);
    if (place != devices.places.end() && place->second && !place->second->unread.empty()) {
      // /sys did not say where it lies: it may be a partition of any disk.
      return std::unexpected(Untold{.device = BlockDevice{"", number},
                                    .why = UntoldWhy::unplaced,
                                    .error = place->second->error,
                                    .path = place->second->unread});
    }
    if (place != devices.places.end() && place->second) {
      range = one_level_down(std::move(range), place->second->first, place->second->size);
      number = place->second->disk;
      continue;
    }
    // A disk; or a loop device without bytes, which holds nothing of anything.
    range.bottom = {true, {}, number};
    return range;
  }
  return std::unexpected(Untold{.device = top, .why = UntoldWhy::too_deep});
}

// A device over some of the partition's bytes.
struct Candidate {
  Holder holder;
  std::uint64_t first = 0;       // where it begins at the bottom
  std::uint64_t loop_start = 0;  // where its loop device begins there
};

// The devices over some of the partition's bytes, with the first that could not be followed
// down; those that `find_holder` leaves out are not looked at.
struct Candidates {
  std::vector<Candidate> over;
  std::optional<Untold> untold;
};

Candidates devices_over(const BottomRange& partition, const std::vector<std::uint64_t>& excluded,
                        std::uint64_t later_than, const LoopDevices& devices) {
  Candidates found;
  const auto look_at = [&](const BoundLoop& loop, const BlockDevice& device,
                           const std::expected<BottomRange, Untold>& below,
                           std::uint64_t loop_start) {
    if (!below) {
      found.untold = found.untold.value_or(below.error());
    } else if (below->overlaps(partition)) {
      found.over.push_back({{device, loop.block_device(), loop.autoclear, {}, std::nullopt},
                            below->first,
                            loop_start});
    }
  };
  for (const BoundLoop& loop : devices.loops) {
    const bool later = later_than != 0 && loop.sequence > later_than;
    if (contains(partition.stack, loop.number) || contains(excluded, loop.number) || later) {
      continue;
    }
    if (loop.no_answer) {
      found.untold = found.untold.value_or(untold_of(loop, *loop.no_answer));
      continue;
    }
    const std::expected<BottomRange, Untold> whole = follow_down(loop.block_device(), {}, devices);
    const std::uint64_t loop_start = whole ? whole->first : 0;
    // Its partitions first: where one is mounted, that is the holder to name.
    for (const LoopPartition& part : loop.partitions) {
      if (!contains(partition.stack, part.number)) {
        look_at(loop, part.block_device(), follow_down(part.block_device(), {}, devices),
                loop_start);
      }
    }
    look_at(loop, loop.block_device(), whole, loop_start);
  }
  return found;
}

// Whether an exclusive open of the device fails (EBUSY); the probe is closed again at once. A
// node missing from a container's /dev is made first.
std::expected<bool, Untold> claimed_exclusively(const BlockDevice& device) {
  for (bool made = false;; made = true) {
    const Result<UniqueFd> probe =
        open_file(device.node(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_EXCL);
    if (probe) {
      return false;
    }
    const int error = probe.error().os_code;
    if (error == EBUSY) {
      return true;
    }
    if (error != ENOENT || made) {
      return std::unexpected(
          Untold{.device = device, .why = UntoldWhy::unopenable, .error = error});
    }
    if (const std::expected<void, NoNode> node_made = ensure_block_node(device); !node_made) {
      return std::unexpected(Untold{.device = device,
                                    .why = UntoldWhy::no_node,
                                    .error = node_made.error().error,
                                    .wrong_node = node_made.error().wrong});
    }
  }
}

}  // namespace

bool BottomRange::overlaps(const BottomRange& other) const {
  if (bottom != other.bottom) {
    return false;
  }
  const bool this_before = end && *end <= other.first;
  const bool other_before = other.end && *other.end <= first;
  return !this_before && !other_before;
}

std::expected<BottomRange, Untold> bottom_of_image(const struct stat& status, std::uint64_t first,
                                                   std::uint64_t length,
                                                   const LoopDevices& devices) {
  BottomRange range;
  range.first = first;
  range.end = saturated_sum(first, length);
  if (!S_ISBLK(status.st_mode)) {
    range.bottom = {false, FileIdentity::of(status), 0};
    return range;
  }
  return follow_down(BlockDevice{{}, static_cast<std::uint64_t>(status.st_rdev)}, std::move(range),
                     devices);
}

HolderVerdict find_holder(const BottomRange& partition,
                          const std::vector<std::uint64_t>& other_starts,
                          const std::vector<std::uint64_t>& excluded, std::uint64_t later_than,
                          const LoopDevices& devices, const InUse& in_use) {
  Candidates candidates = devices_over(partition, excluded, later_than, devices);
  std::optional<Untold>& unknown = candidates.untold;
  // What uses the candidate, or why it cannot be told.
  const auto ask = [&in_use](Candidate& candidate) -> std::optional<Untold> {
    const std::expected<DeviceUse, Untold> use = in_use(candidate.holder.device);
    if (!use) {
      return use.error();
    }
    candidate.holder.use = *use;
    return std::nullopt;
  };
  for (Candidate& candidate : candidates.over) {
    if (candidate.first == partition.first) {
      candidate.holder.use_untold = ask(candidate);  // it holds the partition all the same
      return candidate.holder;
    }
  }
  for (Candidate& candidate : candidates.over) {
    // One from the other partition's first byte holds that partition: its mount claims it, and
    // whoever binds it holds it open for writing; only a virtual machine's lock on it
    // (losetup -o BOOT_START handed to a VM) tells of a use of this one's bytes through it.
    const bool other = contains(other_starts, candidate.loop_start);
    // Asked at the look before binding: the looks after it are for devices bound meanwhile.
    if (other && later_than != 0) {
      continue;
    }
    if (std::optional<Untold> untold = ask(candidate)) {
      unknown = unknown.value_or(*untold);
    } else if (candidate.holder.use.used() &&
               (!other || candidate.holder.use.kind == DeviceUse::Kind::locked)) {
      return candidate.holder;
    }
  }
  if (unknown) {
    return *unknown;
  }
  return NoHolder{};
}

std::expected<DeviceUse, Untold> device_in_use(const BlockDevice& device) {
  if (const std::expected<bool, Untold> claimed = claimed_exclusively(device); !claimed) {
    return std::unexpected(claimed.error());
  } else if (*claimed) {
    return DeviceUse{DeviceUse::Kind::exclusive, {}};
  }
  {
    // A plain descriptor for the lock: an exclusive one, held while conflicting_lock looks
    // through /proc for the lock's owner, would make another program's mount of it fail.
    const Result<UniqueFd> plain = open_file(device.node(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (!plain) {
      return std::unexpected(
          Untold{.device = device, .why = UntoldWhy::unopenable, .error = plain.error().os_code});
    }
    if (std::optional<ProcessName> holder = conflicting_lock(*plain)) {
      return DeviceUse{DeviceUse::Kind::locked, std::move(*holder)};
    }
  }
  const std::expected<std::optional<ProcessName>, UnreadableProcess> writer =
      writer_of(device.number);
  if (!writer) {
    const UnreadableProcess& unread = writer.error();
    return std::unexpected(Untold{.device = device,
                                  .why = UntoldWhy::unwatched,
                                  .error = unread.error,
                                  .path = unread.path,
                                  .process = unread.process});
  }
  if (*writer) {
    return DeviceUse{DeviceUse::Kind::writer, **writer};
  }
  return DeviceUse{};
}

std::expected<std::optional<Holder>, Untold> disk_partition_holder(std::uint64_t disk,
                                                                   std::uint64_t first,
                                                                   std::optional<std::uint64_t> end,
                                                                   const InUse& in_use) {
  const std::string folder = "/sys/dev/block/" + device_text(disk);
  const Folder entries = open_folder(folder);
  if (!entries) {
    return std::unexpected(
        Untold{.device = {{}, disk}, .why = UntoldWhy::unplaced, .error = errno, .path = folder});
  }
  while (const dirent* entry = ::readdir(entries.get())) {
    const std::string name = entry->d_name;
    const std::string at = folder + "/" + name;
    if (name.starts_with('.') || !read_to_end(at + "/partition")) {
      continue;  // not a partition of it
    }
    const auto value = [&](const char* file) -> std::optional<std::uint64_t> {
      const Result<std::string> text = read_to_end(at + "/" + file);
      return text ? parse_decimal<std::uint64_t>(first_line(*text)) : std::nullopt;
    };
    const Result<std::string> dev = read_to_end(at + "/dev");
    const std::optional<std::uint64_t> number =
        dev ? parse_device_text(first_line(*dev)) : std::nullopt;
    const std::optional<std::uint64_t> start = value("start");
    const std::optional<std::uint64_t> size = value("size");
    const BlockDevice partition{name, number.value_or(0)};
    if (!number || !start || !size) {
      return std::unexpected(Untold{.device = partition, .why = UntoldWhy::unplaced});
    }
    const std::uint64_t from = saturated_product(*start, kSysSectorSize);
    const std::uint64_t to = saturated_sum(from, saturated_product(*size, kSysSectorSize));
    if (to <= first || (end && from >= *end)) {
      continue;
    }
    const std::expected<DeviceUse, Untold> use = in_use(partition);
    if (!use) {
      return std::unexpected(use.error());
    }
    if (use->kind == DeviceUse::Kind::locked || use->kind == DeviceUse::Kind::writer) {
      Holder holder;
      holder.device = partition;
      holder.autoclear = true;  // a partition of the image itself: nothing for a hint to unbind
      holder.use = *use;
      return holder;
    }
  }
  return std::nullopt;
}

HolderFacts facts_about(Holder holder) {
  HolderFacts facts;
  facts.place = find_mount(holder.device.number);
  if (facts.place && facts.place->pid != 0) {
    facts.process_name = process_name(facts.place->pid);
  }
  // A device without autoclear stays bound after its unmount.
  if (!holder.autoclear) {
    facts.to_detach = holder.loop;
  }
  facts.holder = std::move(holder);
  return facts;
}

}  // namespace kelvane
