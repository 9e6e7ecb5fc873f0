#include "proc/partitions.h"

#include <sys/sysmacros.h>

#include <array>

#include "base/decimal.h"
#include "base/lines.h"

namespace kelvane {

std::optional<PartitionLine> parse_partition_line(std::string_view line) {
  std::array<std::string_view, 4> fields;
  std::size_t count = 0;
  for (const std::string_view word : words_of(line)) {
    fields[count++] = word;
    if (count == fields.size()) {
      break;
    }
  }
  if (count < fields.size()) {
    return std::nullopt;
  }
  const std::optional<unsigned> major = parse_decimal<unsigned>(fields[0]);
  const std::optional<unsigned> minor = parse_decimal<unsigned>(fields[1]);
  const std::optional<std::uint64_t> blocks = parse_decimal<std::uint64_t>(fields[2]);
  if (!major || !minor || !blocks) {
    return std::nullopt;
  }
  return PartitionLine{::makedev(*major, *minor), *blocks, fields[3]};
}

}  // namespace kelvane
