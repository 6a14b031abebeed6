// Fixtures written by Debian's Python (zipfile, python-docx, Pillow): the
// test hands a script and its arguments to /usr/bin/python3.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/services.h"

namespace qv::test {

// Whether /usr/bin/python3 can import every module named.
bool python_has_modules(const std::vector<std::string>& modules);

// Runs the script with the arguments (sys.argv[1:]) and returns its stdout.
// Throws std::runtime_error with its stderr when it fails.
std::string run_python(std::string_view script, const std::vector<std::string>& args = {});

}  // namespace qv::test

// Skips (or, under CI, fails) the current test when a module is missing.
#define QV_REQUIRE_PYTHON_MODULES(...)                                                       \
  do {                                                                                       \
    if (!::qv::test::python_has_modules({__VA_ARGS__})) {                                   \
      if (::qv::test::running_in_ci()) FAIL() << "python module missing: " #__VA_ARGS__;     \
      GTEST_SKIP() << "python module missing: " #__VA_ARGS__ " (run scripts/install-deps)"; \
    }                                                                                        \
  } while (0)
