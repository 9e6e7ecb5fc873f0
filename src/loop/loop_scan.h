// The machine's bound loop devices as the kernel describes them: which file each is bound to
// (by identity, never by name), from which byte, how far, and its partitions. Each look asks
// the devices whose binding it cannot prove unchanged since they were asked: a device's disk
// sequence number, which the kernel gives every binding anew, proves it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_identity.h"
#include "base/unique_fd.h"
#include "loop/block_device.h"
#include "loop/device_nodes.h"
#include "loop/loop_query.h"

namespace kelvane {

// A partition of a block device that is no loop device (a card's /dev/sdb2): its disk and
// where it lies there. Where /sys does not say, `unread` names the file of /sys that could not
// be read, with its errno (0: it holds no number): the device's place is not known, and it is
// never taken for a whole disk.
struct BlockPlace {
  std::uint64_t disk = 0;
  std::uint64_t first = 0;
  std::uint64_t size = 0;
  std::string unread;
  int error = 0;
};

// What a scan knows: the bound loop devices, and the places of the other block devices it was
// asked about (none for a whole disk).
struct LoopDevices {
  std::vector<BoundLoop> loops;
  std::map<std::uint64_t, std::optional<BlockPlace>> places;

  [[nodiscard]] const BoundLoop* loop(std::uint64_t number) const;
  // The loop device that `number` is a partition of, and the partition.
  [[nodiscard]] std::pair<const BoundLoop*, const LoopPartition*> loop_partition(
      std::uint64_t number) const;
};

// Why a look has no list of the loop devices that it can trust.
struct ListRefused {
  int error = 0;         // errno of reading /proc/partitions, or of reading `unread`; 0: it was
                         // read, and lacks `unlisted` (or `unread` holds no number)
  std::string unlisted;  // a loop device (loop3) that /sys/block shows with bytes
  std::string unread;    // what of /sys/block the list is checked against could not be read

  friend bool operator==(const ListRefused&, const ListRefused&) = default;
};

class LoopScan {
 public:
  using Listed = ListedDevice;

  LoopScan() = default;
  LoopScan(const LoopScan&) = delete;
  LoopScan& operator=(const LoopScan&) = delete;

  // How long one look may wait in all for the devices it asks.
  static constexpr std::chrono::milliseconds kAnswerBudget{1000};

  // Starts learning the loop devices that have bytes now, in a child process, and returns at
  // once: the first refresh takes the answers (waiting no longer than a look waits) and asks
  // only the devices listed since. Only before the first refresh.
  void prefetch();

  // Brings the scan up to date: lists the loop devices that have bytes (/proc/partitions),
  // asks every one whose binding is not proven unchanged since it was asked (its disk
  // sequence number and its size as before), drops those gone, and learns where their
  // partitions lie. An error when the list cannot be read, or lacks a device that /sys/block
  // shows bound: a list that cannot be trusted is no ground for a mount.
  [[nodiscard]] std::expected<void, ListRefused> refresh();

  // A device this run bound itself and holds open (so that nobody can bind it anew): known
  // without asking, and no holder of its own partition.
  void add_own(BoundLoop loop);
  // The run no longer holds its devices open (it freed them, or handed them to their mounts):
  // from now on they are devices like any other.
  void forget_own();

  // Rules out, for the looks from now on, the loop devices bound now that cannot hold the bytes
  // of the image file `image` (a regular file, opened read-only), proven by the kernel without
  // asking them. A device holds the file it is bound to open as long as its binding lasts: for
  // writing when bound read-write, for reading when bound read-only. When nothing but this run
  // has the image open at all (the kernel grants a write lease only then), no device is bound
  // to it; when nothing has it open for writing (a read lease), no device bound read-write is.
  // A device ruled out stays so while its disk sequence number is the one listed just before
  // the lease, which proves the same binding. One stacked on a device over the image is no holder
  // unseen: the device below it is over the image itself, so read-only (asked) or bound since
  // (asked, as it has a new number), and holds the bytes too. Nothing is ruled out when the kernel
  // gives no lease or no sequence numbers, or something writes the image. Once a run, before the
  // prefetch, which then leaves those ruled out unasked: the image's own devices keep it open
  // for writing from the first binding on.
  void rule_out_others(BorrowedFd image);

