// Value-parameterised cases print as their names, so the test list (and ctest's) reads the same
// from run to run instead of showing a case's bytes. Google Test looks for PrintTo in the
// namespace of the case type, so a test file brings this one there with
// `using testsupport::PrintTo;` next to its case types.
#pragma once

#include <ostream>

namespace testsupport {

template <typename Case>
requires requires(const Case& testCase) { testCase.name; }
void PrintTo(const Case& testCase, std::ostream* stream) { *stream << testCase.name; }

}  // namespace testsupport
