#include "keybindings/import_export.h"

#include <fmt/format.h>

#include "errors/app_error.h"
#include "json/decode.h"
#include "json/error.h"
#include "json/write.h"
#include "keybindings/rules.h"

namespace qv {

AppError keybindings_import_too_large_error() {
  return validation_error("O arquivo de atalhos ultrapassa o limite de 1 MiB.");
}

AppError keybindings_export_too_large_error() {
  return validation_error("A exportação de atalhos ultrapassa o limite de 1 MiB.");
}

std::string keybindings_export(KeybindingStore& store) {
  KeybindingSnapshot snapshot = store.snapshot();
  KeybindingExportFile file{std::string(kKeybindingsExportFormat), kKeybindingsExportVersion,
                            std::move(snapshot.bindings)};
  return json::write_pretty(json::encode(file));
}

KeybindingSnapshot keybindings_import(KeybindingStore& store, std::uint64_t expected_revision,
                                      std::string_view contents, KeybindingImportMode mode) {
  store.refuse_if_read_only();
  if (contents.size() > kMaxKeybindingsFileBytes) throw keybindings_import_too_large_error();
  KeybindingExportFile file;
  try {
    file = json::decode_text<KeybindingExportFile>(contents);
  } catch (const json::Error&) {
    throw validation_error("O arquivo de atalhos não contém JSON válido.");
  }
  if (file.format != kKeybindingsExportFormat) {
    throw validation_error("O arquivo selecionado não é uma exportação de atalhos do Quorvalent.");
  }
  if (file.schema_version != kKeybindingsExportVersion) {
    throw validation_error(fmt::format("A exportação usa schemaVersion {}, mas esta versão suporta {}.",
                                       file.schema_version, kKeybindingsExportVersion));
  }
  validate_keybinding_overrides(file.bindings);
  return apply_keybinding_import(store, expected_revision, std::move(file.bindings), mode);
}

}  // namespace qv
