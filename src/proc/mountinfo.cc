#include "proc/mountinfo.h"

#include "base/decimal.h"
#include "base/device_number.h"
#include "base/lines.h"

namespace kelvane {

namespace {

// `field` with mountinfo's escapes undone: a backslash and three octal digits are the byte
// they write; any other backslash stands for itself.
std::string unescape_mountinfo(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        field.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

std::optional<MountInfo> parse_mountinfo_line(std::string_view line) {
  const TextPieces fields = fields_of(line);
  TextPieces::iterator field = fields.begin();
  // The next field, or nothing at the end of the line.
  const auto next = [&]() -> std::optional<std::string_view> {
    if (field == fields.end()) {
      return std::nullopt;
    }
    return *field++;
  };
  const std::optional<std::string_view> id = next();
  const std::optional<std::string_view> parent = next();
  const std::optional<std::string_view> device = next();
  const std::optional<std::string_view> root = next();
  const std::optional<std::string_view> mount_point = next();
  const std::optional<std::string_view> options = next();
  if (!options) {
    return std::nullopt;
  }
  // The optional fields ("shared:1", "master:2", ...), as many as there are, up to the "-".
  std::optional<std::string_view> optional = next();
  while (optional && *optional != "-") {
    optional = next();
  }
  const std::optional<std::string_view> type = next();
  const std::optional<std::string_view> source = next();
  if (!source) {
    return std::nullopt;
  }
  MountInfo mount;
  const std::optional<int> id_number = parse_decimal<int>(*id);
  const std::optional<int> parent_number = parse_decimal<int>(*parent);
  const std::optional<std::uint64_t> device_number = parse_device_text(*device);
  if (!id_number || !parent_number || !device_number) {
    return std::nullopt;
  }
  mount.id = *id_number;
  mount.parent = *parent_number;
  mount.device = *device_number;
  mount.root = unescape_mountinfo(*root);
  mount.mount_point = unescape_mountinfo(*mount_point);
  mount.options = unescape_mountinfo(*options);
  mount.type = unescape_mountinfo(*type);
  mount.source = unescape_mountinfo(*source);
  return mount;
}

std::vector<MountInfo> parse_mountinfo(std::string_view text) {
  std::vector<MountInfo> mounts;
  for (const std::string_view line : lines_of(text)) {
    if (std::optional<MountInfo> mount = parse_mountinfo_line(line)) {
      mounts.push_back(std::move(*mount));
    }
  }
  return mounts;
}

}  // namespace kelvane
