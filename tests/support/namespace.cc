/*
 * Detaches the calling process from the system's mounts, first copying the namespace and then
 * stopping propagation.
 */
#include "support/namespace.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvane::testing_support {

void enter_private_mount_namespace() {
  // A copied mount keeps its propagation type, so a shared one would still pass changes back.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "cannot enter a private mount namespace: %s\n", std::strerror(errno));
    std::_Exit(1);
  }
}

}  // namespace kelvane::testing_support
