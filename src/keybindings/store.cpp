#include "keybindings/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>

#include "errors/error_mapping.h"
#include "json/declared_forms.h"
#include "json/tagged.h"
#include "keybindings/rules.h"
#include "logging/log.h"
#include "storage/json_store.h"

namespace qv {
namespace {

constexpr std::string_view kReadOnlySuggestion =
    "Preserve keybindings.json e restaure um backup compatível antes de alterar atalhos.";

AppError revision_conflict() {
  return app_error_with_suggestion(validation_error("Os atalhos foram alterados em outra janela."),
                                   "Recarregue as configurações e tente novamente.");
}

std::uint64_t next_revision(std::uint64_t revision) {
  return revision == std::numeric_limits<std::uint64_t>::max() ? revision : revision + 1;
}

void remove_override(std::vector<KeybindingOverride>& overrides, const KeybindingScope& scope,
                     std::string_view command_id) {
  std::erase_if(overrides, [&](const KeybindingOverride& entry) {
    return entry.scope == scope && entry.command_id == command_id;
  });
}

}  // namespace

KeybindingStore::KeybindingStore(std::filesystem::path path, std::optional<std::string> read_only_reason,
                                 KeybindingData data)
    : path_(std::move(path)),
      read_only_reason_(std::move(read_only_reason)),
      data_("lock de atalhos envenenado", std::move(data)) {}

Guarded<KeybindingData>::Guard KeybindingStore::lock_data() {
  try {
    return data_.lock();
  } catch (const LockPoisoned&) {
    throw internal_error("estado de atalhos indisponível");
  }
}

KeybindingSnapshot KeybindingStore::snapshot() {
  KeybindingSnapshot snapshot;
  {
    auto data = lock_data();
    snapshot.revision = data->revision;
    snapshot.bindings = data->bindings;
  }
  snapshot.schema_version = kKeybindingsSchemaVersion;
  snapshot.read_only_reason = read_only_reason_;
  sort_keybinding_overrides(snapshot.bindings);
  return snapshot;
}

void KeybindingStore::refuse_if_read_only() const {
  if (read_only_reason_) throw app_error_with_suggestion(validation_error(*read_only_reason_), kReadOnlySuggestion);
}

void KeybindingStore::commit(std::uint64_t expected_revision,
                             const std::function<void(std::vector<KeybindingOverride>&)>& build) {
  std::exception_ptr refusal;
  {
    auto data = lock_data();
    // AppErrors are carried out of the locked region: an ordinary refusal or
    // a failed save must not poison the lock.
    try {
      if (expected_revision != data->revision) throw revision_conflict();
      std::vector<KeybindingOverride> candidate = data->bindings;
      build(candidate);
      validate_keybinding_overrides(candidate);
      KeybindingData next{kKeybindingsSchemaVersion, next_revision(data->revision), std::move(candidate)};
      save_json_store(path_, next);
      *data = std::move(next);
    } catch (const AppError&) {
      refusal = std::current_exception();
    }
  }
  if (refusal) std::rethrow_exception(refusal);
}

std::shared_ptr<KeybindingStore> load_keybindings(const std::filesystem::path& data_dir,
                                                  StoreNotices* notices) {
  ensure_data_folder(data_dir);
  std::filesystem::path path = data_dir / kKeybindingsFile;

  std::optional<std::string> read_only_reason;
  KeybindingData data;
  try {
    data = load_json_store<KeybindingData>(path, KeybindingData{}, notices);
    if (data.schema_version != kKeybindingsSchemaVersion) {
      read_only_reason = fmt::format("O arquivo de atalhos usa schemaVersion {}, mas esta versão suporta até {}.",
                                     data.schema_version, kKeybindingsSchemaVersion);
    }
  } catch (const AppError& error) {
    read_only_reason = "O arquivo de atalhos não pôde ser carregado com segurança: " + error.message;
  }

  if (read_only_reason) {
    log::error(log::kKeybindings, "keybindings iniciadas em modo somente leitura",
               {{"path", path}, {"reason", *read_only_reason}});
    data = KeybindingData{};
  }
  data.schema_version = kKeybindingsSchemaVersion;
  // Bindings are brought into canonical text and order in memory only; the
  // file changes with the next successful change.
  if (!read_only_reason) validate_keybinding_overrides(data.bindings);
  return std::make_shared<KeybindingStore>(std::move(path), std::move(read_only_reason), std::move(data));
}

KeybindingSnapshot keybindings_snapshot(KeybindingStore& store) { return store.snapshot(); }

KeybindingSnapshot keybindings_set(KeybindingStore& store, std::uint64_t expected_revision,
                                   const KeybindingScope& scope, std::string_view command_id,
                                   const std::optional<std::string>& binding) {
  store.refuse_if_read_only();
  validate_keybinding_scope(scope);
  validate_keybinding_command_id(command_id);
  std::optional<std::string> canonical;
  if (binding) canonical = normalize_key_binding(*binding);
  store.commit(expected_revision, [&](std::vector<KeybindingOverride>& overrides) {
    remove_override(overrides, scope, command_id);
    overrides.push_back(KeybindingOverride{scope, std::string(command_id), canonical});
  });
  return store.snapshot();
}

KeybindingSnapshot keybindings_reset(KeybindingStore& store, std::uint64_t expected_revision,
                                     const KeybindingScope& scope, std::string_view command_id) {
  store.refuse_if_read_only();
  validate_keybinding_scope(scope);
  validate_keybinding_command_id(command_id);
  store.commit(expected_revision,
               [&](std::vector<KeybindingOverride>& overrides) { remove_override(overrides, scope, command_id); });
  return store.snapshot();
}

KeybindingSnapshot keybindings_reset_scope(KeybindingStore& store, std::uint64_t expected_revision,
                                           const KeybindingScope& scope) {
  store.refuse_if_read_only();
  validate_keybinding_scope(scope);
  store.commit(expected_revision, [&](std::vector<KeybindingOverride>& overrides) {
    std::erase_if(overrides, [&](const KeybindingOverride& entry) { return entry.scope == scope; });
  });
  return store.snapshot();
}

KeybindingSnapshot apply_keybinding_import(KeybindingStore& store, std::uint64_t expected_revision,
                                           std::vector<KeybindingOverride> imported, KeybindingImportMode mode) {
  store.commit(expected_revision, [&](std::vector<KeybindingOverride>& overrides) {
    if (mode == KeybindingImportMode::Replace) overrides.clear();
    for (KeybindingOverride& entry : imported) {
      remove_override(overrides, entry.scope, entry.command_id);
      overrides.push_back(std::move(entry));
    }
  });
  return store.snapshot();
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::KeybindingScope> {
  using Form = Tagged<qv::KeybindingScope, JsonForm>;
  struct User {};
  struct Workspace {
    std::string workspace_id;
  };
  static constexpr std::string_view name = "KeybindingScope";
  static constexpr std::string_view tag = "kind";
  static constexpr bool kSequenceForm = false;
  static constexpr auto variants =
      std::tuple{Variant<User>{"user", "User"},
                 Variant{"workspace", "Workspace", std::tuple{Field{"workspaceId", &Workspace::workspace_id}}}};

  static qv::KeybindingScope make(User) { return qv::KeybindingScope::user(); }
  static qv::KeybindingScope make(Workspace workspace) {
    return qv::KeybindingScope::workspace(std::move(workspace.workspace_id));
  }
  template <class F>
  static void visit(const qv::KeybindingScope& scope, F&& write) {
    if (scope.is_user()) {
      write(User{});
    } else {
      write(Workspace{*scope.workspace_id});
    }
  }
};

template <>
struct JsonForm<qv::KeybindingOverride> {
  using Form = Record<qv::KeybindingOverride, JsonForm>;
  static constexpr std::string_view name = "KeybindingOverride";
  static constexpr auto fields = std::tuple{
      Field{"scope", &KeybindingOverride::scope},
      Field{"commandId", &KeybindingOverride::command_id},
      Field{"binding", &KeybindingOverride::binding},
  };
};

template <>
struct JsonForm<qv::KeybindingData> {
  using Form = Record<qv::KeybindingData, JsonForm>;
  static constexpr std::string_view name = "KeybindingData";
  static constexpr auto fields = std::tuple{
      Field{"schemaVersion", &KeybindingData::schema_version},
      Field{"revision", &KeybindingData::revision},
      Field{"bindings", &KeybindingData::bindings},
  };
};

template <>
struct JsonForm<qv::KeybindingSnapshot> {
  using Form = Record<qv::KeybindingSnapshot, JsonForm>;
  static constexpr std::string_view name = "KeybindingSnapshot";
  static constexpr auto fields = std::tuple{
      Field{"schemaVersion", &KeybindingSnapshot::schema_version},
      Field{"revision", &KeybindingSnapshot::revision},
      Field{"readOnlyReason", &KeybindingSnapshot::read_only_reason},
      Field{"bindings", &KeybindingSnapshot::bindings},
  };
};

template <>
struct JsonForm<qv::KeybindingImportMode> {
  using Form = Enum<qv::KeybindingImportMode, JsonForm>;
  static constexpr std::string_view name = "KeybindingImportMode";
  static constexpr std::array variants{
      std::pair{KeybindingImportMode::Merge, std::string_view("merge")},
      std::pair{KeybindingImportMode::Replace, std::string_view("replace")},
  };
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::KeybindingOverride)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::KeybindingData)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::KeybindingSnapshot)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::KeybindingImportMode)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::KeybindingScope)

}  // namespace qv::json
