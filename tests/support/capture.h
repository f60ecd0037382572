// What a piece of code prints: the program's command classes report progress on standard
// output and failures on standard error, and tests check both.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace testsupport {

struct Output {
  std::string out;
  std::string err;
};

inline Output capture(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  action();
  Output output;
  output.err = testing::internal::GetCapturedStderr();
  output.out = testing::internal::GetCapturedStdout();
  return output;
}

}  // namespace testsupport
