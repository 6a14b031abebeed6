// The tables generated for the tests from fixture folders.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "context/embedded_assets.h"
#include "support/temp_dir.h"
#include "text/base64.h"
#include "text/digest.h"

namespace qv::context {

// tests/context/fixture_ui: two pages with style elements (one with an
// inline script), scripts whose byte order and upper-cased order differ, a
// style sheet, an image, a name with a space, and docs/index.html.
EmbeddedAssetTable fixture_asset_table();
// 300 files of assorted names under /assets/, no page.
EmbeddedAssetTable many_asset_table();

inline std::string sha256_source(std::string_view bytes) {
  const auto digest = text::sha256_bytes(bytes);
  return "'sha256-" + text::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
         "'";
}

// Every regular file below a folder by asset path, with its bytes.
inline std::map<std::string, std::string> files_below(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    files.emplace("/" + entry.path().lexically_relative(root).generic_string(), test::read_file(entry.path()));
  }
  return files;
}

}  // namespace qv::context
