// Entry point of every test binary. Log lines are written to stderr only when
// QV_TEST_LOG is set, so that test output stays readable; tests that check
// logging capture records themselves.
//
// With CI=true (the test command sets it, having installed and started all
// that the tests need) a skipped test is a failed one, whichever way it
// skipped: a helper's check, a GTEST_SKIP of its own, or its suite's set-up.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "logging/log.h"
#include "support/services.h"

namespace {

std::string skip_reason(const ::testing::TestResult& result) {
  for (int i = 0; i < result.total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result.GetTestPartResult(i);
    if (part.skipped()) return part.message();
  }
  return "(no reason given)";
}

constexpr std::string_view kSkippedUnderCi =
    "skipped under CI=true, where every test service, user and tool is present: ";

class SkipIsFailure : public ::testing::EmptyTestEventListener {
 public:
  // Still the current test here, so the failure is its own and the printer,
  // which hears of the end after this listener, reports it as failed.
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (info.result()->Skipped()) ADD_FAILURE() << kSkippedUnderCi << skip_reason(*info.result());
  }

  // A skip in a suite's own set-up is the suite's.
  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
    if (suite.ad_hoc_test_result().Skipped()) {
      ADD_FAILURE() << kSkippedUnderCi << suite.name() << ": " << skip_reason(suite.ad_hoc_test_result());
    }
  }
};

// Whether anything skipped that no test's or suite's failure stands for: a
// test left skipped, or the skip of the whole program's set-up.
bool skipped_anything(const ::testing::UnitTest& unit) {
  if (unit.skipped_test_count() > 0 || unit.ad_hoc_test_result().Skipped()) return true;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    if (unit.GetTestSuite(i)->ad_hoc_test_result().Skipped()) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const bool verbose = std::getenv("QV_TEST_LOG") != nullptr;
  qv::log::configure({.level = verbose ? qv::log::Level::Debug : qv::log::Level::Error,
                      .console = verbose ? qv::log::Console::Stderr : qv::log::Console::None});
  const bool ci = qv::test::running_in_ci();
  if (ci) ::testing::UnitTest::GetInstance()->listeners().Append(new SkipIsFailure);
  const int status = RUN_ALL_TESTS();
  if (ci && skipped_anything(*::testing::UnitTest::GetInstance())) {
    std::fputs("a skip under CI=true fails the run\n", stderr);
    return 1;
  }
  return status;
}
