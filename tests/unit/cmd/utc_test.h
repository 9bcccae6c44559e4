// Tests that print local times run in UTC so that the expected text is the same everywhere.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace cmd {

class UtcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

}  // namespace cmd
