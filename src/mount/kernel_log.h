// What the kernel logs while kelvane mounts: the records of /dev/kmsg from where the log ended
// before the mount, and those of them that name the device mounted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace kelvane {

class KernelLog {
 public:
  // How many lines about one device are kept: a driver that logs more repeats itself.
  static constexpr std::size_t kMostLines = 8;

  // /dev/kmsg opened for reading without blocking, at the end of the log; nothing when it
  // cannot be read (absent from a container's /dev, or EPERM where dmesg is restricted).
  [[nodiscard]] static std::optional<KernelLog> open_at_end();

  // The texts of the records logged since the opening (or the last call) that name the device
  // `name` ("loop3"), in the kernel's order, each once, at most kMostLines of them. Reads until no
  // record is left; records lost to the log's wrapping meanwhile are passed over.
  [[nodiscard]] std::vector<std::string> lines_naming(std::string_view name);

 private:
  explicit KernelLog(UniqueFd log) : log_(std::move(log)) {}
  UniqueFd log_;
};

// The text of one /dev/kmsg record ("6,1234,5678,-;EXT4-fs (loop3): mounted\n KEY=VALUE\n"):
// what follows the first ';' up to the line feed; nothing for a record without a ';'.
[[nodiscard]] std::optional<std::string_view> kmsg_record_text(std::string_view record);

// Whether `text` names the device `name` as a word of its own: "loop3" in "EXT4-fs (loop3):"
// and in "device loop3" or "/dev/loop3", not in "loop31", "loop3p1" or "xloop3".
[[nodiscard]] bool names_device(std::string_view text, std::string_view name);

// The ext feature bits that the ext4 driver said, in `lines`, it cannot mount: "Couldn't mount
// because of unsupported optional features (80000)" for incompatible ones, "couldn't mount RDWR
// because of unsupported optional features (400)" for read-only-compatible ones, which refuse
// only a read-write mount.
struct ExtRefusedFeatures {
  std::uint32_t incompatible = 0;
  std::uint32_t read_only_compatible = 0;

  friend bool operator==(const ExtRefusedFeatures&, const ExtRefusedFeatures&) = default;
};
[[nodiscard]] ExtRefusedFeatures ext_refused_features(const std::vector<std::string>& lines);

}  // namespace kelvane
