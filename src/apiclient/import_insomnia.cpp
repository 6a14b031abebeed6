// Insomnia exports: the flat resource list of v4 and the nested collection and
// environment files of v5, with the body and authentication conversions both
// share.
#include <nlohmann/json.hpp>

#include <unordered_map>

#include "apiclient/import_convert.h"
#include "apiclient/secrets.h"
#include "apiclient/store.h"
#include "errors/app_error.h"
#include "json/forms.h"
#include "text/ascii.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace qv {
namespace {

// How far up the parent links of a v4 resource its workspace is looked for.
constexpr int kMaxParentSteps = 64;

std::string text_or_empty(const std::string* text) { return text ? *text : std::string(); }

RequestBody convert_insomnia_body(const ImportTree* body, const std::string& name,
                                  std::vector<std::string>& missing_local_files) {
  if (!body || !body->is_object() || body->empty()) return {RequestBody::None{}};
  const std::string* file_name = tree_text(*body, "fileName");
  if (file_name && !file_name->empty()) {
    missing_local_files.push_back(name + ": arquivo local precisa ser selecionado novamente");
    return {RequestBody::Binary{}};
  }
  const std::string media_type = text::ascii_lower(text_or_empty(tree_text(*body, "mimeType")));
  const ImportTree* params = tree_member(*body, "params");
  if (params && params->is_array()) {
    RequestBody::MultipartForm form;
    for (const ImportTree& element : *params) {
      const std::string* type = tree_text(element, "type");
      const bool is_file = type && *type == "file";
      if (is_file) missing_local_files.push_back(name + ": arquivo multipart precisa ser selecionado novamente");
      MultipartField field;
      field.id = text::new_uuid_v4();
      field.key = text_or_empty(tree_text(element, "name"));
      if (!is_file) field.value = text_or_empty(tree_text(element, "value"));
      const ImportTree* disabled = tree_member(element, "disabled");
      field.enabled = !(disabled && disabled->is_boolean()) || !disabled->get<bool>();
      field.is_file = is_file;
      form.fields.push_back(std::move(field));
    }
    return {std::move(form)};
  }
  const std::string* text = tree_text(*body, "text");
  if (!text || text->empty()) return {RequestBody::None{}};
  if (media_type.find("json") != std::string::npos) return {RequestBody::Json{*text}};
  if (media_type.find("xml") != std::string::npos) return {RequestBody::Xml{*text}};
  return {RequestBody::Text{*text}};
}

AuthConfig convert_insomnia_auth(const ImportTree* auth, std::vector<std::string>& secrets_omitted) {
  if (!auth || !auth->is_object() || auth->empty()) return {AuthConfig::Inherit{}};
  std::string type;
  if (const std::string* named = tree_text(*auth, "type")) {
    type = *named;
  } else {
    for (const std::string_view key : {"none", "bearer", "basic"}) {
      if (tree_member(*auth, key)) {
        type = key;
        break;
      }
    }
  }
  const ImportTree* nested = tree_member(*auth, type);
  const ImportTree& settings = nested ? *nested : *auth;
  if (type == "none") return {AuthConfig::None{}};
  if (type == "bearer") {
    const std::string* token = tree_text(settings, "token");
    if (token && !token->empty()) secrets_omitted.push_back("request: Bearer token");
    return {AuthConfig::Bearer{}};
  }
  if (type == "basic") {
    const std::string* password = tree_text(settings, "password");
    if (password && !password->empty()) secrets_omitted.push_back("request: senha Basic");
    return {AuthConfig::Basic{text_or_empty(tree_text(settings, "username")), ""}};
  }
  return {AuthConfig::Inherit{}};
}

std::string method_of(const ImportTree& item) { return text::to_upper(trimmed_or(tree_text(item, "method"), "GET")); }

// ---- v4 ---------------------------------------------------------------------

class InsomniaV4 {
 public:
  explicit InsomniaV4(const ImportTree& resources) : resources_(resources) {}