  // Learns where the block device `number` lies, when it is a partition of a disk (the image
  // given as a card, or what a loop device is stacked on).
  void learn_place(std::uint64_t number);
  // The same for `number`, then for the disk it is a partition of, and so on down: the places
  // a stack from a block device image (a card, or a partition of one) rests on.
  void learn_places_down(std::uint64_t number);

  [[nodiscard]] const LoopDevices& devices() const { return known_; }
  // The devices this run bound, as add_own was told of them.
  [[nodiscard]] const std::vector<std::uint64_t>& own() const { return own_; }

 private:
  struct Listing {
    std::vector<Listed> devices;
  };

  [[nodiscard]] const UniqueFd& sys_block();
  // Where the block device `number` lies, from /sys/dev/block: nothing for a whole disk.
  [[nodiscard]] static std::optional<BlockPlace> place_of(std::uint64_t number);
  [[nodiscard]] std::expected<std::string, ListRefused> partitions_table();
  // /proc/partitions, checked against /sys/block; `with_sequences`, each loop device's disk
  // sequence number read for it.
  [[nodiscard]] std::expected<Listing, ListRefused> list(bool with_sequences);
  // A loop device that /sys/block shows with bytes and `listing` lacks; nothing when there is
  // none. What of /sys/block cannot be read refuses the list: it could hide such a device.
  [[nodiscard]] std::expected<std::optional<std::string>, ListRefused> unlisted_in(
      const Listing& listing);
  // A number from a file of /sys/block (loop3/diskseq), read again on a descriptor kept open
  // for it; nothing when the kernel has no such file or it says no number.
  [[nodiscard]] std::optional<std::uint64_t> sys_number(const std::string& path);
  // The loop devices of `listing` whose binding is not proven unchanged since they were asked.
  [[nodiscard]] std::vector<const Listed*> unknown_in(const Listing& listing);
  [[nodiscard]] const BoundLoop* known_at(const Listed& device);
  // Whether `device` is one that rule_out_others ruled out, at the same binding.
  [[nodiscard]] bool ruled_out(const Listed& device) const;
  [[nodiscard]] const UniqueFd& virtual_block();
  // What the answers to asking `devices` say of each (the nodes a /dev lacks made and asked
  // again); devices not bound are left out.
  // A device that gave no answer is known by the disk sequence number it was listed with (read
  // now when it was listed without it): that is all that is known of its binding.
  [[nodiscard]] std::vector<BoundLoop> read_answers_making_nodes(
      const std::vector<const Listed*>& devices, LoopAnswers answers);
  // The answers of a prefetch under way, taken into what is known.
  void take_prefetched();
  // The loop devices of `listing` that are bound: those known at the size listed kept, the
  // others asked; without their partitions.
  [[nodiscard]] std::vector<BoundLoop> loops_in(const Listing& listing);
  // The partitions of `listing` given to their devices in `loops`, where /sys says they lie
  // (kept from the last look while unchanged).
  void place_partitions(const Listing& listing, std::vector<BoundLoop>& loops);

  LoopDevices known_;
  std::vector<std::uint64_t> own_;
  bool listed_ = false;        // a refresh has listed the devices once
  UniqueFd partitions_;        // /proc/partitions, kept open from the first look on
  bool list_checked_ = false;  // whether it is the kernel's own was looked at (list())
  bool list_trusted_ = false;  // it is the kernel's own
  // A prefetch under way: what it lists, whom it asks, until when.
  std::unique_ptr<LoopQuery> pending_;
  Listing pending_listing_;
  std::vector<const Listed*> pending_asked_;
  std::chrono::steady_clock::time_point pending_deadline_;
  UniqueFd sys_block_;  // /sys/block, opened when first needed
  bool sys_block_tried_ = false;
  int sys_block_error_ = 0;  // errno of opening it, when it could not be
  UniqueFd virtual_block_;   // /sys/devices/virtual/block, likewise
  bool virtual_block_tried_ = false;
  // What rule_out_others proved: the devices ruled out, with the disk sequence number of the
  // binding it was proven for.
  bool ruled_out_tried_ = false;
  std::map<std::uint64_t, std::uint64_t> ruled_out_;
  // The list rule_out_others read, which the prefetch right after it takes.
  std::optional<Listing> listed_before_;
  // The files of /sys/block read at every look (a device's disk sequence, its size), kept
  // open: read again from their start, they say what the kernel says now. An invalid
  // descriptor: the file is not there.
  std::map<std::string, UniqueFd> sys_files_;
};

}  // namespace kelvane
