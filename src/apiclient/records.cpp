#include "apiclient/records.h"

#include <algorithm>
#include <set>
#include <type_traits>

#include <fmt/format.h>

#include "apiclient/secrets.h"
#include "credentials/secrets.h"
#include "errors/app_error.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace qv {
namespace {

std::string required_name(std::string_view name, std::string_view refusal) {
  const std::string_view trimmed = text::trim_white_space(name);
  if (trimmed.empty()) throw validation_error(refusal);
  return std::string(trimmed);
}

constexpr std::string_view kEnvironmentNameRequired = "Informe um nome para o ambiente.";
constexpr std::string_view kCollectionNameRequired = "Informe um nome para a collection.";
constexpr std::string_view kFolderNameRequired = "Informe um nome para a pasta.";

// The record of `list` whose id is exactly `id`, or the not-found error
// naming `word`.
template <class T>
T& find_record(std::vector<T>& list, std::string_view id, std::string_view word) {
  const auto found = std::find_if(list.begin(), list.end(), [&id](const T& record) { return record.id == id; });
  if (found == list.end()) throw not_found_error(word);
  return *found;
}

template <class T>
bool has_record(const std::vector<T>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&id](const T& record) { return record.id == id; });
}

// Removes the secrets of the stored variables that the new list drops.
void delete_dropped_variable_secrets(SecretTransaction& secrets, const std::vector<ApiVariable>& stored,
                                     const std::vector<ApiVariable>& kept) {
  for (const ApiVariable& variable : stored) {
    if (!has_record(kept, variable.id)) delete_variable_secret(secrets, variable);
  }
}

// Copies of the variables with new ids, their secrets stored again under
// them, so that a copy shares no account with its source.
std::vector<ApiVariable> copy_variables(SecretTransaction& secrets, const std::vector<ApiVariable>& source) {
  std::vector<ApiVariable> copies;
  copies.reserve(source.size());
  for (const ApiVariable& variable : source) {
    ApiVariable copy = variable;
    copy.value = read_api_variable_value(secrets.store(), variable);
    copy.id = text::new_uuid_v4();
    copies.push_back(extract_variable_secret(secrets, std::move(copy)));
  }
  return copies;
}

std::string copy_name(std::string_view name) { return fmt::format("{} (cópia)", name); }

// A store change that may write or delete secrets. Its secret transaction is
// open from construction, so secrets moved out of the input
// before the store lock is taken are journaled as well. `save` runs the
// change under the lock, saves the file and only then keeps the secret
// changes; a failure anywhere before that rolls the credential store back.
class SecretChange {
 public:
  explicit SecretChange(ApiClientStore& store) : store_(store), transaction_(store.credentials()) {}
  SecretChange(const SecretChange&) = delete;
  SecretChange& operator=(const SecretChange&) = delete;

  SecretTransaction& secrets() { return transaction_; }

  // Returns what `change(data)` returns.
  template <class F>
  auto save(F&& change) {
    return store_.with([&](ApiClientData& data) {
      if constexpr (std::is_void_v<std::invoke_result_t<F&, ApiClientData&>>) {
        change(data);
        save_and_commit(data);
      } else {
        auto answer = change(data);
        save_and_commit(data);
        return answer;
      }
    });
  }

 private:
  void save_and_commit(ApiClientData& data) {
    save_api_client_store(store_, data);
    transaction_.commit();
  }

  ApiClientStore& store_;
  SecretTransaction transaction_;
};

}  // namespace

// ---- environments -------------------------------------------------------------

ApiEnvironment create_api_environment(ApiClientStore& store, std::string_view name) {
  std::string trimmed = required_name(name, kEnvironmentNameRequired);
  return store.with([&](ApiClientData& data) {
    ApiEnvironment environment;
    environment.id = text::new_uuid_v4();
    environment.name = std::move(trimmed);
    environment.created_at = api_timestamp();
    environment.updated_at = environment.created_at;
    data.environments.push_back(environment);
    save_api_client_store(store, data);
    return environment;
  });
}