  ApiImportData convert() {
    ApiImportData data = empty_import(ApiImportSource::Insomnia);
    const std::string now = api_timestamp();
    // The id text of every resource, the first in file order winning, so
    // that a walk up the parent links costs one lookup a step.
    for (const ImportTree& resource : resources_) first_by_id_.try_emplace(id_text(resource), &resource);

    for (const ImportTree& resource : resources_) {
      if (!is_type(resource, "workspace")) continue;
      ApiCollection collection;
      collection.id = text::new_uuid_v4();
      collection.name = trimmed_or(tree_text(resource, "name"), "Insomnia");
      collection.description = import_description_text(tree_member(resource, "description"));
      collection.auth.value = AuthConfig::None{};
      collection.created_at = now;
      collection.updated_at = now;
      workspaces_[id_text(resource)] = collection.id;
      data.collections.push_back(std::move(collection));
    }
    if (data.collections.empty()) {
      ApiCollection collection;
      collection.id = text::new_uuid_v4();
      collection.name = "Insomnia";
      collection.auth.value = AuthConfig::None{};
      collection.created_at = now;
      collection.updated_at = now;
      workspaces_[""] = collection.id;
      data.collections.push_back(std::move(collection));
    }

    // Every group gets a folder id of its own; a reference to an id text that
    // several groups share goes to the last of them.
    std::unordered_map<const ImportTree*, std::string> folder_of;
    for (const ImportTree& resource : resources_) {
      if (!is_type(resource, "request_group")) continue;
      std::string folder_id = text::new_uuid_v4();
      groups_[id_text(resource)] = folder_id;
      folder_of.emplace(&resource, std::move(folder_id));
    }

    for (const ImportTree& resource : resources_) {
      if (is_type(resource, "request")) {
        data.requests.push_back(convert_request(resource, data));
      } else if (is_type(resource, "environment")) {
        std::vector<ApiVariable> variables = environment_variables(tree_member(resource, "data"), data.secrets_omitted);
        if (const std::optional<std::string> collection_id = resolve_collection(resource)) {
          for (ApiCollection& collection : data.collections) {
            if (collection.id != *collection_id) continue;
            collection.variables.insert(collection.variables.end(), std::make_move_iterator(variables.begin()),
                                        std::make_move_iterator(variables.end()));
            break;
          }
        } else {
          ApiEnvironment environment;
          environment.id = text::new_uuid_v4();
          environment.name = trimmed_or(tree_text(resource, "name"), "Ambiente");
          environment.variables = std::move(variables);
          environment.created_at = api_timestamp();
          environment.updated_at = environment.created_at;
          data.environments.push_back(std::move(environment));
        }
      } else if (is_type(resource, "request_group")) {
        ApiFolder folder;
        folder.id = folder_of.at(&resource);
        folder.collection_id = resolve_collection(resource).value_or(data.collections.front().id);
        folder.parent_id = folder_id_of(resource);
        folder.name = trimmed_or(tree_text(resource, "name"), "Pasta");
        folder.auth.value = AuthConfig::Inherit{};
        folder.order = tree_integer(tree_member(resource, "metaSortKey")).value_or(0);
        data.folders.push_back(std::move(folder));
      }
    }
    refuse_folder_loops(data.folders);
    return data;
  }

 private:
  static std::string id_text(const ImportTree& resource) { return text_or_empty(tree_text(resource, "_id")); }
  static std::string parent_text(const ImportTree& resource) { return text_or_empty(tree_text(resource, "parentId")); }
  static bool is_type(const ImportTree& resource, std::string_view type) {
    const std::string* named = tree_text(resource, "_type");
    return named && *named == type;
  }

  std::optional<std::string> resolve_collection(const ImportTree& resource) const {
    std::string current = parent_text(resource);
    for (int step = 0; step < kMaxParentSteps; ++step) {
      if (const auto workspace = workspaces_.find(current); workspace != workspaces_.end()) return workspace->second;
      const auto found = first_by_id_.find(current);
      if (found == first_by_id_.end()) return std::nullopt;
      const std::string* parent = tree_text(*found->second, "parentId");
      if (!parent) return std::nullopt;
      current = *parent;
    }
    return std::nullopt;
  }

  std::optional<std::string> folder_id_of(const ImportTree& resource) const {
    const auto group = groups_.find(parent_text(resource));
    if (group == groups_.end()) return std::nullopt;
    return group->second;
  }

  ApiRequest convert_request(const ImportTree& resource, ApiImportData& data) const {
    ApiRequest request =
        new_imported_request(resolve_collection(resource).value_or(data.collections.front().id), folder_id_of(resource));
    const std::string note_name = text_or_empty(tree_text(resource, "name"));
    request.name = trimmed_or(tree_text(resource, "name"), "Request");
    request.method = method_of(resource);
    request.url = std::string(text::trim_white_space(text_or_empty(tree_text(resource, "url"))));
    request.params = collect_key_value_rows(tree_member(resource, "parameters"), "name", "parâmetro", note_name,
                                            data.secrets_omitted);
    request.headers =
        collect_key_value_rows(tree_member(resource, "headers"), "name", "header", note_name, data.secrets_omitted);
    request.auth = convert_insomnia_auth(tree_member(resource, "authentication"), data.secrets_omitted);
    request.body = convert_insomnia_body(tree_member(resource, "body"), note_name, data.missing_local_files);
    request.order = tree_integer(tree_member(resource, "metaSortKey")).value_or(0);
    request.created_at = api_timestamp();
    request.updated_at = api_timestamp();
    return request;
  }

