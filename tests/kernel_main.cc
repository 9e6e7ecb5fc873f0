// The kernel tests' entry: as root, first a private mount namespace of their own, so
// that nothing a test mounts (or mounts over) outlives the test process or shows
// outside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/namespace.h"

int main(int argc, char** argv) {
  if (::geteuid() == 0) {
    kelvane::testing_support::enter_private_mount_namespace();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
