#include "commands/profiles/profile_commands.h"

#include <algorithm>

#include "credentials/secrets.h"
#include "errors/app_error.h"
#include "folders/folder_store.h"
#include "json/decode.h"
#include "logging/log.h"
#include "profiles/import_export.h"
#include "profiles/profile_store.h"
#include "profiles/validation.h"
#include "saved_commands/saved_command_store.h"
#include "shell/app.h"

namespace qv {
namespace {

ProfileStore& profile_store(CommandContext& context) { return *context.state().get<ProfileStore>(); }

std::string account_of(std::string_view profile_id, ProfileSecretKind kind) {
  return profile_secret_entry(profile_id, kind).account;
}

// Writes the secrets the input supplies through the caller's secret
// transaction, so that a failure can put back what was there before.
void store_profile_secrets(SecretTransaction& secrets, const std::string& profile_id, const ProfileInput& input) {
  if (secret_supplied(input.password)) {
    const ProfileSecretKind kind =
        input.kind == ProfileKind::Database ? ProfileSecretKind::DatabasePassword : ProfileSecretKind::Password;
    secrets.set(account_of(profile_id, kind), *input.password);
  }
  if (secret_supplied(input.passphrase)) {
    secrets.set(account_of(profile_id, ProfileSecretKind::Passphrase), *input.passphrase);
  }
  if (secret_supplied(input.secret_access_key)) {
    secrets.set(account_of(profile_id, ProfileSecretKind::AwsSecretKey), *input.secret_access_key);
  }
}

// The secrets an updated profile no longer uses, in the order they go.
std::vector<ProfileSecretKind> obsolete_secret_kinds(const Profile& profile, const ProfileInput& input) {
  std::vector<ProfileSecretKind> kinds;
  if (profile.kind == ProfileKind::Ssh) {
    if (profile.auth_method == AuthMethod::SshAgent) {
      kinds = {ProfileSecretKind::Password, ProfileSecretKind::Passphrase};
    } else if (profile.auth_method == AuthMethod::PrivateKey) {
      kinds = {ProfileSecretKind::Password};
    } else {
      kinds = {ProfileSecretKind::Passphrase};
    }
  } else if (profile.kind == ProfileKind::Database && profile.db_engine == DbEngine::Sqlite) {
    kinds = {ProfileSecretKind::DatabasePassword, ProfileSecretKind::Password};
  }
  // A passphrase sent empty was cleared by the user: the record says the key
  // has none, so the stored one goes too.
  if (input.passphrase && input.passphrase->empty() &&
      std::find(kinds.begin(), kinds.end(), ProfileSecretKind::Passphrase) == kinds.end()) {
    kinds.push_back(ProfileSecretKind::Passphrase);
  }
  return kinds;
}

void require_secret_on_create(const ProfileInput& input) {
  if (input.kind == ProfileKind::S3 && !secret_supplied(input.secret_access_key)) {
    throw validation_error("Informe o Secret Access Key.");
  }
  if (input.kind == ProfileKind::Ssh && (!input.auth_method || input.auth_method == AuthMethod::Password) &&
      !secret_supplied(input.password)) {
    throw validation_error("Informe a senha de acesso.");
  }
}

void require_secret_on_update(const ProfileInput& input, const Profile& stored) {
  if (input.kind == ProfileKind::S3 && !secret_supplied(input.secret_access_key) &&
      stored.kind != ProfileKind::S3) {
    throw validation_error("Informe o Secret Access Key.");
  }
  if (input.kind == ProfileKind::Ssh && (!input.auth_method || input.auth_method == AuthMethod::Password) &&
      !secret_supplied(input.password) && stored.auth_method != AuthMethod::Password) {
    throw validation_error("Informe a senha de acesso.");
  }
}

// Runs `write_secrets` for a profile that was just added; when it fails, the
// secrets written are taken back and the profile is removed again, so that
// the failed command leaves no half-made profile behind.
template <class F>
void complete_new_profile(ProfileStore& store, const Profile& created, F&& write_secrets) {
  try {
    SecretTransaction transaction(store.credentials());
    write_secrets(transaction);
    transaction.commit();
  } catch (const AppError&) {
    try {
      store.remove_profile_record(created.id);
    } catch (const AppError& undo) {
      log::error(log::kProfileCommands, "falha ao desfazer perfil incompleto",
                 {{"profile_id", created.id}, {"error", debug_string(undo)}});
    }
    throw;
  }
}

Json list_profiles(CommandContext& context, const json::CommandArgs&) {
  return json::encode(profile_store(context).list_profiles());
}

Json create_profile(CommandContext& context, const json::CommandArgs& args) {
  const ProfileInput input = args.get<ProfileInput>("input");
  ProfileStore& store = profile_store(context);
  validate_profile_input(input);
  validate_proxy_jump(store, std::nullopt, input);
  require_secret_on_create(input);
  const Profile profile = store.new_profile_record(input, secret_supplied(input.passphrase));
  complete_new_profile(store, profile,
                       [&](SecretTransaction& secrets) { store_profile_secrets(secrets, profile.id, input); });
  return json::encode(profile);
}

Json import_profile(CommandContext& context, const json::CommandArgs& args) {
  const ProfileInput input = args.get<ProfileInput>("input");
  const auto folder_id = args.get<std::optional<std::string>>("folderId");
  ProfileStore& store = profile_store(context);
  validate_profile_input(input);
  // An import may name a jump host that does not exist yet, but never one
  // whose chain runs in a loop.
  reject_proxy_jump_cycle(store, std::nullopt, input);
  Profile profile = store.new_profile_record(input, secret_supplied(input.passphrase));
  complete_new_profile(store, profile,
                       [&](SecretTransaction& secrets) { store_profile_secrets(secrets, profile.id, input); });
  if (folder_id) profile = store.move_profile_to_folder(profile.id, folder_id);
  return json::encode(profile);
}

Json update_profile(CommandContext& context, const json::CommandArgs& args) {
  const std::string id = args.get<std::string>("id");
  const ProfileInput input = args.get<ProfileInput>("input");
  ProfileStore& store = profile_store(context);
  validate_profile_input(input);
  validate_proxy_jump(store, id, input);
  const Profile stored = store.get_profile(id);
  require_secret_on_update(input, stored);
  const bool has_passphrase = input.passphrase ? !input.passphrase->empty() : stored.has_passphrase;
  if (stored.kind == ProfileKind::Database) store.release_connections(id);

  SecretTransaction transaction(store.credentials());
  const Profile updated = store.update_profile_record(id, input, has_passphrase);
  try {
    store_profile_secrets(transaction, id, input);
    for (const ProfileSecretKind kind : obsolete_secret_kinds(updated, input)) {
      transaction.remove(account_of(id, kind));
    }
    transaction.commit();
  } catch (const AppError&) {
    // The record goes back to what it was; the transaction puts the secrets back.
    try {
      store.restore_profile_record(stored);
    } catch (const AppError& undo) {
      log::error(log::kProfileCommands, "falha ao restaurar perfil após erro nas credenciais",
                 {{"profile_id", id}, {"error", debug_string(undo)}});
    }
    throw;
  }
  return json::encode(updated);
}

Json duplicate_profile(CommandContext& context, const json::CommandArgs& args) {
  const std::string id = args.get<std::string>("id");
  ProfileStore& store = profile_store(context);
  const Profile source = store.get_profile(id);
  const Profile copy = store.duplicate_profile_record(id);
  complete_new_profile(store, copy, [&](SecretTransaction& secrets) {
    for (const ProfileSecretKind kind : kProfileSecretKinds) {
      std::optional<SecretString> secret = get_profile_secret(store.credentials(), source.id, kind);
      if (secret) secrets.set(account_of(copy.id, kind), std::move(*secret));
    }
  });
  return json::encode(copy);
}

Json move_profile_to_folder(CommandContext& context, const json::CommandArgs& args) {
  const std::string id = args.get<std::string>("id");
  const auto folder_id = args.get<std::optional<std::string>>("folderId");
  return json::encode(profile_store(context).move_profile_to_folder(id, folder_id));
}

Json delete_profile(CommandContext& context, const json::CommandArgs& args) {
  const std::string id = args.get<std::string>("id");
  AppState& state = context.state();
  ProfileStore& store = *state.get<ProfileStore>();
  store.release_connections(id);
  store.get_profile(id);
  // The secrets go first, all or none: when one cannot be deleted, those
  // already deleted are put back and the profile stays as it was.
  {
    SecretTransaction transaction(store.credentials());
    for (const ProfileSecretKind kind : kProfileSecretKinds) {
      transaction.remove(account_of(id, kind));
    }
    transaction.commit();
  }
  store.remove_profile_record(id);
  state.get<SavedCommandStore>()->delete_profile_saved_commands(id);
  return nullptr;
}

Json read_import_file_command(CommandContext&, const json::CommandArgs& args) {
  return read_import_file(args.get<std::string>("path"));
}

Json write_export_file_command(CommandContext&, const json::CommandArgs& args) {
  const std::string path = args.get<std::string>("path");
  const std::string contents = args.get<std::string>("contents");
  write_export_file(path, contents);
  return nullptr;
}

Json list_folders(CommandContext& context, const json::CommandArgs&) {
  return json::encode(context.state().get<FolderStore>()->list_folders());
}

Json create_folder(CommandContext& context, const json::CommandArgs& args) {
  const std::string name = args.get<std::string>("name");
  const auto parent_id = args.get<std::optional<std::string>>("parentId");
  const auto color = args.get<std::optional<std::string>>("color");
  return json::encode(context.state().get<FolderStore>()->create_folder(name, parent_id, color));
}

Json update_folder(CommandContext& context, const json::CommandArgs& args) {
  const std::string id = args.get<std::string>("id");
  const std::string name = args.get<std::string>("name");
  const auto color = args.get<std::optional<std::string>>("color");
  return json::encode(context.state().get<FolderStore>()->update_folder(id, name, color));
}

Json move_folder(CommandContext& context, const json::CommandArgs& args) {
  const std::string id = args.get<std::string>("id");
  const auto parent_id = args.get<std::optional<std::string>>("parentId");
  return json::encode(context.state().get<FolderStore>()->move_folder(id, parent_id));
}

Json delete_folder(CommandContext& context, const json::CommandArgs& args) {
  const std::string id = args.get<std::string>("id");
  AppState& state = context.state();
  state.get<FolderStore>()->delete_folder(id, *state.get<ProfileStore>());
  return nullptr;
}

Json list_saved_commands(CommandContext& context, const json::CommandArgs& args) {
  const std::string profile_id = args.get<std::string>("profileId");
  return json::encode(context.state().get<SavedCommandStore>()->list_saved_commands(profile_id));
}

Json create_saved_command(CommandContext& context, const json::CommandArgs& args) {
  const std::string profile_id = args.get<std::string>("profileId");
  const std::string label = args.get<std::string>("label");
  const std::string command = args.get<std::string>("command");
  return json::encode(context.state().get<SavedCommandStore>()->create_saved_command(profile_id, label, command));
}

Json delete_saved_command(CommandContext& context, const json::CommandArgs& args) {
  const std::string id = args.get<std::string>("id");
  context.state().get<SavedCommandStore>()->delete_saved_command(id);
  return nullptr;
}

}  // namespace

void register_profiles_commands(CommandTable& table) {
  table.add("list_profiles", CommandMode::Inline, list_profiles);
  table.add("create_profile", CommandMode::Sync, create_profile);
  table.add("import_profile", CommandMode::Sync, import_profile);
  table.add("update_profile", CommandMode::Async, update_profile);
  table.add("duplicate_profile", CommandMode::Inline, duplicate_profile);
  table.add("move_profile_to_folder", CommandMode::Sync, move_profile_to_folder);
  table.add("delete_profile", CommandMode::Async, delete_profile);
  table.add("read_import_file", CommandMode::Sync, read_import_file_command);
  table.add("write_export_file", CommandMode::Sync, write_export_file_command);
  table.add("list_folders", CommandMode::Sync, list_folders);
  table.add("create_folder", CommandMode::Sync, create_folder);
  table.add("update_folder", CommandMode::Sync, update_folder);
  table.add("move_folder", CommandMode::Sync, move_folder);
  table.add("delete_folder", CommandMode::Sync, delete_folder);
  table.add("list_saved_commands", CommandMode::Sync, list_saved_commands);
  table.add("create_saved_command", CommandMode::Sync, create_saved_command);
  table.add("delete_saved_command", CommandMode::Sync, delete_saved_command);
}

}  // namespace qv
