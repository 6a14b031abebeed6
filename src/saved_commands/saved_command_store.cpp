#include "saved_commands/saved_command_store.h"

#include <algorithm>
#include <optional>

#include "errors/app_error.h"
#include "profiles/name_order.h"
#include "profiles/profile_store.h"
#include "storage/json_store.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace qv {
namespace {

// Saves under the lock and hands the failure out of the locked scope, where
// it is thrown without poisoning the lock.
std::optional<AppError> try_save(const std::filesystem::path& path, const std::vector<SavedCommand>& commands) {
  try {
    save_json_store(path, commands);
  } catch (const AppError& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace

SavedCommandStore::SavedCommandStore(std::filesystem::path path, std::vector<SavedCommand> commands)
    : path_(std::move(path)), commands_(std::string(kSavedCommandsLockPoisoned), std::move(commands)) {}

std::vector<SavedCommand> SavedCommandStore::list_saved_commands(std::string_view profile_id) {
  std::vector<SavedCommand> matching;
  {
    auto commands = commands_.lock();
    for (const SavedCommand& command : *commands) {
      if (command.profile_id == profile_id) matching.push_back(command);
    }
  }
  sort_by_folded_name(matching, [](const SavedCommand& c) -> const std::string& { return c.label; });
  return matching;
}

SavedCommand SavedCommandStore::create_saved_command(const std::string& profile_id, const std::string& label,
                                                     const std::string& command) {
  const std::string_view trimmed_label = text::trim_white_space(label);
  const std::string_view trimmed_command = text::trim_white_space(command);
  if (trimmed_label.empty()) throw validation_error("Informe um nome para o comando.");
  if (trimmed_command.empty()) throw validation_error("Informe o comando a ser salvo.");
  SavedCommand record{text::new_uuid_v4(), profile_id, std::string(trimmed_label), std::string(trimmed_command),
                      profile_timestamp_now()};
  std::optional<AppError> failure;
  {
    auto commands = commands_.lock();
    commands->push_back(record);
    failure = try_save(path_, *commands);
  }
  if (failure) throw *failure;
  return record;
}

void SavedCommandStore::delete_saved_command(std::string_view id) {
  bool removed = false;
  std::optional<AppError> failure;
  {
    auto commands = commands_.lock();
    removed = std::erase_if(*commands, [id](const SavedCommand& c) { return c.id == id; }) > 0;
    if (removed) failure = try_save(path_, *commands);
  }
  if (!removed) throw not_found_error("comando salvo");
  if (failure) throw *failure;
}

void SavedCommandStore::delete_profile_saved_commands(std::string_view profile_id) {
  std::optional<AppError> failure;
  {
    auto commands = commands_.lock();
    std::erase_if(*commands, [profile_id](const SavedCommand& c) { return c.profile_id == profile_id; });
    failure = try_save(path_, *commands);
  }
  if (failure) throw *failure;
}

std::shared_ptr<SavedCommandStore> load_saved_commands_store(const std::filesystem::path& data_dir) {
  ensure_data_folder(data_dir);
  std::filesystem::path path = data_dir / kSavedCommandsFile;
  std::vector<SavedCommand> commands = load_json_store<std::vector<SavedCommand>>(path, {});
  return std::make_shared<SavedCommandStore>(std::move(path), std::move(commands));
}

}  // namespace qv
