// A private mount namespace, so that nothing a test mounts (or mounts over) outlives the
// process that mounted it or shows outside it.
#pragma once

namespace kelvane::testing_support {

// Leaves the caller's mount namespace for a copy of its own in which every mount is
// private (no mount or unmount travels back). On failure it says why on standard error
// and ends the process with status 1: a test must not go on mounting in the system's
// namespace.
void enter_private_mount_namespace();

}  // namespace kelvane::testing_support
