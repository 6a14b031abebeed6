// Access to the test services that scripts/test-services starts. With CI=true
// a missing service fails the test; elsewhere the test is skipped with a
// message saying which service is missing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qv::test {

bool running_in_ci();

// The first line a helper program writes on `fd` (its address or port),
// without the newline; empty when none came within `limit`.
std::string read_first_line(int fd, std::chrono::milliseconds limit = std::chrono::seconds(30));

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
