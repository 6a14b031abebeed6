// Files read whole and LibreOffice's headless conversions, for the tests
// that use office programs as oracles.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/process.h"

namespace qv::test {

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Converts with LibreOffice headless into `folder`, with its own profile.
inline std::filesystem::path convert(const std::filesystem::path& source, const std::string& filter,
                                     const std::string& extension, const std::filesystem::path& folder) {
  ProcessSpec spec;
  spec.program = "/usr/bin/soffice";
  spec.args = {"-env:UserInstallation=file://" + (folder / "profile").string(), "--headless", "--convert-to",
               extension + ":" + filter, "--outdir", (folder / "out").string(), source.string()};
  const auto output = run_and_capture(spec, std::chrono::minutes(3));
  if (!output || output->exit_code != 0) {
    ADD_FAILURE() << "soffice failed: " << (output ? output->stderr_bytes : "not started");
  }
  return folder / "out" / (source.stem().string() + "." + extension);
}

}  // namespace qv::test