  static std::vector<ApiVariable> environment_variables(const ImportTree* data,
                                                        std::vector<std::string>& secrets_omitted) {
    std::vector<ApiVariable> variables;
    if (!data || !data->is_object()) return variables;
    for (auto entry = data->begin(); entry != data->end(); ++entry) {
      const std::string* value = entry->is_string() ? &entry->get_ref<const std::string&>() : nullptr;
      if (auto variable =
              new_import_variable(&entry.key(), value, is_secret_looking_name(entry.key()), true, secrets_omitted)) {
        variables.push_back(std::move(*variable));
      }
    }
    return variables;
  }

  // Groups whose parents name each other would give a folder tree the store
  // cannot hold; such an export is refused as a whole.
  static void refuse_folder_loops(const std::vector<ApiFolder>& folders) {
    std::unordered_map<std::string_view, const ApiFolder*> by_id;
    for (const ApiFolder& folder : folders) by_id.emplace(folder.id, &folder);
    enum class Mark { OnPath, Done };
    std::unordered_map<std::string_view, Mark> marks;
    for (const ApiFolder& start : folders) {
      std::vector<std::string_view> path;
      const ApiFolder* folder = &start;
      while (folder) {
        const auto mark = marks.find(folder->id);
        if (mark != marks.end()) {
          if (mark->second == Mark::OnPath) throw validation_error("A hierarquia importada é inválida.");
          break;
        }
        marks.emplace(folder->id, Mark::OnPath);
        path.push_back(folder->id);
        const auto parent = folder->parent_id ? by_id.find(*folder->parent_id) : by_id.end();
        folder = parent == by_id.end() ? nullptr : parent->second;
      }
      for (const std::string_view id : path) marks[id] = Mark::Done;
    }
  }

  const ImportTree& resources_;
  std::unordered_map<std::string, const ImportTree*> first_by_id_;
  std::unordered_map<std::string, std::string> workspaces_;
  std::unordered_map<std::string, std::string> groups_;
};

// ---- v5 ---------------------------------------------------------------------

std::optional<ApiVariable> import_variable_from_value(const std::string& name, const ImportTree& value, bool secret,
                                                      std::vector<std::string>& secrets_omitted) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (!value.is_null()) {
    text = json::write_compact(json::from_tree(value));
  }
  return new_import_variable(&name, &text, secret, true, secrets_omitted);
}

void append_variable(std::optional<ApiVariable> variable, std::vector<ApiVariable>& out) {
  if (variable) out.push_back(std::move(*variable));
}

void convert_insomnia_v5_variables(const ImportTree& value, std::vector<std::string>& secrets_omitted,
                                   std::vector<ApiVariable>& out) {
  if (value.is_array()) {
    for (const ImportTree& element : value) convert_insomnia_v5_variables(element, secrets_omitted, out);
    return;
  }
  if (!value.is_object()) return;
  const ImportTree* entries = tree_member(value, "data");
  if (!entries) entries = tree_member(value, "value");
  if (entries && entries->is_object()) {
    for (auto entry = entries->begin(); entry != entries->end(); ++entry) {
      append_variable(import_variable_from_value(entry.key(), *entry, false, secrets_omitted), out);
    }
    return;
  }
  for (auto entry = value.begin(); entry != value.end(); ++entry) {
    const ImportTree* row_value = tree_member(*entry, "value");
    if (!row_value) continue;
    const ImportTree* hidden = tree_member(*entry, "private");
    const bool secret = hidden && hidden->is_boolean() && hidden->get<bool>();
    append_variable(import_variable_from_value(entry.key(), *row_value, secret, secrets_omitted), out);
  }
}

std::int64_t v5_sort_key(const ImportTree& item, std::int64_t position) {
  const ImportTree* meta = tree_member(item, "meta");
  if (const ImportTree* sort_key = meta ? tree_member(*meta, "sortKey") : nullptr) {
    return tree_integer(sort_key).value_or(position);
  }
  return tree_integer(tree_member(item, "metaSortKey")).value_or(position);
}

const ImportTree* v5_children(const ImportTree& item) {
  if (!item.is_object()) return nullptr;
  if (const ImportTree* children = tree_member(item, "children")) return children->is_array() ? children : nullptr;
  const ImportTree* requests = tree_member(item, "requests");
  return requests && requests->is_array() ? requests : nullptr;
}