ApiEnvironment update_api_environment(ApiClientStore& store, std::string_view id, std::string_view name,
                                      std::vector<ApiVariable> variables) {
  SecretChange change(store);
  SecretTransaction& secrets = change.secrets();
  std::string trimmed = required_name(name, kEnvironmentNameRequired);
  variables = extract_variable_secrets(secrets, std::move(variables));
  return change.save([&](ApiClientData& data) {
    ApiEnvironment& environment = find_record(data.environments, id, "ambiente");
    delete_dropped_variable_secrets(secrets, environment.variables, variables);
    environment.name = std::move(trimmed);
    environment.variables = std::move(variables);
    environment.updated_at = api_timestamp();
    ApiEnvironment answer = environment;
    return answer;
  });
}

ApiEnvironment duplicate_api_environment(ApiClientStore& store, std::string_view id) {
  SecretChange change(store);
  SecretTransaction& secrets = change.secrets();
  return change.save([&](ApiClientData& data) {
    const ApiEnvironment& source = find_record(data.environments, id, "ambiente");
    ApiEnvironment copy;
    copy.created_at = api_timestamp();
    copy.updated_at = copy.created_at;
    copy.variables = copy_variables(secrets, source.variables);
    copy.id = text::new_uuid_v4();
    copy.name = copy_name(source.name);
    data.environments.push_back(copy);
    return copy;
  });
}

void delete_api_environment(ApiClientStore& store, std::string_view id) {
  SecretChange change(store);
  SecretTransaction& secrets = change.secrets();
  change.save([&](ApiClientData& data) {
    for (const ApiVariable& variable : find_record(data.environments, id, "ambiente").variables) {
      delete_variable_secret(secrets, variable);
    }
    std::erase_if(data.environments, [&id](const ApiEnvironment& environment) { return environment.id == id; });
    if (data.active_environment_id == id) data.active_environment_id.reset();
  });
}

// ---- collections --------------------------------------------------------------

ApiCollection create_api_collection(ApiClientStore& store, std::string_view name,
                                    std::optional<std::string> description) {
  std::string trimmed = required_name(name, kCollectionNameRequired);
  return store.with([&](ApiClientData& data) {
    ApiCollection collection;
    collection.created_at = api_timestamp();
    collection.updated_at = collection.created_at;
    collection.id = text::new_uuid_v4();
    collection.name = std::move(trimmed);
    collection.description = std::move(description);
    collection.auth.value = AuthConfig::None{};
    data.collections.push_back(collection);
    save_api_client_store(store, data);
    return collection;
  });
}

ApiCollection update_api_collection(ApiClientStore& store, std::string_view id, std::string_view name,
                                    std::optional<std::string> description, AuthConfig auth,
                                    std::vector<KeyValueItem> headers, std::vector<ApiVariable> variables) {
  SecretChange change(store);
  SecretTransaction& secrets = change.secrets();
  std::string trimmed = required_name(name, kCollectionNameRequired);
  variables = extract_variable_secrets(secrets, std::move(variables));
  auth = extract_auth_secret(secrets, id, std::move(auth));
  return change.save([&](ApiClientData& data) {
    ApiCollection& collection = find_record(data.collections, id, "collection");
    delete_dropped_variable_secrets(secrets, collection.variables, variables);
    collection.name = std::move(trimmed);
    collection.description = std::move(description);
    collection.auth = std::move(auth);
    collection.headers = std::move(headers);
    collection.variables = std::move(variables);
    collection.updated_at = api_timestamp();
    ApiCollection answer = collection;
    return answer;
  });
}

void delete_api_collection(ApiClientStore& store, std::string_view id) {
  SecretChange change(store);
  SecretTransaction& secrets = change.secrets();
  change.save([&](ApiClientData& data) {
    const ApiCollection& collection = find_record(data.collections, id, "collection");
    for (const ApiVariable& variable : collection.variables) delete_variable_secret(secrets, variable);
    delete_auth_secrets(secrets, collection.id);
    for (const ApiFolder& folder : data.folders) {
      if (folder.collection_id == id) delete_auth_secrets(secrets, folder.id);
    }
    for (const ApiRequest& request : data.requests) {
      if (request.collection_id != id) continue;
      delete_auth_secrets(secrets, request.id);
      for (const ApiVariable& variable : request.local_variables) delete_variable_secret(secrets, variable);
    }

    std::erase_if(data.collections, [&id](const ApiCollection& c) { return c.id == id; });
    std::erase_if(data.folders, [&id](const ApiFolder& f) { return f.collection_id == id; });
    std::erase_if(data.requests, [&id](const ApiRequest& r) { return r.collection_id == id; });
    std::set<std::string_view> remaining;
    for (const ApiRequest& request : data.requests) remaining.insert(request.id);
    for (HistoryEntry& entry : data.history) {
      if (entry.request_id && !remaining.contains(*entry.request_id)) entry.request_id.reset();
    }
  });
}

