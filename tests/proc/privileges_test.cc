#include "proc/privileges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {
namespace {

struct MapCase {
  std::string_view uid_map;
  bool every_user;
};

// Only the first user namespace maps every user id, to itself, in one line.
TEST(UidMap, MapsEveryUserOnlyWhenTheWholeRangeIsOneToOne) {
  const MapCase cases[] = {
      {"         0          0 4294967295\n", true},  // as the kernel writes it
      {"0 0 4294967295", true},
      {"0 0 4294967295\n\n", true},
      {"\t0\t0\t4294967295 \n", true},
      {"", false},                                    // a new namespace before its map is written
      {"         0       1000          1\n", false},  // unshare --map-root-user
      {"         0     100000      65536\n", false},  // a container's
      {"         1          1 4294967294\n", false},
      {"         0          0 4294967294\n", false},
      {"         0          0 4294967295\n      1000       1000          1\n", false},
      {"0 0 4294967295 0", false},
      {"0 0", false},
      {"0 0 4294967295x", false},
      {"0x0 0 4294967295", false},
      {"garbage", false},
  };
  for (const MapCase& c : cases) {
    EXPECT_EQ(maps_every_user(c.uid_map), c.every_user)
        << testing::PrintToString(std::string(c.uid_map));
  }
}

struct CapabilityCase {
  std::string_view status;
  std::optional<std::uint64_t> effective;
};

TEST(ProcessStatus, TellsTheEffectiveCapabilities) {
  const CapabilityCase cases[] = {
      {"Name:\tkelvane\nCapInh:\t0000000000000000\nCapPrm:\t000001ffffffffff\n"
       "CapEff:\t000001ffffffffff\nCapBnd:\t000001ffffffffff\n",
       0x1ffffffffffULL},
      {"Name:\tsh\nCapEff:\t0000000000000000\n", 0},
      {"Name:\tsh\nCapEff:\t00000000a80425fb", 0xa80425fbULL},  // the last line, no line feed
      {"CapEff:\t0000000000200000\n", 1ULL << 21},
      {"Name:\tsh\nCapEff: 1f\n", 0x1f},
      {"Name:\tsh\nCapPrm:\t000001ffffffffff\n", std::nullopt},  // no CapEff
      {"Name:\tsh\nCapEff:\t\n", std::nullopt},
      {"Name:\tsh\nCapEff:\tzz\n", std::nullopt},
      {"Name:\tsh\nCapEff:\t10000000000000000\n", std::nullopt},  // more than 64 bits
      {"Name:\tsh\nXCapEff:\t1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const CapabilityCase& c : cases) {
    EXPECT_EQ(effective_capabilities(c.status), c.effective)
        << testing::PrintToString(std::string(c.status));
  }
}

}  // namespace
}  // namespace kelvane