void convert_insomnia_v5_collection(const ImportTree& items, const std::string& collection_id,
                                    const std::optional<std::string>& folder_id, ApiImportData& data) {
  std::int64_t position = -1;
  for (const ImportTree& item : items) {
    ++position;
    if (const ImportTree* children = v5_children(item)) {
      ApiFolder folder;
      folder.id = text::new_uuid_v4();
      folder.collection_id = collection_id;
      folder.parent_id = folder_id;
      folder.name = trimmed_or(tree_text(item, "name"), "Pasta");
      folder.auth = convert_insomnia_auth(tree_member(item, "authentication"), data.secrets_omitted);
      folder.headers = collect_key_value_rows(tree_member(item, "headers"), "name", "header",
                                              text_or_empty(tree_text(item, "name")), data.secrets_omitted);
      folder.order = v5_sort_key(item, position);
      const std::string id = folder.id;
      data.folders.push_back(std::move(folder));
      convert_insomnia_v5_collection(*children, collection_id, id, data);
      continue;
    }
    const std::string name = trimmed_or(tree_text(item, "name"), "Request");
    std::string url = text_or_empty(tree_text(item, "url"));
    if (text::trim_white_space(url).empty()) {
      data.incompatible_fields.push_back(name + ": request ignorada porque o export do Insomnia não informou uma URL");
      continue;
    }
    strip_secret_query_values(url, name, data.secrets_omitted);
    if (tree_member(item, "scripts")) {
      data.incompatible_fields.push_back(name + ": scripts do Insomnia foram omitidos por segurança");
    }
    ApiRequest request = new_imported_request(collection_id, folder_id);
    request.name = name;
    request.url = std::move(url);
    for (const std::string_view key : {"parameters", "queryParameters", "queryparams"}) {
      if (const ImportTree* rows = tree_member(item, key)) {
        request.params = collect_key_value_rows(rows, "name", "parâmetro", name, data.secrets_omitted);
        break;
      }
    }
    request.method = method_of(item);
    request.headers = collect_key_value_rows(tree_member(item, "headers"), "name", "header", name, data.secrets_omitted);
    request.auth = convert_insomnia_auth(tree_member(item, "authentication"), data.secrets_omitted);
    request.body = convert_insomnia_body(tree_member(item, "body"), name, data.missing_local_files);
    request.order = v5_sort_key(item, position);
    request.created_at = api_timestamp();
    request.updated_at = api_timestamp();
    data.requests.push_back(std::move(request));
  }
}

ApiImportData convert_insomnia_v5(const ImportTree& root) {
  ApiImportData data = empty_import(ApiImportSource::Insomnia);
  const std::string* type = tree_text(root, "type");
  if (type && type->starts_with(kInsomniaV5Environment)) {
    ApiEnvironment environment;
    environment.id = text::new_uuid_v4();
    environment.name = trimmed_or(tree_text(root, "name"), "Ambiente");
    convert_insomnia_v5_variables(root, data.secrets_omitted, environment.variables);
    environment.created_at = api_timestamp();
    environment.updated_at = environment.created_at;
    data.environments.push_back(std::move(environment));
    return data;
  }
  const ImportTree* items = tree_member(root, "collection");
  if (!items || !items->is_array()) throw validation_error("Collection Insomnia v5 sem itens.");
  ApiCollection collection;
  collection.id = text::new_uuid_v4();
  collection.name = trimmed_or(tree_text(root, "name"), "Insomnia");
  collection.description = import_description_text(tree_member(root, "description"));
  if (!collection.description) {
    const ImportTree* meta = tree_member(root, "meta");
    collection.description = import_description_text(meta ? tree_member(*meta, "description") : nullptr);
  }
  collection.auth.value = AuthConfig::None{};
  if (const ImportTree* environments = tree_member(root, "environments")) {
    convert_insomnia_v5_variables(*environments, data.secrets_omitted, collection.variables);
  }
  collection.created_at = api_timestamp();
  collection.updated_at = collection.created_at;
  const std::string collection_id = collection.id;
  data.collections.push_back(std::move(collection));
  convert_insomnia_v5_collection(*items, collection_id, std::nullopt, data);
  return data;
}

}  // namespace

ApiImportData convert_insomnia_export(const ImportTree& root) {
  const ImportTree* resources = tree_member(root, "resources");
  if (resources && resources->is_array()) return InsomniaV4(*resources).convert();
  return convert_insomnia_v5(root);
}

}  // namespace qv
