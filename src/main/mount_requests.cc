#include "main/mount_requests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/output.h"
#include "main/mount_hints.h"
#include "mount/partition_mount.h"

namespace kelvane {

namespace {

struct Request {
  std::string_view name;  // "boot" or "root"
  PartitionPlace partition;
  MountTarget target;
};

// "Failed to mount boot partition to: 'DIR'", and a "hint: " line for each reason.
std::string failure_lines(std::string_view name, const std::string& directory,
                          const std::vector<std::string>& reasons) {
  std::string lines =
      "Failed to mount " + std::string(name) + " partition to: '" + printable(directory) + "'";
  for (const std::string& reason : reasons) {
    lines += "\nhint: " + printable(reason);  // the paths it names as they came
  }
  return lines;
}

std::optional<MountedPartition> mount_one(const OpenedImage& image, ImageBacking& backing,
                                          const Request& request, LoopScan& scan) {
  const std::string& path = request.target.path;
  const std::expected<MountedPartition, MountFailure> mounted = mount_partition(
      image, backing, request.partition, request.target,
      [](const std::optional<ProcessName>& holder, std::chrono::seconds give_up) {
        err_line(lock_wait_line(holder, give_up));
      },
      scan);
  if (mounted) {
    out_line("Mounted " + std::string(request.name) + " partition to: '" + printable(path) + "'");
    return *mounted;
  }
  err_line(failure_lines(request.name, path, mount_hints(mounted.error())));
  return std::nullopt;
}

std::optional<Request> request_for(std::string_view name, const std::optional<std::string>& target,
                                   const PartitionEntry& entry, const PartitionEntry& other,
                                   std::string_view other_name) {
  if (!target) {
    return std::nullopt;
  }
  return Request{
      name,
      {{entry.start, entry.length}, PartitionSpan{other.start, other.length}, other_name},
      MountTarget(*target)};
}

// The path from `outer` down to `inner` when `inner` lies strictly inside it, both taken as
// typed, relative ones from the working directory: "boot/firmware" for /mnt/pi and
// /mnt/pi/boot/firmware/.
std::optional<std::string> path_below(const std::string& outer, const std::string& inner) {
  const auto normal = [](const std::string& path) -> std::optional<std::filesystem::path> {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec || path.empty()) {
      return std::nullopt;
    }
    if (absolute.has_relative_path() && absolute.filename().empty()) {
      absolute = absolute.parent_path();  // a trailing slash
    }
    return absolute;
  };
  const std::optional<std::filesystem::path> from = normal(outer);
  const std::optional<std::filesystem::path> to = normal(inner);
  if (!from || !to) {
    return std::nullopt;
  }
  const std::filesystem::path below = to->lexically_relative(*from);
  if (below.empty() || below == "." || *below.begin() == "..") {
    return std::nullopt;
  }
  return below.string();
}

// The root of the file system just mounted on `target`, opened by the path as typed: it must
// be that file system (its files' st_dev is the loop device), or nothing is mounted inside.
std::optional<UniqueFd> open_mounted_root(const std::string& target,
                                          const MountedPartition& mounted) {
  Result<UniqueFd> root = open_file(target, O_PATH | O_DIRECTORY);
  struct stat status {};
  if (!root || ::fstat(root->get(), &status) != 0 ||
      static_cast<std::uint64_t>(status.st_dev) != mounted.device) {
    return std::nullopt;
  }
  return std::move(*root);
}

// The inner directory looked up inside the file system just mounted on the outer one.
void mount_inside(const OpenedImage& image, ImageBacking& backing, const Request& outer,
                  const MountedPartition& mounted, Request inner, const std::string& below,
                  LoopScan& scan) {
  const std::optional<UniqueFd> outer_root = open_mounted_root(outer.target.path, mounted);
  if (!outer_root) {
    err_line(kMountingFailedLine);
    err_line(failure_lines(inner.name, inner.target.path,
                           {"'" + outer.target.path + "' no longer leads to the " +
                            std::string(outer.name) + " partition mounted there a moment ago"}));
    return;
  }
  inner.target.inside = &*outer_root;
  inner.target.below = below;
  (void)mount_one(image, backing, inner, scan);
}

}  // namespace

void run_mount_requests(const RunOptions& options, const PiLayout& layout, OpenedImage& image,
                        LoopScan& scan) {
  // The real user id, not the effective one: a set-user-id copy run by someone else is refused.
  if (const uid_t user = ::getuid(); user != 0) {
    fatal_stop("Mounting partitions requires root",
               "mounting needs the superuser, a real user id of 0, and this run's is " +
                   std::to_string(user) +
                   ": run it as root, for example through sudo; the report (-i) needs no rights");
  }
  // Both partitions' devices are bound to one descriptor of the inspected file, which this takes.
  ImageBacking backing(std::move(image.file));
  std::optional<Request> first =
      request_for("boot", options.mount_boot, layout.boot, layout.root, "root");
  std::optional<Request> second =
      request_for("root", options.mount_root, layout.root, layout.boot, "boot");
  if (!first || !second) {
    (void)mount_one(image, backing, first ? *first : *second, scan);
    return;
  }
  // Boot, then root; but where one directory lies inside the other (boot inside root, as a Pi
  // mounts them), the outer one goes first, or it would hide the inner mount.
  std::optional<std::string> below = path_below(second->target.path, first->target.path);
  if (below) {
    std::swap(first, second);
  } else {
    below = path_below(first->target.path, second->target.path);
  }
  const std::optional<MountedPartition> outer = mount_one(image, backing, *first, scan);
  if (outer && below) {
    mount_inside(image, backing, *first, *outer, *second, *below, scan);
    return;
  }
  (void)mount_one(image, backing, *second, scan);
}

}  // namespace kelvane
