// Access to the test services that scripts/test-services starts. With CI=true
// a missing service fails the test; elsewhere the test is skipped with a
// message saying which service is missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::test {

bool running_in_ci();
// The value of an environment variable exported by scripts/test-services.
std::optional<std::string> service_env(std::string_view name);

}  // namespace qv::test

// Skips (or, under CI, fails) the current test when `var` is not set.
#define QV_REQUIRE_SERVICE(var)                                                        \
  do {                                                                                 \
    if (!::qv::test::service_env(var)) {                                               \
      if (::qv::test::running_in_ci()) FAIL() << "test service missing: " << (var);    \
      GTEST_SKIP() << "test service missing: " << (var)                                \
                   << " (start it with scripts/test-services)";                        \
    }                                                                                  \
  } while (0)
