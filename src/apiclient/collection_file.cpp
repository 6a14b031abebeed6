// The native collection file: its written form, its checks, its two readers
// (the direct import and the import preview) and the export.
#include <nlohmann/json.hpp>

#include <unordered_map>
#include <unordered_set>

#include "apiclient/codec.h"
#include "apiclient/history.h"
#include "apiclient/import.h"
#include "apiclient/import_convert.h"
#include "apiclient/import_file.h"
#include "apiclient/secrets.h"
#include "apiclient/store.h"
#include "errors/app_error.h"
#include "json/forms.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace qv {
namespace {

// Which secret field an auth holds, as the texts that name it: the label
// shown after an import, and the note of the preview.
struct SecretField {
  std::string* value;
  std::string_view fill_label;
  std::string_view omitted_suffix;
};

std::optional<SecretField> listed_secret_field(AuthConfig& auth) {
  if (auto* bearer = std::get_if<AuthConfig::Bearer>(&auth.value)) {
    return SecretField{&bearer->token, "Bearer Token", ": Bearer token"};
  }
  if (auto* basic = std::get_if<AuthConfig::Basic>(&auth.value)) {
    return SecretField{&basic->password, "senha Basic Auth", ": senha Basic"};
  }
  if (auto* api_key = std::get_if<AuthConfig::ApiKey>(&auth.value)) {
    return SecretField{&api_key->value, "valor da API Key", ": API key"};
  }
  return std::nullopt;
}

// The preview empties every secret it finds, references included, and lists
// those of the three kinds the user fills in again.
void omit_auth_secrets(AuthConfig& auth, std::string_view owner, std::vector<std::string>& secrets_omitted) {
  if (auto* oauth = std::get_if<AuthConfig::OAuth2ClientCredentials>(&auth.value)) {
    oauth->client_secret.clear();
    return;
  }
  const std::optional<SecretField> field = listed_secret_field(auth);
  if (!field || field->value->empty()) return;
  field->value->clear();
  secrets_omitted.push_back(std::string(owner) + std::string(field->omitted_suffix));
}

void omit_variable_secrets(std::vector<ApiVariable>& variables, std::vector<std::string>& secrets_omitted) {
  for (ApiVariable& variable : variables) {
    variable.id = text::new_uuid_v4();
    if (!variable.secret || variable.value.empty()) continue;
    variable.value.clear();
    secrets_omitted.push_back("variável {{" + variable.key + "}}");
  }
}

// Old id to new id for every folder of the file.
class IdMap {
 public:
  explicit IdMap(const std::vector<ApiFolder>& folders) {
    for (const ApiFolder& folder : folders) ids_.try_emplace(folder.id, text::new_uuid_v4());
  }
  const std::string& new_id(const std::string& old_id) const { return ids_.at(old_id); }
  // A reference to a folder outside the file is dropped.
  std::optional<std::string> map(const std::optional<std::string>& old_id) const {
    if (!old_id) return std::nullopt;
    const auto found = ids_.find(*old_id);
    if (found == ids_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::unordered_map<std::string, std::string> ids_;
};

// Whether following parents from each folder ever comes back to a folder
// already met. Each folder is walked once: a walk stops at a folder whose
// answer is known.
bool has_folder_loop_from(const ApiFolder& start, const std::unordered_map<std::string_view, const ApiFolder*>& by_id,
                          std::unordered_map<std::string_view, bool>& loops) {
  std::vector<std::string_view> path;
  std::unordered_set<std::string_view> on_path;
  const ApiFolder* folder = &start;
  bool loop = false;
  while (folder) {
    if (const auto known = loops.find(folder->id); known != loops.end()) {
      loop = known->second;
      break;
    }
    if (!on_path.insert(folder->id).second) {
      loop = true;
      break;
    }
    path.push_back(folder->id);
    const auto parent = folder->parent_id ? by_id.find(*folder->parent_id) : by_id.end();
    folder = parent == by_id.end() ? nullptr : parent->second;
  }
  for (const std::string_view id : path) loops[id] = loop;
  return loop;
}

// Rows named like secrets (Authorization, X-Api-Key, ...) may carry literal
// credentials the store does not know to be secrets.
void export_rows(std::vector<KeyValueItem>& rows) {
  renew_key_value_ids(rows);
  for (KeyValueItem& row : rows) {
    if (is_secret_looking_name(row.key) && !is_lone_variable_reference(row.value)) row.value.clear();
  }
}

void export_variables(std::vector<ApiVariable>& variables) {
  for (ApiVariable& variable : variables) {
    if (variable.secret || is_secret_looking_name(variable.key)) variable.value.clear();
  }
}

// Gives the bundle's records new ids and the time `now`, keeping the links
// between them and dropping links to folders outside the file; row ids are
// renewed too. Each reader then takes out what it leaves out through the
// three callbacks, which see the records in file order.
template <class OnCollection, class OnFolder, class OnRequest>
void renew_bundle_records(ApiCollectionBundle& bundle, const std::string& now, OnCollection&& on_collection,
                          OnFolder&& on_folder, OnRequest&& on_request) {
  ApiCollection& collection = bundle.collection;
  collection.id = text::new_uuid_v4();
  collection.created_at = now;
  collection.updated_at = now;
  renew_key_value_ids(collection.headers);
  on_collection(collection);
  // Built over all folders first, so that a parent named later is found.
  const IdMap folder_ids(bundle.folders);
  for (ApiFolder& folder : bundle.folders) {
    folder.id = folder_ids.new_id(folder.id);
    folder.collection_id = collection.id;
    folder.parent_id = folder_ids.map(folder.parent_id);
    renew_key_value_ids(folder.headers);
    on_folder(folder);
  }
  for (ApiRequest& request : bundle.requests) {
    request.id = text::new_uuid_v4();
    request.collection_id = collection.id;
    request.folder_id = folder_ids.map(request.folder_id);
    request.created_at = now;
    request.updated_at = now;
    renew_key_value_ids(request.params);
    renew_key_value_ids(request.headers);
    on_request(request);
  }
}

}  // namespace

std::string serialize_collection_bundle(const ApiCollectionBundle& bundle) { return json::encode_indented(bundle); }

void validate_api_collection_bundle(const ApiCollectionBundle& bundle) {
  if (bundle.schema_version != 1) {
    throw validation_error("schemaVersion inválido: esperado 1, recebido " + std::to_string(bundle.schema_version) +
                           ".");
  }
  if (bundle.format != kCollectionFileFormat) throw validation_error("O arquivo não é uma collection do Quorvalent.");
  const ApiCollection& collection = bundle.collection;
  if (text::is_blank(collection.name)) throw validation_error("A collection importada não possui nome.");
  constexpr std::string_view kDuplicateIds = "O arquivo contém IDs duplicados.";
  std::unordered_set<std::string_view> seen{collection.id};
  for (const ApiFolder& folder : bundle.folders) {
    if (text::is_blank(folder.name) || folder.collection_id != collection.id) {
      throw validation_error("A estrutura de pastas da importação é inválida.");
    }
    if (!seen.insert(folder.id).second) throw validation_error(kDuplicateIds);
  }
  std::unordered_map<std::string_view, const ApiFolder*> folders_by_id;
  for (const ApiFolder& folder : bundle.folders) folders_by_id.try_emplace(folder.id, &folder);
  std::unordered_map<std::string_view, bool> loops;
  for (const ApiFolder& folder : bundle.folders) {
    if (folder.parent_id && !folders_by_id.contains(*folder.parent_id)) {
      throw validation_error("A pasta pai informada não existe no arquivo.");
    }
    if (has_folder_loop_from(folder, folders_by_id, loops)) {
      throw validation_error("A importação contém um ciclo de pastas.");
    }
  }
  for (const ApiRequest& request : bundle.requests) {
    if (text::is_blank(request.name) || text::is_blank(request.method) || request.collection_id != collection.id ||
        (request.folder_id && !folders_by_id.contains(*request.folder_id))) {
      throw validation_error("A estrutura de requisições da importação é inválida.");
    }
    if (!seen.insert(request.id).second) throw validation_error(kDuplicateIds);
  }
}

ApiCollectionBundle read_collection_file(const std::filesystem::path& path) {
  const std::string bytes = read_import_bytes(path, false);
  ApiCollectionBundle bundle;
  try {
    bundle = json::decode_text<ApiCollectionBundle>(bytes);
  } catch (const json::Error& failure) {
    throw validation_error(std::string("O arquivo de collection é inválido: ") + failure.what());
  }
  validate_api_collection_bundle(bundle);
  return bundle;
}

NativeCollectionImport prepare_native_collection_import(ApiCollectionBundle bundle, const std::string& now) {
  NativeCollectionImport out;
  const auto note_auth = [&out](AuthConfig& auth, std::string_view prefix, const std::string& owner) {
    keep_only_placeholder_secrets(auth);
    const std::optional<SecretField> field = listed_secret_field(auth);
    if (field && field->value->empty()) {
      out.secrets_to_fill.push_back(std::string(prefix) + "\"" + owner + "\": " + std::string(field->fill_label));
    }
  };
  const auto note_variables = [&out](std::vector<ApiVariable>& variables, std::string_view prefix,
                                     const std::string& owner) {
    for (ApiVariable& variable : variables) {
      variable.id = text::new_uuid_v4();
      if (!variable.secret) continue;
      variable.value.clear();
      out.secrets_to_fill.push_back(std::string(prefix) + "\"" + owner + "\": variável {{" + variable.key + "}}");
    }
  };

  renew_bundle_records(
      bundle, now,
      [&](ApiCollection& collection) {
        note_auth(collection.auth, "Collection ", collection.name);
        note_variables(collection.variables, "Collection ", collection.name);
      },
      [&](ApiFolder& folder) { note_auth(folder.auth, "Pasta ", folder.name); },
      [&](ApiRequest& request) {
        note_auth(request.auth, "Requisição ", request.name);
        note_variables(request.local_variables, "Requisição ", request.name);
        prepare_request_body_copy(request.body);
      });
  out.collection = std::move(bundle.collection);
  out.folders = std::move(bundle.folders);
  out.requests = std::move(bundle.requests);
  return out;
}

ApiImportData convert_native_collection(const ImportTree& root) {
  ApiCollectionBundle bundle;
  try {
    bundle = json::decode_tree<ApiCollectionBundle>(root);
  } catch (const json::Error& failure) {
    throw validation_error(std::string("Collection nativa inválida: ") + failure.what());
  }
  validate_api_collection_bundle(bundle);
  if (!bundle.secrets_excluded) {
    throw validation_error("Collection nativa incompatível ou com secrets não excluídos.");
  }
  ApiImportData data = empty_import(ApiImportSource::Native);
  const std::string now = api_timestamp();

  renew_bundle_records(
      bundle, now,
      [&](ApiCollection& collection) {
        omit_auth_secrets(collection.auth, "collection", data.secrets_omitted);
        omit_variable_secrets(collection.variables, data.secrets_omitted);
      },
      [&](ApiFolder& folder) { omit_auth_secrets(folder.auth, folder.name, data.secrets_omitted); },
      [&](ApiRequest& request) {
        omit_auth_secrets(request.auth, request.name, data.secrets_omitted);
        omit_variable_secrets(request.local_variables, data.secrets_omitted);
        if (auto* binary = std::get_if<RequestBody::Binary>(&request.body.value); binary && binary->file_path) {
          binary->file_path.reset();
          data.missing_local_files.push_back(request.name + ": arquivo binário precisa ser selecionado novamente");
        } else if (auto* form = std::get_if<RequestBody::MultipartForm>(&request.body.value)) {
          // Only file rows lose their path here; a text row keeps what it has.
          for (MultipartField& field : form->fields) {
            if (!field.is_file || !field.file_path) continue;
            field.file_path.reset();
            data.missing_local_files.push_back(request.name + ": arquivo multipart precisa ser selecionado novamente");
          }
        }
      });
  data.collections.push_back(std::move(bundle.collection));
  data.folders = std::move(bundle.folders);
  data.requests = std::move(bundle.requests);
  return data;
}

ApiCollectionBundle build_export_bundle(const ApiClientData& data, std::string_view id) {
  const auto found = std::find_if(data.collections.begin(), data.collections.end(),
                                  [id](const ApiCollection& collection) { return collection.id == id; });
  if (found == data.collections.end()) throw not_found_error("collection");
  ApiCollectionBundle bundle;
  bundle.schema_version = 1;
  bundle.format = kCollectionFileFormat;
  bundle.secrets_excluded = true;
  bundle.collection = *found;
  keep_only_placeholder_secrets(bundle.collection.auth);
  export_rows(bundle.collection.headers);
  export_variables(bundle.collection.variables);
  for (const ApiFolder& stored : data.folders) {
    if (stored.collection_id != id) continue;
    ApiFolder& folder = bundle.folders.emplace_back(stored);
    keep_only_placeholder_secrets(folder.auth);
    export_rows(folder.headers);
  }
  std::vector<std::string> ignored_notes;
  for (const ApiRequest& stored : data.requests) {
    if (stored.collection_id != id) continue;
    ApiRequest& request = bundle.requests.emplace_back(stored);
    keep_only_placeholder_secrets(request.auth);
    export_rows(request.params);
    export_rows(request.headers);
    strip_secret_query_values(request.url, request.name, ignored_notes);
    for (ApiVariable& variable : request.local_variables) variable.id = text::new_uuid_v4();
    export_variables(request.local_variables);
    prepare_request_body_copy(request.body);
  }
  return bundle;
}

}  // namespace qv
