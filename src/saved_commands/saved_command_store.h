// Command lines the user keeps per connection profile under a short label, in
// "saved_commands.json" (a bare array of every profile's commands in creation
// order). They are only stored and listed, never run.
// A lock found poisoned throws LockPoisoned "lock de comandos salvos envenenado".
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec_fwd.h"
#include "runtime/sync.h"

namespace qv {

class StoreNotices;

inline constexpr std::string_view kSavedCommandsFile = "saved_commands.json";
inline constexpr std::string_view kSavedCommandsLockPoisoned = "lock de comandos salvos envenenado";

struct SavedCommand {
  std::string id;
  std::string profile_id;  // as received; never looked up
  std::string label;
  std::string command;
  std::string created_at;

  friend bool operator==(const SavedCommand&, const SavedCommand&) = default;
};

class SavedCommandStore {
 public:
  SavedCommandStore(std::filesystem::path path, std::vector<SavedCommand> commands);

  const std::filesystem::path& path() const { return path_; }

  // The commands of exactly this profile id, sorted by label ignoring case.
  std::vector<SavedCommand> list_saved_commands(std::string_view profile_id);
  SavedCommand create_saved_command(const std::string& profile_id, const std::string& label,
                                    const std::string& command);
  void delete_saved_command(std::string_view id);
  // Removes every command of the profile; writes the file even when there
  // was none.
  void delete_profile_saved_commands(std::string_view profile_id);

 private:
  const std::filesystem::path path_;
  Guarded<std::vector<SavedCommand>> commands_;
};

std::shared_ptr<SavedCommandStore> load_saved_commands_store(const std::filesystem::path& data_dir,
                                                             StoreNotices* notices = nullptr);

}  // namespace qv

template <>
struct qv::json::Codec<qv::SavedCommand> : qv::json::Declared<qv::SavedCommand> {};
QV_JSON_DECLARED(qv::SavedCommand)
