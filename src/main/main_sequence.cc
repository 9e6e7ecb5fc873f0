#include "main_sequence.h"

namespace kelvane {

int run_main_sequence(int, char**) { return 0; }

}  // namespace kelvane
