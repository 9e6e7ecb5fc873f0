// For tests only, not part of the tool: the way into the two-step binding (LOOP_SET_FD, then
// LOOP_SET_STATUS64) on a kernel that knows LOOP_CONFIGURE, where attach() never takes it.
#pragma once

#include "loop/loop_device.h"

namespace kelvane::loop_testing {

struct Access {
  [[nodiscard]] static LoopBinding in_two_steps(LoopBinding binding) {
    binding.two_steps_ = true;
    return binding;
  }
};

// `binding`, bound in two steps whatever the kernel knows.
[[nodiscard]] inline LoopBinding in_two_steps(const LoopBinding& binding) {
  return Access::in_two_steps(binding);
}

}  // namespace kelvane::loop_testing
