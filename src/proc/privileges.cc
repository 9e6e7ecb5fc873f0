#include "proc/privileges.h"

#include <linux/capability.h>

#include <array>
#include <string>

#include "base/decimal.h"
#include "base/error.h"
#include "base/file_io.h"
#include "base/lines.h"

namespace kelvane {

namespace {

// The white space that the numbers of uid_map stand in, as the C library's scanners skip it.
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

}  // namespace

bool maps_every_user(std::string_view uid_map) {
  // INSIDE OUTSIDE COUNT: 0 0 4294967295.
  constexpr std::array<std::uint64_t, 3> kWhole = {0, 0, 4294967295U};
  std::size_t count = 0;
  for (const std::string_view word : TextPieces(uid_map, kWhiteSpace, true)) {
    if (count == kWhole.size() || parse_decimal<std::uint64_t>(word) != kWhole[count]) {
      return false;
    }
    ++count;
  }
  return count == kWhole.size();
}

std::optional<std::uint64_t> effective_capabilities(std::string_view status) {
  const std::optional<std::string_view> effective = value_of(status, "CapEff:");
  return effective ? parse_hex<std::uint64_t>(*effective) : std::nullopt;
}

bool in_user_namespace() {
  const Result<std::string> map = read_to_end("/proc/self/uid_map");
  return map && !maps_every_user(*map);
}

bool may_administer() {
  const Result<std::string> status = read_to_end("/proc/self/status");
  const std::optional<std::uint64_t> effective =
      status ? effective_capabilities(*status) : std::nullopt;
  return !effective || ((*effective >> CAP_SYS_ADMIN) & 1U) != 0;
}

}  // namespace kelvane
