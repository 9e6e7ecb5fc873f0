#include "mount/partition_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/file_io.h"
#include "base/unique_fd.h"

namespace kelvane {

namespace fs = std::filesystem;

namespace {

// Loop devices on loop devices on ...: deeper than this is refused rather than followed.
constexpr int kDeepestStack = 8;
constexpr std::uint64_t kSectorBytes = 512;  // /sys counts partition starts and sizes in these
constexpr unsigned kLoopMajor = 7;

// The names in a folder of /sys: opendir and readdir, as the walk over every block device
// costs next to nothing that way, where a directory_iterator makes a path of each.
std::vector<std::string> names_in(const std::string& folder, bool& listed) {
  std::vector<std::string> names;
  DIR* const listing = ::opendir(folder.c_str());
  listed = listing != nullptr;
  if (listing == nullptr) {
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  return names;
}

// The loop devices that may be bound, by name ("loop3"). /proc/partitions lists the block
// devices that have bytes, in one read, where the folders of /sys list every loop device there
// is, bound or not, each one a lookup more; /sys is the second way. `listed` tells whether
// /sys, which the rest is read from, is there at all.
struct LoopName {
  std::string name;
  std::optional<std::uint64_t> number;  // when /proc/partitions gave it
};

std::vector<LoopName> bound_loop_devices(bool& listed) {
  listed = ::access("/sys/block", F_OK) == 0;
  std::vector<LoopName> devices;
  if (!listed) {
    return devices;
  }
  const Result<std::string> table = read_to_end("/proc/partitions");
  if (!table) {
    for (std::string& name : names_in("/sys/block", listed)) {
      devices.push_back({std::move(name), std::nullopt});
    }
    return devices;
  }
  // "major minor #blocks name", after a heading and an empty line.
  std::string_view rest = *table;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long blocks = 0;
    char name[64] = {};
    if (std::sscanf(line.c_str(), "%u %u %llu %63s", &major, &minor, &blocks, name) != 4) {
      continue;
    }
    const std::string_view text(name);
    if (text.starts_with("loop") && text.size() > 4 &&
        text.find_first_not_of("0123456789", 4) == std::string_view::npos) {
      devices.push_back({std::string(text), ::makedev(major, minor)});
    }
  }
  return devices;
}

std::optional<std::string> first_line(const std::string& path) {
  Result<std::string> text = read_to_end(path);
  if (!text) {
    return std::nullopt;
  }
  const std::size_t end = text->find('\n');
  return end == std::string::npos ? *text : text->substr(0, end);
}

std::optional<std::uint64_t> number_in(const std::string& path) {
  const std::optional<std::string> line = first_line(path);
  if (!line || line->empty() || line->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(*line);
}

// "MAJOR:MINOR", as /sys writes a device number.
std::optional<std::uint64_t> device_number_in(const std::string& path) {
  const std::optional<std::string> line = first_line(path);
  const std::size_t colon = line ? line->find(':') : std::string::npos;
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  const std::string major = line->substr(0, colon);
  const std::string minor = line->substr(colon + 1);
  if (major.empty() || minor.empty() ||
      (major + minor).find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return ::makedev(static_cast<unsigned>(std::stoul(major)),
                   static_cast<unsigned>(std::stoul(minor)));
}

std::string device_text(std::uint64_t number) {
  return std::to_string(::major(number)) + ":" + std::to_string(::minor(number));
}

// The /sys folder of a block device: /sys/devices/.../block/loop3, or .../loop3/loop3p2.
std::optional<fs::path> sys_folder(std::uint64_t number) {
  std::error_code ec;
  fs::path folder = fs::canonical("/sys/dev/block/" + device_text(number), ec);
  if (ec) {
    return std::nullopt;
  }
  return folder;
}

// What a loop device says of its binding: nothing when it is not bound (ENXIO: free, or being
// unbound right now), an error when it cannot be asked.
Result<std::optional<loop_info64>> ask_loop(const std::string& node) {
  // O_NONBLOCK: no waiting for the medium; opening changes nothing of the binding.
  Result<UniqueFd> device = open_file(node, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!device) {
    return std::unexpected(Error::os(device.error().os_code, node));
  }
  loop_info64 info{};
  if (::ioctl(device->get(), LOOP_GET_STATUS64, &info) != 0) {
    if (errno == ENXIO) {
      return std::nullopt;
    }
    return std::unexpected(Error::os(errno, node));
  }
  return info;
}

// Narrows `bytes`, a stretch of a device that lies at `first` (for `size` bytes, or to the end)
// of what is below it, to that lower level.
BottomBytes moved_down(BottomBytes bytes, std::uint64_t first, std::optional<std::uint64_t> size) {
  bytes.first += first;
  if (bytes.end) {
    *bytes.end += first;
  }
  if (size) {
    const std::uint64_t end = first + *size;
    bytes.end = bytes.end ? std::min(*bytes.end, end) : end;
  }
  return bytes;
}

// Follows the device `number` down to what lies at its bottom; `bytes` are the stretch of the
// device that is asked about, in the device's own offsets.
Result<BottomBytes> follow_down(std::uint64_t number, BottomBytes bytes, int depth) {
  if (depth > kDeepestStack) {
    return std::unexpected(Error::invalid_data("block devices stacked more than " +
                                               std::to_string(kDeepestStack) + " deep"));
  }
  const std::optional<fs::path> folder = sys_folder(number);
  std::optional<std::string> loop_node;
  if (folder) {
    if (fs::exists(*folder / "partition")) {
      const std::optional<std::uint64_t> start = number_in(*folder / "start");
      const std::optional<std::uint64_t> size = number_in(*folder / "size");
      const std::optional<std::uint64_t> parent = device_number_in(folder->parent_path() / "dev");
      if (!start || !size || !parent) {
        return std::unexpected(Error::not_found("cannot read where the partition " +
                                                device_text(number) + " lies from /sys"));
      }
      bytes.through.push_back(number);
      return follow_down(*parent, moved_down(bytes, *start * kSectorBytes, *size * kSectorBytes),
                         depth + 1);
    }
    if (fs::exists(*folder / "loop")) {
      loop_node = "/dev/" + folder->filename().string();
    }
  } else if (::major(number) == kLoopMajor) {
    // No /sys: a loop device's node is named by its number.
    loop_node = "/dev/loop" + std::to_string(::minor(number));
  }
  bytes.through.push_back(number);
  if (!loop_node) {
    bytes.disk = true;
    bytes.disk_number = number;
    return bytes;
  }
  const Result<std::optional<loop_info64>> info = ask_loop(*loop_node);
  if (!info) {
    return std::unexpected(info.error());
  }
  if (!*info) {
    bytes.disk = true;  // an unbound loop device holds no bytes of anything
    bytes.disk_number = number;
    return bytes;
  }
  const loop_info64& bound = **info;
  const std::optional<std::uint64_t> limit =
      bound.lo_sizelimit == 0 ? std::nullopt : std::optional<std::uint64_t>(bound.lo_sizelimit);
  bytes = moved_down(bytes, bound.lo_offset, limit);
  if (bound.lo_rdevice != 0) {
    return follow_down(bound.lo_rdevice, bytes, depth + 1);
  }
  bytes.disk = false;
  bytes.file = {bound.lo_device, bound.lo_inode};
  bytes.name.clear();
  if (folder) {
    if (const std::optional<std::string> backing = first_line(*folder / "loop" / "backing_file")) {
      bytes.name = fs::path(*backing).filename().string();
    }
  }
  return bytes;
}

// Whether the backing file /sys shows for a loop device can be the bottom of `bytes`: only
// those are asked (asking waits for the backing file's own file system, which may hang). Its
// name is compared first, and only a file of the same name is looked up.
bool may_be_on(const std::string& backing_file, const BottomBytes& bytes) {
  if (backing_file.starts_with("/dev/")) {
    return true;  // a loop device stacked on another block device
  }
  if (bytes.disk) {
    return false;
  }
  std::string path = backing_file;
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  if (!bytes.name.empty() && fs::path(path).filename() != bytes.name) {
    return false;
  }
  // The same name: a path that leads to another file here is not the image. One that leads
  // nowhere (removed, or seen from another mount namespace) may be.
  struct stat status {};
  return ::stat(path.c_str(), &status) != 0 || FileIdentity::of(status) == bytes.file;
}

bool in_use(const std::string& node, const std::string& folder) {
  std::error_code ec;
  if (!folder.empty() && !fs::is_empty(folder + "/holders", ec) && !ec) {
    return true;  // a device mapper or md device stands on it
  }
  // An exclusive open fails while the device or one of its partitions is mounted or opened
  // exclusively by anyone; it is closed again at once. A device that cannot be opened at all (no
  // node in a private /dev) may be in use: it counts as such, never as free.
  const Result<UniqueFd> probe = open_file(node, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_EXCL);
  return !probe;
}

// The loop devices /sys lists as bound, and the partitions of each.
struct Candidate {
  std::string name;  // loop3
  fs::path folder;
};

// The bytes of the loop device `number`, whose /sys folder is `folder`, at the bottom. When its
// backing file, as /sys names it, is the regular file at the bottom of `bytes`, /sys tells the
// rest (the offset and the size limit) and the device is not asked anything; otherwise it is.
Result<BottomBytes> bytes_of_loop(const fs::path& folder, const std::string& backing,
                                  std::uint64_t number, const BottomBytes& bytes) {
  struct stat status {};
  const std::optional<std::uint64_t> offset = number_in(folder / "loop" / "offset");
  const std::optional<std::uint64_t> limit = number_in(folder / "loop" / "sizelimit");
  if (bytes.disk || !offset || !limit || ::stat(backing.c_str(), &status) != 0 ||
      !S_ISREG(status.st_mode) || FileIdentity::of(status) != bytes.file) {
    return follow_down(number, BottomBytes{}, 0);
  }
  BottomBytes below;
  below.file = bytes.file;
  below.name = bytes.name;
  below.through.push_back(number);
  below.first = *offset;
  if (*limit != 0) {
    below.end = *offset + *limit;
  }
  return below;
}

}  // namespace

bool frees_itself(const Holder& holder) {
  if (holder.folder.empty()) {
    return false;
  }
  // A partition's folder lies inside its device's.
  const bool partition = ::access((holder.folder + "/partition").c_str(), F_OK) == 0;
  const std::string device =
      partition ? fs::path(holder.folder).parent_path().string() : holder.folder;
  return first_line(device + "/loop/autoclear") == "1";
}

std::optional<std::uint64_t> sequence_of(const Holder& holder) {
  return holder.folder.empty() ? std::nullopt : number_in(holder.folder + "/diskseq");
}

bool BottomBytes::overlaps(const BottomBytes& other) const {
  if (!same_bottom(other)) {
    return false;
  }
  const bool this_before = end && *end <= other.first;
  const bool other_before = other.end && *other.end <= first;
  return !this_before && !other_before;
}

Result<BottomBytes> bottom_of(const struct stat& status, std::string_view path, std::uint64_t first,
                              std::uint64_t length) {
  BottomBytes bytes;
  bytes.first = first;
  bytes.end = first + length;
  if (!S_ISBLK(status.st_mode)) {
    bytes.file = FileIdentity::of(status);
    // Under another name (a hard link) a device bound to the same file would not be told
    // apart by its name: then every device is asked.
    if (status.st_nlink <= 1) {
      bytes.name = fs::path(path).filename().string();
    }
    return bytes;
  }
  return follow_down(static_cast<std::uint64_t>(status.st_rdev), bytes, 0);
}

Result<std::vector<Holder>> holders_of(const BottomBytes& bytes,
                                       const std::vector<std::uint64_t>& except,
                                       const std::vector<std::uint64_t>& not_asked_from) {
  std::vector<Holder> holders;
  const auto excepted = [&except](std::uint64_t number) {
    return std::find(except.begin(), except.end(), number) != except.end();
  };
  // A device over `bytes` is added, with whether it is in use: asked only of devices that do not
  // start where one of `not_asked_from` does (an exclusive open, however brief, is an open).
  const auto add = [&](const std::string& node, const std::string& folder, std::uint64_t number,
                       const BottomBytes& below, std::optional<std::uint64_t> device_first) {
    if (!below.overlaps(bytes)) {
      return;
    }
    const std::uint64_t first = device_first.value_or(below.first);
    const bool asked =
        std::find(not_asked_from.begin(), not_asked_from.end(), first) == not_asked_from.end();
    holders.push_back({node, number, below, first, asked && in_use(node, folder), folder});
  };

  bool listed = false;
  const std::vector<LoopName> devices = bound_loop_devices(listed);
  if (listed) {
    for (const auto& [name, listed_number] : devices) {
      if (!name.starts_with("loop")) {
        continue;
      }
      // A device excepted goes with its partitions (which may be stale ones that partx
      // added to an earlier binding of the same device).
      if (listed_number && excepted(*listed_number)) {
        continue;
      }
      const std::string folder = "/sys/block/" + name;
      // A device's loop/ attributes are there only while it is bound.
      const std::optional<std::string> backing = first_line(folder + "/loop/backing_file");
      if (!backing || !may_be_on(*backing, bytes)) {
        continue;
      }
      const std::optional<std::uint64_t> number =
          listed_number ? listed_number : device_number_in(folder + "/dev");
      if (!number || excepted(*number)) {
        continue;
      }
      const Result<BottomBytes> device = bytes_of_loop(folder, *backing, *number, bytes);
      if (!device) {
        return std::unexpected(device.error());
      }
      // Its partitions first: where one is mounted, that is the holder to name. /sys says
      // where each lies in the device.
      bool parts_listed = false;
      for (const std::string& part_name : names_in(folder, parts_listed)) {
        if (!part_name.starts_with(name + "p")) {
          continue;
        }
        const std::string part = folder + "/" + part_name;
        const std::optional<std::uint64_t> part_number = device_number_in(part + "/dev");
        const std::optional<std::uint64_t> start = number_in(part + "/start");
        const std::optional<std::uint64_t> size = number_in(part + "/size");
        if (part_number && start && size) {
          BottomBytes below = *device;
          below.first = device->first + *start * kSectorBytes;
          const std::uint64_t end = below.first + *size * kSectorBytes;
          below.end = device->end ? std::min(*device->end, end) : end;
          add("/dev/" + part_name, part, *part_number, below, device->first);
        }
      }
      add("/dev/" + name, folder, *number, *device, std::nullopt);
    }
    return holders;
  }

  // No /sys (a container): ask every loop device node there is, or refuse to guess.
  bool asked_any = false;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/dev", ec)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with("loop") || name.size() == 4 ||
        name.find_first_not_of("0123456789", 4) != std::string::npos) {
      continue;
    }
    struct stat status {};
    if (::stat(entry.path().c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) {
      continue;
    }
    asked_any = true;
    const std::uint64_t number = static_cast<std::uint64_t>(status.st_rdev);
    if (excepted(number)) {
      continue;
    }
    const Result<BottomBytes> below = follow_down(number, BottomBytes{}, 0);
    if (!below) {
      return std::unexpected(below.error());
    }
    add(entry.path().string(), fs::path(), number, *below, std::nullopt);
  }
  if (!asked_any) {
    return std::unexpected(Error::not_found(
        "/sys is not mounted and there is no /dev/loopN to ask: no way to tell which devices "
        "hold the image"));
  }
  return holders;
}

}  // namespace kelvane
