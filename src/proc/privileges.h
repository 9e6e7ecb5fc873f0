// What this process may do, as /proc/self tells: the user namespace it runs in and the
// capabilities it has in effect.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvane {

// Whether a uid_map text maps the whole range of user ids one to one, as the first user
// namespace does: the one line "0 0 4294967295" (the kernel pads its numbers with spaces), and
// nothing else in the text.
[[nodiscard]] bool maps_every_user(std::string_view uid_map);

// The capabilities in effect, from the line "CapEff:\t000001ffffffffff" (hexadecimal) of a
// /proc/PID/status text; nothing when it has no such line or the line holds no such number.
[[nodiscard]] std::optional<std::uint64_t> effective_capabilities(std::string_view status);

// Whether this process runs in a user namespace: its uid_map, where it can be read, does not
// map the whole range one to one.
[[nodiscard]] bool in_user_namespace();

// Whether this process has the capability CAP_SYS_ADMIN in effect, as /proc/self/status tells;
// true when it does not tell.
[[nodiscard]] bool may_administer();

}  // namespace kelvane