// ---- folders --------------------------------------------------------------------

ApiFolder create_api_folder(ApiClientStore& store, std::string_view collection_id,
                            const std::optional<std::string>& parent_id, std::string_view name) {
  std::string trimmed = required_name(name, kFolderNameRequired);
  return store.with([&](ApiClientData& data) {
    find_record(data.collections, collection_id, "collection");
    if (parent_id && std::none_of(data.folders.begin(), data.folders.end(), [&](const ApiFolder& f) {
          return f.id == *parent_id && f.collection_id == collection_id;
        })) {
      throw not_found_error("pasta pai");
    }
    ApiFolder folder;
    folder.id = text::new_uuid_v4();
    folder.collection_id = std::string(collection_id);
    folder.parent_id = parent_id;
    folder.name = std::move(trimmed);
    folder.auth.value = AuthConfig::Inherit{};
    folder.order = static_cast<std::int64_t>(data.folders.size());
    data.folders.push_back(folder);
    save_api_client_store(store, data);
    return folder;
  });
}

ApiFolder update_api_folder(ApiClientStore& store, std::string_view id, std::string_view name, AuthConfig auth,
                            std::vector<KeyValueItem> headers) {
  SecretChange change(store);
  SecretTransaction& secrets = change.secrets();
  std::string trimmed = required_name(name, kFolderNameRequired);
  auth = extract_auth_secret(secrets, id, std::move(auth));
  return change.save([&](ApiClientData& data) {
    ApiFolder& folder = find_record(data.folders, id, "pasta");
    folder.name = std::move(trimmed);
    folder.auth = std::move(auth);
    folder.headers = std::move(headers);
    ApiFolder answer = folder;
    return answer;
  });
}

ApiFolder move_api_folder(ApiClientStore& store, std::string_view id, const std::optional<std::string>& parent_id) {
  return store.with([&](ApiClientData& data) {
    ApiFolder& moving = find_record(data.folders, id, "pasta");
    if (parent_id) {
      if (*parent_id == moving.id) throw validation_error("Uma pasta não pode ser movida para dentro dela mesma.");
      const ApiFolder& target = find_record(data.folders, *parent_id, "pasta de destino");
      if (target.collection_id != moving.collection_id) {
        throw validation_error("Não é possível mover uma pasta para outra collection.");
      }
      // At most one step per folder: more means a parent cycle in a file
      // edited by hand, which the move must not join.
      std::optional<std::string> current = target.id;
      for (std::size_t steps = 0; current; ++steps) {
        if (*current == moving.id || steps > data.folders.size()) {
          throw validation_error("Uma pasta não pode ser movida para dentro de uma subpasta dela.");
        }
        const auto folder = std::find_if(data.folders.begin(), data.folders.end(),
                                         [&](const ApiFolder& f) { return f.id == *current; });
        if (folder == data.folders.end()) break;
        current = folder->parent_id;
      }
    }
    moving.parent_id = parent_id;
    ApiFolder answer = moving;
    save_api_client_store(store, data);
    return answer;
  });
}

void delete_api_folder(ApiClientStore& store, std::string_view id) {
  SecretChange change(store);
  SecretTransaction& secrets = change.secrets();
  change.save([&](ApiClientData& data) {
    const ApiFolder& folder = find_record(data.folders, id, "pasta");
    // The secrets go before the document changes, so that a credential-store
    // failure leaves memory as the file has it.
    delete_auth_secrets(secrets, folder.id);
    const std::optional<std::string> parent = folder.parent_id;
    for (ApiFolder& child : data.folders) {
      if (child.parent_id == id) child.parent_id = parent;
    }
    for (ApiRequest& request : data.requests) {
      if (request.folder_id == id) request.folder_id = parent;
    }
    const auto gone = std::find_if(data.folders.begin(), data.folders.end(), [&id](const ApiFolder& f) { return f.id == id; });
    data.folders.erase(gone);
  });
}

// ---- requests -------------------------------------------------------------------

