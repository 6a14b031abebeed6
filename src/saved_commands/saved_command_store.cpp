#include "saved_commands/saved_command_store.h"

#include <algorithm>
#include <optional>

#include "errors/app_error.h"
#include "json/declared_forms.h"
#include "profiles/name_order.h"
#include "profiles/profile_store.h"
#include "storage/json_store.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace qv {
SavedCommandStore::SavedCommandStore(std::filesystem::path path, std::vector<SavedCommand> commands)
    : path_(std::move(path)), commands_(std::string(kSavedCommandsLockPoisoned), std::move(commands)) {}

std::vector<SavedCommand> SavedCommandStore::list_saved_commands(std::string_view profile_id) {
  std::vector<SavedCommand> matching;
  for (const SavedCommand& command : *commands_.lock()) {
    if (command.profile_id == profile_id) matching.push_back(command);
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
  commands_.with([&](std::vector<SavedCommand>& commands) {
    commands.push_back(record);
    save_json_store(path_, commands);
  });
  return record;
}

void SavedCommandStore::delete_saved_command(std::string_view id) {
  commands_.with([&](std::vector<SavedCommand>& commands) {
    if (std::erase_if(commands, [id](const SavedCommand& c) { return c.id == id; }) == 0) {
      throw not_found_error("comando salvo");
    }
    save_json_store(path_, commands);
  });
}

void SavedCommandStore::delete_profile_saved_commands(std::string_view profile_id) {
  commands_.with([&](std::vector<SavedCommand>& commands) {
    std::erase_if(commands, [profile_id](const SavedCommand& c) { return c.profile_id == profile_id; });
    save_json_store(path_, commands);
  });
}

std::shared_ptr<SavedCommandStore> load_saved_commands_store(const std::filesystem::path& data_dir,
                                                             StoreNotices* notices) {
  ensure_data_folder(data_dir);
  std::filesystem::path path = data_dir / kSavedCommandsFile;
  std::vector<SavedCommand> commands = load_json_store<std::vector<SavedCommand>>(path, {}, notices);
  return std::make_shared<SavedCommandStore>(std::move(path), std::move(commands));
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::SavedCommand> {
  using Form = Record<qv::SavedCommand, JsonForm>;
  static constexpr std::string_view name = "SavedCommand";
  static constexpr auto fields = std::tuple{
      Field{"id", &SavedCommand::id},
      Field{"profileId", &SavedCommand::profile_id},
      Field{"label", &SavedCommand::label},
      Field{"command", &SavedCommand::command},
      Field{"createdAt", &SavedCommand::created_at},
  };
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::SavedCommand)

}  // namespace qv::json
