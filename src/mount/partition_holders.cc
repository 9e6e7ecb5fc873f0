#include "mount/partition_holders.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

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

// a + b, or the largest number where that would wrap: a stretch that reaches past the end of
// the numbers reaches to the end of its device, never round to its start.
std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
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

Untold untold(const BoundLoop& loop) {
  Untold::Why why = Untold::Why::unaskable;
  if (loop.answer == BoundLoop::Answer::unanswered) {
    why = Untold::Why::unanswered;
  } else if (loop.answer == BoundLoop::Answer::unopenable) {
    why = Untold::Why::unopenable;
  } else if (loop.answer == BoundLoop::Answer::no_node) {
    why = Untold::Why::no_node;
  }
  return {"/dev/" + loop.name, loop.number, why, loop.error, loop.detail, {}};
}

// Follows the stretch `range` of the device `number`, whose node is `node`, down to the bottom.
std::expected<BottomRange, Untold> follow_down(std::uint64_t number, const std::string& node,
                                               BottomRange range, const LoopDevices& devices) {
  const std::uint64_t top = number;
  for (int depth = 0; depth <= kDeepestStack; ++depth) {
    range.stack.push_back(number);
    if (const BoundLoop* loop = devices.loop(number)) {
      if (loop->answer != BoundLoop::Answer::bound) {
        return std::unexpected(untold(*loop));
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
            Untold{"/dev/" + partition->name, number, Untold::Why::unplaced, 0, {}, {}});
      }
      range = one_level_down(std::move(range), *partition->first, partition->size);
      number = loop->number;
      continue;
    }
    const auto place = devices.places.find(number);
    if (place != devices.places.end() && place->second) {
      range = one_level_down(std::move(range), place->second->first, place->second->size);
      number = place->second->disk;
      continue;
    }
    // A disk; or a loop device without bytes, which holds nothing of anything.
    range.bottom = {true, {}, number};
    return range;
  }
  return std::unexpected(Untold{node, top, Untold::Why::too_deep, 0, {}, {}});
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
  const auto look_at = [&](const BoundLoop& loop, std::uint64_t number, const std::string& name,
                           const std::expected<BottomRange, Untold>& below,
                           std::uint64_t loop_start) {
    if (!below) {
      found.untold = found.untold.value_or(below.error());
    } else if (below->overlaps(partition)) {
      found.over.push_back(
          {{"/dev/" + name, number, "/dev/" + loop.name, loop.autoclear, {}, std::nullopt},
           below->first,
           loop_start});
    }
  };
  for (const BoundLoop& loop : devices.loops) {
    const bool later = later_than != 0 && loop.sequence > later_than;
    if (contains(partition.stack, loop.number) || contains(excluded, loop.number) || later) {
      continue;
    }
    if (loop.answer != BoundLoop::Answer::bound) {
      found.untold = found.untold.value_or(untold(loop));
      continue;
    }
    const std::expected<BottomRange, Untold> whole =
        follow_down(loop.number, "/dev/" + loop.name, {}, devices);
    const std::uint64_t loop_start = whole ? whole->first : 0;
    // Its partitions first: where one is mounted, that is the holder to name.
    for (const LoopPartition& part : loop.partitions) {
      if (!contains(partition.stack, part.number)) {
        look_at(loop, part.number, part.name,
                follow_down(part.number, "/dev/" + part.name, {}, devices), loop_start);
      }
    }
    look_at(loop, loop.number, loop.name, whole, loop_start);
  }
  return found;
}

// Whether an exclusive open of the device fails (EBUSY); the probe is closed again at once. A
// node missing from a container's /dev is made first.
std::expected<bool, Untold> claimed_exclusively(const std::string& node, std::uint64_t number) {
  for (bool made = false;; made = true) {
    const Result<UniqueFd> probe = open_file(node, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_EXCL);
    if (probe) {
      return false;
    }
    const int error = probe.error().os_code;
    if (error == EBUSY) {
      return true;
    }
    if (error != ENOENT || made) {
      return std::unexpected(Untold{node, number, Untold::Why::unopenable, error, {}, {}});
    }
    if (const Status node_made = ensure_block_node(node.substr(5), number); !node_made) {
      return std::unexpected(Untold{node,
                                    number,
                                    Untold::Why::no_node,
                                    node_made.error().os_code,
                                    node_made.error().context,
                                    {}});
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
  return follow_down(static_cast<std::uint64_t>(status.st_rdev), "the image", std::move(range),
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
    const std::expected<DeviceUse, Untold> use =
        in_use(candidate.holder.device, candidate.holder.number);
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
    if (contains(other_starts, candidate.loop_start)) {
      continue;
    }
    if (std::optional<Untold> untold = ask(candidate)) {
      unknown = unknown.value_or(*untold);
    } else if (candidate.holder.use.used()) {
      return candidate.holder;
    }
  }
  if (unknown) {
    return *unknown;
  }
  return NoHolder{};
}

std::expected<DeviceUse, Untold> device_in_use(const std::string& node, std::uint64_t number) {
  if (const std::expected<bool, Untold> claimed = claimed_exclusively(node, number); !claimed) {
    return std::unexpected(claimed.error());
  } else if (*claimed) {
    return DeviceUse{DeviceUse::Kind::exclusive, {}};
  }
  {
    // A plain descriptor for the lock: an exclusive one, held while conflicting_lock looks
    // through /proc for the lock's owner, would make another program's mount of it fail.
    const Result<UniqueFd> plain = open_file(node, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (!plain) {
      return std::unexpected(
          Untold{node, number, Untold::Why::unopenable, plain.error().os_code, {}, {}});
    }
    if (std::optional<ProcessName> holder = conflicting_lock(*plain)) {
      return DeviceUse{DeviceUse::Kind::locked, std::move(*holder)};
    }
  }
  const std::expected<std::optional<ProcessName>, UnreadableProcess> writer = writer_of(number);
  if (!writer) {
    const UnreadableProcess& unread = writer.error();
    return std::unexpected(
        Untold{node, number, Untold::Why::unwatched, unread.error, unread.path, unread.process});
  }
  if (*writer) {
    return DeviceUse{DeviceUse::Kind::writer, **writer};
  }
  return DeviceUse{};
}

}  // namespace kelvane
