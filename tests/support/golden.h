// Golden files: expected outputs kept as readable files next to the tests. Run a test with
// VEMBRA_UPDATE_GOLDEN=1 to rewrite the files from what the code now produces (then review
// the diff before committing it).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

// Compares actual with the file dir/name; on a difference reports the first differing line.
// Use as EXPECT_TRUE(MatchesGolden(...)).
::testing::AssertionResult MatchesGolden(const std::string& dir, const std::string& name,
                                         const std::string& actual);

}  // namespace testsupport
