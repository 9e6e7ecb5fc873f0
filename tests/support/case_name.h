// Names for value-parameterised tests: a table's cases carry their own.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kelvane::testing_support {

// The name generator for INSTANTIATE_TEST_SUITE_P over cases with a `name` member
// (letters and digits only, as GoogleTest wants).
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

}  // namespace kelvane::testing_support
