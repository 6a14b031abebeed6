// The keybinding overrides leave the workbench as one pretty JSON text and
// come back into it by merge or by replacement, guarded by the revision the
// UI last saw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "errors/app_error.h"
#include "json/decode.h"
#include "keybindings/records.h"
#include "keybindings/store.h"

namespace qv {

inline constexpr std::string_view kKeybindingsExportFormat = "quorvalent-keybindings";
inline constexpr std::uint32_t kKeybindingsExportVersion = 1;
// Limit of the file read, the text written and the text imported.
inline constexpr std::size_t kMaxKeybindingsFileBytes = 1048576;

struct KeybindingExportFile {
  std::string format;
  std::uint32_t schema_version = 0;
  std::vector<KeybindingOverride> bindings;
};

AppError keybindings_import_too_large_error();
AppError keybindings_export_too_large_error();

// The export text of every override, read-only stores included.
std::string keybindings_export(KeybindingStore& store);

// Checks the text (read-only store, size, JSON form, marker, version, the
// rules of the list) and applies it. Throws AppError.
KeybindingSnapshot keybindings_import(KeybindingStore& store, std::uint64_t expected_revision,
                                      std::string_view contents, KeybindingImportMode mode);

}  // namespace qv

template <>
struct qv::json::Codec<qv::KeybindingExportFile> : qv::json::Record<qv::KeybindingExportFile> {
  static constexpr std::string_view name = "KeybindingExportFile";
  static constexpr auto fields = std::tuple{
      Field{"format", &KeybindingExportFile::format},
      Field{"schemaVersion", &KeybindingExportFile::schema_version},
      Field{"bindings", &KeybindingExportFile::bindings},
  };
};
