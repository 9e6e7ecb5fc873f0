#include "proc/partitions.h"

#include <sys/sysmacros.h>

#include <array>
#include <cstdint>

#include "base/checked.h"
#include "base/decimal.h"
#include "base/lines.h"

namespace kelvane {

std::uint64_t PartitionLine::bytes_at_most() const {
  return saturated_product(saturated_sum(blocks, 1), 1024);
}

std::optional<PartitionLine> parse_partition_line(std::string_view line) {
  const std::optional<std::array<std::string_view, 4>> words = first_words<4>(line);
  if (!words) {
    return std::nullopt;
  }
  const std::array<std::string_view, 4>& fields = *words;
  const std::optional<unsigned> major = parse_decimal<unsigned>(fields[0]);
  const std::optional<unsigned> minor = parse_decimal<unsigned>(fields[1]);
  const std::optional<std::uint64_t> blocks = parse_decimal<std::uint64_t>(fields[2]);
  if (!major || !minor || !blocks) {
    return std::nullopt;
  }
  return PartitionLine{::makedev(*major, *minor), *blocks, fields[3]};
}

}  // namespace kelvane
