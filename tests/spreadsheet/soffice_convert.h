// LibreOffice headless conversions for the oracle tests: each run gets its
// own profile folder, so runs side by side do not share a lock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "runtime/process.h"
#include "support/services.h"

namespace qv::test {

inline constexpr const char* kSoffice = "/usr/bin/soffice";

// Converts `source` with the filter into `folder`/out; the converted file's
// path. A failed conversion is a test failure. The profile lies beside
// `folder`, so that the conversions of one test set it up once.
inline std::filesystem::path soffice_convert(const std::filesystem::path& source, const std::string& filter,
                                             const std::string& extension, const std::filesystem::path& folder) {
  ProcessSpec spec;
  spec.program = kSoffice;
  spec.args = {"-env:UserInstallation=file://" + (folder.parent_path() / "soffice-profile").string(),
               "--headless",
               "--convert-to",
               filter.empty() ? extension : extension + ":" + filter,
               "--outdir",
               (folder / "out").string(),
               source.string()};
  const auto output = run_and_capture(spec, std::chrono::minutes(3));
  if (!output || output->exit_code != 0) {
    ADD_FAILURE() << "soffice failed: " << (output ? output->stderr_bytes : "not started");
  }
  return folder / "out" / (source.stem().string() + "." + extension);
}

}  // namespace qv::test

// Skips (or, under CI, fails) the current test when LibreOffice is missing.
#define QV_REQUIRE_SOFFICE()                                        \
  do {                                                              \
    if (!std::filesystem::exists(::qv::test::kSoffice)) {           \
      if (::qv::test::running_in_ci()) FAIL() << "soffice missing"; \
      GTEST_SKIP() << "soffice missing (run scripts/install-deps)"; \
    }                                                               \
  } while (0)