void validate_api_request_input(const ApiRequestInput& input) {
  if (text::trim_white_space(input.name).empty()) throw validation_error("Informe um nome para a requisição.");
  if (text::trim_white_space(input.method).empty()) throw validation_error("Informe o método HTTP.");
}

namespace {

// The input's fields as a stored request holds them.
void apply_request_input(ApiRequest& request, ApiRequestInput input) {
  const std::string name(text::trim_white_space(input.name));
  const std::string method = text::to_upper(text::trim_white_space(input.method));
  static_cast<ApiRequestInput&>(request) = std::move(input);
  request.name = name;
  request.method = method;
}

}  // namespace

ApiRequest create_api_request(ApiClientStore& store, ApiRequestInput input) {
  SecretChange change(store);
  SecretTransaction& secrets = change.secrets();
  validate_api_request_input(input);
  input.local_variables = extract_variable_secrets(secrets, std::move(input.local_variables));
  ApiRequest request;
  request.id = text::new_uuid_v4();
  input.auth = extract_auth_secret(secrets, request.id, std::move(input.auth));
  return change.save([&](ApiClientData& data) {
    find_record(data.collections, input.collection_id, "collection");
    request.created_at = api_timestamp();
    request.updated_at = request.created_at;
    apply_request_input(request, std::move(input));
    data.requests.push_back(request);
    return request;
  });
}

ApiRequest update_api_request(ApiClientStore& store, std::string_view id, ApiRequestInput input) {
  SecretChange change(store);
  SecretTransaction& secrets = change.secrets();
  validate_api_request_input(input);
  input.local_variables = extract_variable_secrets(secrets, std::move(input.local_variables));
  input.auth = extract_auth_secret(secrets, id, std::move(input.auth));
  return change.save([&](ApiClientData& data) {
    ApiRequest& request = find_record(data.requests, id, "requisição");
    delete_dropped_variable_secrets(secrets, request.local_variables, input.local_variables);
    apply_request_input(request, std::move(input));
    request.updated_at = api_timestamp();
    ApiRequest answer = request;
    return answer;
  });
}

ApiRequest duplicate_api_request(ApiClientStore& store, std::string_view id) {
  SecretChange change(store);
  SecretTransaction& secrets = change.secrets();
  return change.save([&](ApiClientData& data) {
    const ApiRequest& source = find_record(data.requests, id, "requisição");
    ApiRequest copy = source;
    copy.id = text::new_uuid_v4();
    copy.name = copy_name(source.name);
    copy.created_at = api_timestamp();
    copy.updated_at = copy.created_at;
    copy.local_variables = copy_variables(secrets, source.local_variables);
    if (const std::optional<AuthSecretField> secret = auth_secret_field(copy.auth); secret && secret->field->empty()) {
      *secret->field = auth_secret_value(secrets.store(), source.id, secret->kind, "");
    }
    copy.auth = extract_auth_secret(secrets, copy.id, std::move(copy.auth));
    data.requests.push_back(copy);
    return copy;
  });
}

ApiRequest move_api_request(ApiClientStore& store, std::string_view id, std::string_view collection_id,
                            const std::optional<std::string>& folder_id) {
  return store.with([&](ApiClientData& data) {
    find_record(data.collections, collection_id, "collection");
    if (folder_id && std::none_of(data.folders.begin(), data.folders.end(), [&](const ApiFolder& f) {
          return f.id == *folder_id && f.collection_id == collection_id;
        })) {
      throw not_found_error("pasta");
    }
    ApiRequest& request = find_record(data.requests, id, "requisição");
    request.collection_id = std::string(collection_id);
    request.folder_id = folder_id;
    request.updated_at = api_timestamp();
    ApiRequest answer = request;
    save_api_client_store(store, data);
    return answer;
  });
}

void delete_api_request(ApiClientStore& store, std::string_view id) {
  SecretChange change(store);
  SecretTransaction& secrets = change.secrets();
  change.save([&](ApiClientData& data) {
    const ApiRequest& request = find_record(data.requests, id, "requisição");
    for (const ApiVariable& variable : request.local_variables) delete_variable_secret(secrets, variable);
    delete_auth_secrets(secrets, request.id);
    std::erase_if(data.requests, [&id](const ApiRequest& r) { return r.id == id; });
    for (HistoryEntry& entry : data.history) {
      if (entry.request_id == id) entry.request_id.reset();
    }
  });
}

}  // namespace qv
