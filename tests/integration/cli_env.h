// Where the binary, golden files and fixtures are, and running the binary the same way in
// every command-line test (UTC, so that printed local times do not depend on the machine).
#pragma once

#include <string>
#include <vector>

#include "child_process.h"

namespace clitest {

inline const std::string kBinary = VEMBRA_BINARY;
inline const std::string kGolden = VEMBRA_TESTS_DIR "/golden";
inline const std::string kFixtures = VEMBRA_TESTS_DIR "/fixtures";

// cwd, when given, lets a test name files relatively, so outputs that show the path stay the
// same wherever the tree is checked out.
inline testsupport::RunOptions UtcOptions(const std::string& cwd = "") {
  testsupport::RunOptions o;
  o.env["TZ"] = "UTC";
  o.cwd = cwd;
  return o;
}

inline testsupport::RunResult RunCli(const std::vector<std::string>& args,
                                     const std::string& cwd = "") {
  return testsupport::Run(kBinary, args, UtcOptions(cwd));
}

}  // namespace clitest
