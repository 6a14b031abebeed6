// Helpers shared by the import tests: converting a text as the preview does,
// reading fixture files, and expecting a particular AppError.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "apiclient/import.h"
#include "apiclient/import_convert.h"
#include "errors/app_error.h"
#include "support/app_errors.h"
#include "support/temp_dir.h"

namespace qv::test {

inline std::filesystem::path import_fixture(std::string_view name) {
  const char* source = std::getenv("QV_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "tests/apiclient/fixtures" / name;
}

// The text recognised, converted and checked, as the preview does with a file.
inline ApiImportData convert_text(std::string_view text) {
  ApiImportData data = convert_import_tree(read_import_tree(text));
  validate_api_import(data);
  return data;
}

inline ApiImportData convert_fixture(std::string_view name) { return convert_text(read_file(import_fixture(name))); }

inline std::string conversion_error(std::string_view text) {
  return error_of([&] { convert_text(text); }).message;
}

}  // namespace qv::test
