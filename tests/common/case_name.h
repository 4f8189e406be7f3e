// Test helper: names a parameterised GoogleTest case after its row's description.
#ifndef HALDO_TESTS_CASE_NAME_H
#define HALDO_TESTS_CASE_NAME_H

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace haldo_test {

// The row's `what` with every character that a test name cannot hold turned into '_'.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& param) {
  std::string name = param.param.what;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

}  // namespace haldo_test

#endif  // HALDO_TESTS_CASE_NAME_H
