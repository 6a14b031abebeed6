// The keybinding store: the user's overrides in "keybindings.json", guarded
// by a revision that every change names and raises by one, so that a window
// that changes the overrides from a stale view is refused. When the file
// cannot be used safely at start-up the store runs read-only for the whole
// run: it holds nothing, refuses every change and never writes the file, so
// that the user's file stays as it was for repair.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keybindings/records.h"
#include "runtime/sync.h"

namespace qv {

class StoreNotices;

inline constexpr std::string_view kKeybindingsFile = "keybindings.json";
inline constexpr std::uint32_t kKeybindingsSchemaVersion = 1;

class KeybindingStore {
 public:
  KeybindingStore(std::filesystem::path path, std::optional<std::string> read_only_reason, KeybindingData data);

  const std::filesystem::path& path() const { return path_; }
  // Fixed before the store is shared; read without the lock.
  const std::optional<std::string>& read_only_reason() const { return read_only_reason_; }

  // The state as the UI sees it. Throws the internal AppError when the lock
  // is poisoned.
  KeybindingSnapshot snapshot();

  // Throws the read-only refusal when the store runs read-only.
  void refuse_if_read_only() const;

  // Under the lock: compares the revision, lets `build` turn a copy of the
  // overrides into the candidate, validates it, saves it with the next
  // revision and only then replaces the data. Every failure leaves memory
  // and file as they were. Throws AppError.
  void commit(std::uint64_t expected_revision, const std::function<void(std::vector<KeybindingOverride>&)>& build);

 private:
  Guarded<KeybindingData>::Guard lock_data();

  const std::filesystem::path path_;
  const std::optional<std::string> read_only_reason_;
  Guarded<KeybindingData> data_;
};

// Creates the data folder (its failure is the only error) and loads
// "keybindings.json". A file that cannot be loaded, or that has another
// schema version, starts the store read-only; a file of version 1 whose
// overrides break a rule fails the load. Throws AppError.
std::shared_ptr<KeybindingStore> load_keybindings(const std::filesystem::path& data_dir,
                                                  StoreNotices* notices = nullptr);

KeybindingSnapshot keybindings_snapshot(KeybindingStore& store);
KeybindingSnapshot keybindings_set(KeybindingStore& store, std::uint64_t expected_revision,
                                   const KeybindingScope& scope, std::string_view command_id,
                                   const std::optional<std::string>& binding);
KeybindingSnapshot keybindings_reset(KeybindingStore& store, std::uint64_t expected_revision,
                                     const KeybindingScope& scope, std::string_view command_id);
KeybindingSnapshot keybindings_reset_scope(KeybindingStore& store, std::uint64_t expected_revision,
                                           const KeybindingScope& scope);

// Replaces, or merges into, the stored overrides. The caller has made the
// read-only refusal and validated `imported`. Throws AppError.
KeybindingSnapshot apply_keybinding_import(KeybindingStore& store, std::uint64_t expected_revision,
                                           std::vector<KeybindingOverride> imported, KeybindingImportMode mode);

}  // namespace qv
