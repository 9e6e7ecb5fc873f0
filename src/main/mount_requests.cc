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
  PartitionSource partition;
  MountTarget target;
  std::optional<PlacementProblem> misplaced;  // why a mount would damage the image
};

std::optional<MountedPartition> mount_one(const InspectedImage& image, const Request& request,
                                          LoopScan& scan) {
  const std::string& path = request.target.path;
  std::vector<std::string> reasons;
  if (request.misplaced) {
    // A partition that a mount would damage gets the mount procedure's line and a reason.
    err_line("Mounting partition failed");
    reasons.push_back(describe(*request.misplaced));
  } else if (const std::expected<MountedPartition, MountFailure> mounted = mount_partition(
                 image.file, request.partition, request.target,
                 [](const std::string& holder, std::chrono::seconds give_up) {
                   err_line(lock_wait_line(holder, give_up));
                 },
                 scan)) {
    out_line("Mounted " + std::string(request.name) + " partition to: '" + printable(path) + "'");
    return *mounted;
  } else {
    reasons = mount_hints(mounted.error());
  }
  std::string lines =
      "Failed to mount " + std::string(request.name) + " partition to: '" + printable(path) + "'";
  for (const std::string& reason : reasons) {
    lines += "\nhint: " + printable(reason);  // the paths it names as they came
  }
  err_line(lines);
  return std::nullopt;
}

Request request_for(std::string_view name, const RunOptions& options, const InspectedImage& image,
                    const PartitionEntry& entry, const PartitionEntry& other,
                    const std::string& target) {
  return {name,
          {.image_path = options.image_path,
           .image = image.identity,
           .image_is_block_device = image.block_device,
           .others = {{other.start, other.length}},
           .first_byte = entry.start,
           .length = entry.length},
          MountTarget(target),
          check_placement(entry, other, image.size)};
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

}  // namespace

void run_mount_requests(const RunOptions& options, const PiLayout& layout,
                        const InspectedImage& image, LoopScan& scan) {
  // The real user id, not the effective one: a set-user-id copy run by someone else is refused.
  if (const uid_t user = ::getuid(); user != 0) {
    fatal_stop("Mounting partitions requires root",
               "mounting needs the superuser, a real user id of 0, and this run's is " +
                   std::to_string(user) +
                   ": run it as root, for example through sudo; the report (-i) needs no rights");
  }
  std::optional<Request> first;
  std::optional<Request> second;
  if (options.mount_boot) {
    first = request_for("boot", options, image, layout.boot, layout.root, *options.mount_boot);
  }
  if (options.mount_root) {
    second = request_for("root", options, image, layout.root, layout.boot, *options.mount_root);
  }
  if (!first || !second) {
    for (const std::optional<Request>& request : {first, second}) {
      if (request) {
        (void)mount_one(image, *request, scan);
      }
    }
    return;
  }
  // Boot, then root; but where one directory lies inside the other (boot inside root, as a Pi
  // mounts them), the outer one goes first, or it would hide the inner mount. The inner
  // directory is then looked up inside the file system just mounted.
  std::optional<std::string> below = path_below(second->target.path, first->target.path);
  if (below) {
    std::swap(first, second);
  } else {
    below = path_below(first->target.path, second->target.path);
  }
  const std::optional<MountedPartition> outer = mount_one(image, *first, scan);
  std::optional<UniqueFd> outer_root;
  if (outer && below) {
    outer_root = open_mounted_root(first->target.path, *outer);
    if (!outer_root) {
      err_line("Mounting partition failed");
      err_line("Failed to mount " + std::string(second->name) + " partition to: '" +
               printable(second->target.path) + "'\nhint: '" + printable(first->target.path) +
               "' no longer leads to the " + std::string(first->name) +
               " partition mounted there a moment ago");
      return;
    }
    second->target.inside = &*outer_root;
    second->target.below = *below;
  }
  (void)mount_one(image, *second, scan);
}

}  // namespace kelvane
