#include "loop/loop_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/checked.h"
#include "base/decimal.h"
#include "base/device_number.h"
#include "base/file_io.h"
#include "base/lease.h"
#include "base/lines.h"
#include "loop/device_nodes.h"
#include "loop/loop_query.h"
#include "proc/partitions.h"

namespace kelvane {

namespace {

constexpr unsigned kLoopMajor = 7;

using Listed = LoopScan::Listed;

std::vector<Listed> parse_partitions(std::string_view text) {
  std::vector<Listed> listed;
  for (const std::string_view line : lines_of(text)) {
    const std::optional<PartitionLine> device = parse_partition_line(line);
    if (!device || !loop_name(device->name)) {
      continue;  // the heading, and every device that is no loop device or partition of one
    }
    listed.push_back({std::string(device->name), device->number, device->bytes_at_most()});
  }
  return listed;
}

// The first line of a small file of /sys, read in one go through a folder's descriptor; the
// errno of the open or the read when it cannot be read.
std::expected<std::string, int> sys_text(const UniqueFd& folder, const std::string& name) {
  if (!folder.valid()) {
    return std::unexpected(EBADF);
  }
  const Result<UniqueFd> file = open_at(folder, name, O_RDONLY);
  if (!file) {
    return std::unexpected(file.error().os_code);
  }
  char buffer[64];
  const ssize_t got = ::read(file->get(), buffer, sizeof buffer);
  if (got < 0) {
    return std::unexpected(errno);
  }
  std::string_view text(buffer, static_cast<std::size_t>(got));
  return std::string(first_line(text));
}

std::optional<std::string> sys_value(const UniqueFd& folder, const std::string& name) {
  std::expected<std::string, int> text = sys_text(folder, name);
  if (!text || text->empty()) {
    return std::nullopt;
  }
  return std::move(*text);
}

// What the kernel's leases say of the other opens of the file of `image` (opened read-only): a
// write lease only a file that nobody else has open at all can take, a read lease only one that
// nothing writes (no process, no writable mapping, no loop device bound read-write). Each is let
// go at once.
enum class ImageOpens { none, no_writers, untold };

ImageOpens image_opens(BorrowedFd image) {
  ignore_lease_breaks();
  for (const ImageOpens opens : {ImageOpens::none, ImageOpens::no_writers}) {
    if (::fcntl(image.get(), F_SETLEASE, opens == ImageOpens::none ? F_WRLCK : F_RDLCK) == 0) {
      (void)::fcntl(image.get(), F_SETLEASE, F_UNLCK);
      return opens;
    }
  }
  return ImageOpens::untold;
}

}  // namespace

const BoundLoop* LoopDevices::loop(std::uint64_t number) const {
  const auto found = std::find_if(loops.begin(), loops.end(), [number](const BoundLoop& loop) {
    return loop.number == number;
  });
  return found == loops.end() ? nullptr : &*found;
}

std::pair<const BoundLoop*, const LoopPartition*> LoopDevices::loop_partition(
    std::uint64_t number) const {
  for (const BoundLoop& loop : loops) {
    for (const LoopPartition& partition : loop.partitions) {
      if (partition.number == number) {
        return {&loop, &partition};
      }
    }
  }
  return {nullptr, nullptr};
}

const UniqueFd& LoopScan::sys_block() {
  if (!sys_block_tried_) {
    sys_block_tried_ = true;
    // Readable, not O_PATH: its entries are listed at every look.
    Result<UniqueFd> opened = open_file("/sys/block", O_RDONLY | O_DIRECTORY);
    sys_block_error_ = opened ? 0 : opened.error().os_code;
    sys_block_ = std::move(opened).value_or(UniqueFd());
  }
  return sys_block_;
}

// A loop device's own folder is in /sys/devices/virtual/block: reached there, the name costs a
// third of what the link in /sys/block does.
const UniqueFd& LoopScan::virtual_block() {
  if (!virtual_block_tried_) {
    virtual_block_tried_ = true;
    virtual_block_ =
        open_file("/sys/devices/virtual/block", O_PATH | O_DIRECTORY).value_or(UniqueFd());
  }
  return virtual_block_;
}

std::optional<std::uint64_t> LoopScan::sys_number(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto file = sys_files_.find(path);
    if (file == sys_files_.end()) {
      UniqueFd opened;
      if (virtual_block().valid()) {
        opened = open_at(virtual_block(), path, O_RDONLY).value_or(UniqueFd());
      }
      if (!opened.valid() && sys_block().valid()) {
        opened = open_at(sys_block(), path, O_RDONLY).value_or(UniqueFd());
      }
      file = sys_files_.emplace(path, std::move(opened)).first;
    }
    if (!file->second.valid()) {
      return std::nullopt;  // not there (a kernel before 5.15 has no diskseq)
    }
    char buffer[32];
    const ssize_t got = ::pread(file->second.get(), buffer, sizeof buffer, 0);
    if (got > 0) {
      std::string_view text(buffer, static_cast<std::size_t>(got));
      return parse_decimal<std::uint64_t>(first_line(text));
    }
    // The device was removed and perhaps made again since the file was opened: once more.
    sys_files_.erase(file);
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, ListRefused> LoopScan::unlisted_in(
    const Listing& listing) {
  const UniqueFd& folder = sys_block();
  const auto refused = [](int error, std::string what) {
    return std::unexpected(ListRefused{error, {}, "/sys/block" + what});
  };
  if (!folder.valid()) {
    return refused(sys_block_error_, "");
  }
  if (::lseek(folder.get(), 0, SEEK_SET) != 0) {
    return refused(errno, "");
  }
  alignas(dirent64) char buffer[16384];
  for (;;) {
    const ssize_t got = ::getdents64(folder.get(), buffer, sizeof buffer);
    if (got < 0) {
      return refused(errno, "");
    }
    if (got == 0) {
      return std::nullopt;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      const std::optional<LoopName> loop = loop_name(name);
      if (!loop || loop->partition ||
          std::any_of(listing.devices.begin(), listing.devices.end(),
                      [name](const Listed& listed) { return listed.name == name; })) {
        continue;
      }
      // Its folder "loop" is there while it is bound: only such a device can have bytes. A
      // device removed meanwhile (its folder gone) has none.
      const std::string device(name);
      if (::faccessat(folder.get(), (device + "/loop").c_str(), F_OK, 0) != 0) {
        if (errno == ENOENT) {
          continue;
        }
        return refused(errno, "/" + device + "/loop");
      }
      Result<UniqueFd> size_file = open_at(folder, device + "/size", O_RDONLY);
      if (!size_file && size_file.error().os_code == ENOENT) {
        continue;
      }
      if (!size_file) {
        return refused(size_file.error().os_code, "/" + device + "/size");
      }
      char text[32];
      const ssize_t read = ::read(size_file->get(), text, sizeof text);
      if (read < 0) {
        return refused(errno, "/" + device + "/size");
      }
      const std::optional<std::uint64_t> sectors = parse_decimal<std::uint64_t>(
          first_line(std::string_view(text, static_cast<std::size_t>(read))));
      if (!sectors) {
        return refused(0, "/" + device + "/size");
      }
      if (*sectors != 0) {
        return device;
      }
    }
  }
}

namespace {

// The longest line /proc/partitions writes ("%4d  %7d %10llu %s\n", a name of at most 32
// bytes and a partition number), with room to spare.
constexpr std::size_t kLongestListLine = 128;

std::size_t page_size() {
  static const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

}  // namespace

// The whole of /proc/partitions, read again from its start on the descriptor kept open for
// it: each look reads it anew, and an open of it costs as much as a read.
std::expected<std::string, ListRefused> LoopScan::partitions_table() {
  if (!partitions_.valid()) {
    Result<UniqueFd> opened = open_file("/proc/partitions", O_RDONLY);
    if (!opened) {
      return std::unexpected(ListRefused{opened.error().os_code, {}, {}});
    }
    partitions_ = std::move(*opened);
  }
  std::string table;
  char buffer[16384];
  for (;;) {
    const ssize_t got =
        ::pread(partitions_.get(), buffer, sizeof buffer, static_cast<off_t>(table.size()));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::unexpected(ListRefused{errno, {}, {}});
    }
    if (got == 0) {
      return table;
    }
    table.append(buffer, static_cast<std::size_t>(got));
    // The kernel's list is a sequence file: a read gets whole lines until the next one would not
    // fit in the kernel's page. A read that left room for the longest line reached the end, and
    // a read more would only say so, after walking every block device to find where it was.
    if (list_trusted_ && static_cast<std::size_t>(got) + kLongestListLine <= page_size()) {
      return table;
    }
  }
}

// How often the list is read again when /sys/block shows a device it lacks: a device bound
// between the two reads is listed the next time.
constexpr int kListReads = 3;

// The kernel's own list is trusted: a file of the proc file system (on the descriptor kept open
// from the first look on) that begins as the kernel writes it. A list of any other making (a
// file put in its place) is checked against /sys/block at every look: a loop device that /sys
// shows with bytes and the list lacks fails the look.
std::expected<LoopScan::Listing, ListRefused> LoopScan::list(bool with_sequences) {
  std::optional<std::string> missing;
  for (int read = 0; read < kListReads; ++read) {
    std::expected<std::string, ListRefused> table = partitions_table();
    if (!table) {
      return std::unexpected(table.error());
    }
    if (!list_checked_) {
      list_checked_ = true;
      struct statfs where {};
      list_trusted_ = ::fstatfs(partitions_.get(), &where) == 0 &&
                      where.f_type == PROC_SUPER_MAGIC && table->starts_with("major minor");
    }
    Listing listing{parse_partitions(*table)};
    if (with_sequences) {
      for (Listed& device : listing.devices) {
        if (!loop_name(device.name)->partition) {
          device.sequence = sys_number(device.name + "/diskseq").value_or(0);
        }
      }
    }
    if (list_trusted_) {
      return listing;
    }
    std::expected<std::optional<std::string>, ListRefused> unlisted = unlisted_in(listing);
    if (!unlisted) {
      return std::unexpected(std::move(unlisted.error()));
    }
    missing = std::move(*unlisted);
    if (!missing) {
      return listing;
    }
  }
  return std::unexpected(ListRefused{0, *missing, {}});
}

std::vector<const LoopScan::Listed*> LoopScan::unknown_in(const Listing& listing) {
  std::vector<const Listed*> unknown;
  for (const Listed& device : listing.devices) {
    if (!loop_name(device.name)->partition && !known_at(device) && !ruled_out(device)) {
      unknown.push_back(&device);
    }
  }
  return unknown;
}

// A device asked before is known still when the kernel shows the same binding: the same disk
// sequence number (every binding gets a new one) and the same size. LOOP_SET_STATUS64 moves a
// bound device's offset without a new sequence number: without a size limit its size changes
// with the offset, but with one it may stay, so a device with a size limit is asked again at
// every look. This run's own device is held open, so nobody can bind it anew: where the
// kernel gives no sequence numbers, it is known by its number.
const BoundLoop* LoopScan::known_at(const Listed& device) {
  const BoundLoop* const known = known_.loop(device.number);
  if (known == nullptr) {
    return nullptr;
  }
  const bool own = std::find(own_.begin(), own_.end(), device.number) != own_.end();
  if (known->sequence == 0) {
    return own ? known : nullptr;
  }
  const bool same_size = own || (known->size == device.size && known->size_limit == 0);
  return same_size && device.sequence == known->sequence ? known : nullptr;
}

bool LoopScan::ruled_out(const Listed& device) const {
  const auto found = ruled_out_.find(device.number);
  return found != ruled_out_.end() && device.sequence != 0 && found->second == device.sequence;
}

void LoopScan::rule_out_others(BorrowedFd image) {
  if (ruled_out_tried_) {
    return;
  }
  ruled_out_tried_ = true;
  struct stat status {};
  if (::fstat(image.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return;
  }
  // The sequence numbers first, the lease after: a device that shows the same one at a later
  // look had that binding at the time of the lease.
  std::expected<Listing, ListRefused> listing = list(true);
  if (!listing) {
    return;
  }
  const ImageOpens opens = image_opens(image);
  listed_before_ = *listing;  // the prefetch's list, read just now
  if (opens == ImageOpens::untold) {
    return;
  }
  for (const Listed& device : listing->devices) {
    if (loop_name(device.name)->partition || device.sequence == 0) {
      continue;
    }
    // Read-only for the whole binding or for none of it: the kernel fixes it at the binding, from
    // whether the file it was given is open for writing.
    if (opens == ImageOpens::none || sys_value(virtual_block(), device.name + "/ro") == "0") {
      ruled_out_[device.number] = device.sequence;
    }
  }
}

void LoopScan::prefetch() {
  if (pending_ || listed_) {
    return;
  }
  // Nothing is known yet that a sequence number could prove, but which devices are ruled out:
  // read for those, and for the devices that give no answer.
  std::expected<Listing, ListRefused> listing =
      listed_before_ ? std::move(*listed_before_) : list(!ruled_out_.empty());
  listed_before_.reset();
  if (!listing) {
    return;  // the refresh says why
  }
  pending_listing_ = std::move(*listing);
  pending_asked_ = unknown_in(pending_listing_);
  if (pending_asked_.empty()) {
    return;
  }
  std::vector<std::string> nodes;
  for (const Listed* device : pending_asked_) {
    nodes.push_back(device->block_device().node());
  }
  pending_deadline_ = std::chrono::steady_clock::now() + kAnswerBudget;
  pending_ = std::make_unique<LoopQuery>(nodes, true);
}

std::vector<BoundLoop> LoopScan::read_answers_making_nodes(
    const std::vector<const Listed*>& devices, LoopAnswers answers) {
  // A container's /dev lacks the nodes of devices made after it started: made, then asked.
  std::vector<std::size_t> made;
  std::vector<std::string> made_nodes;
  std::vector<std::optional<NoNode>> node_errors(devices.size());
  for (std::size_t i = 0; i < answers.answers.size(); ++i) {
    const LoopAnswer& answer = answers.answers[i];
    if (answer.opened || answer.error != ENOENT) {
      continue;
    }
    if (const std::expected<void, NoNode> node = ensure_block_node(devices[i]->block_device());
        !node) {
      node_errors[i] = node.error();
    } else {
      made.push_back(i);
      made_nodes.push_back(devices[i]->block_device().node());
    }
  }
  if (!made.empty()) {
    const LoopAnswers again = ask_loop_devices(made_nodes, kAnswerBudget, true);
    for (std::size_t j = 0; j < made.size(); ++j) {
      if (j < again.answers.size()) {
        answers.answers[made[j]] = again.answers[j];
      } else {
        // Not answered in time: it and the devices after it are left unanswered.
        answers.answers.resize(std::min(answers.answers.size(), made[j]));
        break;
      }
    }
  }
  std::vector<BoundLoop> loops;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    BoundLoop loop;
    loop.name = devices[i]->name;
    loop.number = devices[i]->number;
    loop.size = devices[i]->size;
    if (i >= answers.answers.size()) {
      loop.no_answer =
          NoAnswer{answers.error != 0 ? NoAnswer::Why::unopenable : NoAnswer::Why::unanswered,
                   answers.error, std::nullopt};
    } else if (node_errors[i]) {
      loop.no_answer =
          NoAnswer{NoAnswer::Why::no_node, node_errors[i]->error, node_errors[i]->wrong};
    } else if (std::optional<BoundLoop> bound = bound_loop_of(*devices[i], answers.answers[i])) {
      loop = std::move(*bound);
    } else {
      continue;  // not bound
    }
    if (loop.no_answer) {
      // Read after the asking when the list did not have it: a device bound anew meanwhile is
      // then taken for the one that gave no answer, which refuses as that one does.
      loop.sequence = devices[i]->sequence != 0
                          ? devices[i]->sequence
                          : sys_number(devices[i]->name + "/diskseq").value_or(0);
    }
    loops.push_back(std::move(loop));
  }
  return loops;
}

void LoopScan::take_prefetched() {
  if (!pending_) {
    return;
  }
  LoopAnswers answers = pending_->answers(pending_deadline_);
  pending_.reset();
  for (BoundLoop& loop : read_answers_making_nodes(pending_asked_, std::move(answers))) {
    std::erase_if(known_.loops, [&](const BoundLoop& old) { return old.number == loop.number; });
    known_.loops.push_back(std::move(loop));
  }
}

std::vector<BoundLoop> LoopScan::loops_in(const Listing& listing) {
  std::vector<BoundLoop> loops;
  for (const Listed& device : listing.devices) {
    if (loop_name(device.name)->partition) {
      continue;
    }
    if (const BoundLoop* known = known_at(device)) {
      loops.push_back(*known);
      loops.back().name = device.name;  // an own device is added before it is listed
      loops.back().size = device.size;
      loops.back().partitions.clear();
    }
  }
  const std::vector<const Listed*> to_ask = unknown_in(listing);
  std::vector<std::string> nodes;
  for (const Listed* device : to_ask) {
    nodes.push_back(device->block_device().node());
  }
  for (BoundLoop& loop :
       read_answers_making_nodes(to_ask, ask_loop_devices(nodes, kAnswerBudget, true))) {
    loops.push_back(std::move(loop));
  }
  return loops;
}

void LoopScan::place_partitions(const Listing& listing, std::vector<BoundLoop>& loops) {
  for (const Listed& device : listing.devices) {
    const std::optional<LoopName> name = loop_name(device.name);
    if (!name->partition) {
      continue;
    }
    const auto owner = std::find_if(loops.begin(), loops.end(), [&](const BoundLoop& loop) {
      return loop.name == loop_name_of(name->device);
    });
    if (owner == loops.end()) {
      // A partition of a device that has no bytes now holds none either; one of a device ruled
      // out lies within it, and so holds none of the image's.
      continue;
    }
    // Read at every look: partx moves a partition without a new binding of its device.
    LoopPartition partition{device.name, device.number, std::nullopt, device.size};
    if (const std::optional<std::string> start =
            sys_value(sys_block(), owner->name + "/" + device.name + "/start")) {
      if (const std::optional<std::uint64_t> sectors = parse_decimal<std::uint64_t>(*start)) {
        partition.first = product(*sectors, kSysSectorSize);
      }
    }
    owner->partitions.push_back(std::move(partition));
  }
}

std::expected<void, ListRefused> LoopScan::refresh() {
  // What a prefetch learnt is known from now on, waited for as long as a look waits.
  take_prefetched();
  std::expected<Listing, ListRefused> listing = list(true);
  if (!listing) {
    return std::unexpected(listing.error());
  }
  std::vector<BoundLoop> loops = loops_in(*listing);
  place_partitions(*listing, loops);
  known_.loops = std::move(loops);
  known_.places.clear();  // learnt again by this look
  listed_ = true;
  // Where the partitions of disks lie that loop devices are bound to.
  for (const BoundLoop& loop : known_.loops) {
    if (!loop.no_answer && loop.device != 0 && ::major(loop.device) != kLoopMajor &&
        known_.loop_partition(loop.device).first == nullptr) {
      learn_place(loop.device);
    }
  }
  return {};
}

void LoopScan::forget_own() { own_.clear(); }

void LoopScan::add_own(BoundLoop loop) {
  own_.push_back(loop.number);
  std::erase_if(known_.loops, [&](const BoundLoop& known) { return known.number == loop.number; });
  known_.loops.push_back(std::move(loop));
}

void LoopScan::learn_places_down(std::uint64_t number) {
  while (number != 0) {
    learn_place(number);
    const std::optional<BlockPlace>& place = known_.places.at(number);
    number = place ? place->disk : 0;
  }
}

void LoopScan::learn_place(std::uint64_t number) {
  if (known_.places.contains(number)) {
    return;
  }
  known_.places.emplace(number, place_of(number));
}

std::optional<BlockPlace> LoopScan::place_of(std::uint64_t number) {
  constexpr std::string_view kDevBlock = "/sys/dev/block";
  const std::string folder = device_text(number);
  const auto unread = [&](const std::string& file, int error) {
    return BlockPlace{0, 0, 0, std::string(kDevBlock) + (file.empty() ? "" : "/" + file), error};
  };
  Result<UniqueFd> dev_block = open_file(std::string(kDevBlock), O_PATH | O_DIRECTORY);
  if (!dev_block) {
    return unread("", dev_block.error().os_code);
  }
  // The kernel gives a partition the file "partition"; a whole disk has none. Any other failure
  // tells nothing, and neither does a device whose folder is not there.
  if (::faccessat(dev_block->get(), folder.c_str(), F_OK, 0) != 0) {
    return unread(folder, errno);
  }
  const std::expected<std::string, int> partition = sys_text(*dev_block, folder + "/partition");
  if (!partition && partition.error() == ENOENT) {
    return std::nullopt;
  }
  if (!partition) {
    return unread(folder + "/partition", partition.error());
  }
  BlockPlace place;
  const std::pair<const char*, std::uint64_t*> numbers[] = {
      {"/start", &place.first}, {"/size", &place.size}, {"/../dev", &place.disk}};
  for (const auto& [file, value] : numbers) {
    const std::expected<std::string, int> text = sys_text(*dev_block, folder + file);
    if (!text) {
      return unread(folder + file, text.error());
    }
    const std::optional<std::uint64_t> parsed =
        value == &place.disk ? parse_device_text(*text) : parse_decimal<std::uint64_t>(*text);
    if (!parsed) {
      return unread(folder + file, 0);
    }
    *value = *parsed;
  }
  const std::optional<std::uint64_t> first = product(place.first, kSysSectorSize);
  const std::optional<std::uint64_t> size = product(place.size, kSysSectorSize);
  if (!first || !size) {
    return unread(folder + (first ? "/size" : "/start"), 0);
  }
  place.first = *first;
  place.size = *size;
  return place;
}

}  // namespace kelvane
