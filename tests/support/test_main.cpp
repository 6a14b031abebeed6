// Entry point of every test binary. Log lines are written to stderr only when
// QV_TEST_LOG is set, so that test output stays readable; tests that check
// logging capture records themselves.
#include <cstdlib>

#include <gtest/gtest.h>

#include "logging/log.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const bool verbose = std::getenv("QV_TEST_LOG") != nullptr;
  qv::log::configure({.level = verbose ? qv::log::Level::Debug : qv::log::Level::Error,
                      .console = verbose ? qv::log::Console::Stderr : qv::log::Console::None});
  return RUN_ALL_TESTS();
}
