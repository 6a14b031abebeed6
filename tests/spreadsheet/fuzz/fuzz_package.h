// Shared by the fuzz targets: a package around one fuzzed part, read the
// way the commands read it. Only AppError may come out; anything else is a
// finding.
#pragma once

#include <cstdint>
#include <string>

#include "../package_builder.h"
#include "errors/app_error.h"
#include "spreadsheet/read/read.h"

namespace qv::fuzz {

inline void read_as(const std::string& path, const std::string& bytes) {
  try {
    read_spreadsheet(path, bytes);
  } catch (const AppError&) {
  }
}

// The parts are stored, so that building the package costs little.
inline std::string stored_package(std::vector<test::Part> parts) {
  for (auto& part : parts) part.method = 0;
  return test::zip_parts(parts);
}

}  // namespace qv::fuzz
