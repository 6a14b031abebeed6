// Postman collections (format 2, with the 2.1 shapes of auth and body) and
// Postman environment files.
#include <nlohmann/json.hpp>

#include "apiclient/import_convert.h"
#include "apiclient/store.h"
#include "errors/app_error.h"
#include "text/ascii.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace qv {
namespace {

struct PostmanConversion {
  std::string collection_id;
  ApiImportData& data;
};

// The attribute `name` of the auth's `block` array: the value of the first
// entry with that key when a non-empty text, else empty.
std::string postman_auth_attribute(const ImportTree& auth, std::string_view block, std::string_view name) {
  const ImportTree* entries = tree_member(auth, block);
  if (!entries || !entries->is_array()) return {};
  for (const ImportTree& entry : *entries) {
    if (!entry.is_object()) continue;
    const std::string* key = tree_text(entry, "key");
    if (!key || *key != name) continue;
    const std::string* value = tree_text(entry, "value");
    return value ? *value : std::string();
  }
  return {};
}

AuthConfig convert_postman_auth(const ImportTree* auth, std::string_view owner,
                                std::vector<std::string>& secrets_omitted) {
  AuthConfig out{AuthConfig::Inherit{}};
  if (!auth || !auth->is_object() || auth->empty()) return out;
  const std::string* type = tree_text(*auth, "type");
  if (!type || type->empty()) return out;
  const std::string label(owner);
  if (*type == "noauth") {
    out.value = AuthConfig::None{};
  } else if (*type == "basic") {
    if (!postman_auth_attribute(*auth, "basic", "password").empty()) secrets_omitted.push_back(label + ": senha Basic");
    out.value = AuthConfig::Basic{postman_auth_attribute(*auth, "basic", "username"), ""};
  } else if (*type == "bearer") {
    if (!postman_auth_attribute(*auth, "bearer", "token").empty()) secrets_omitted.push_back(label + ": Bearer token");
    out.value = AuthConfig::Bearer{};
  } else if (*type == "apikey") {
    if (!postman_auth_attribute(*auth, "apikey", "value").empty()) secrets_omitted.push_back(label + ": API key");
    const bool query = text::equals_ignoring_ascii_case(postman_auth_attribute(*auth, "apikey", "in"), "query");
    out.value = AuthConfig::ApiKey{postman_auth_attribute(*auth, "apikey", "key"), "",
                                   query ? ApiKeyLocation::Query : ApiKeyLocation::Header};
  } else {
    secrets_omitted.push_back(label + ": autenticação " + *type + " omitida");
  }
  return out;
}

std::vector<KeyValueItem> collect_url_encoded_rows(const ImportTree* value) {
  std::vector<KeyValueItem> rows;
  if (!value || !value->is_array()) return rows;
  for (const ImportTree& element : *value) rows.push_back(new_key_value_row(element, "key", "value"));
  return rows;
}

MultipartField convert_postman_form_field(const ImportTree& element, std::string_view request_name,
                                          std::vector<std::string>& missing_local_files) {
  MultipartField field;
  field.id = text::new_uuid_v4();
  if (const std::string* key = tree_text(element, "key")) field.key = *key;
  const ImportTree* disabled = tree_member(element, "disabled");
  field.enabled = !(disabled && disabled->is_boolean() && disabled->get<bool>());
  const std::string* type = tree_text(element, "type");
  if (type && *type == "file") {
    missing_local_files.push_back(std::string(request_name) + ": arquivo multipart precisa ser selecionado novamente");
    field.is_file = true;
  } else if (const std::string* value = tree_text(element, "value")) {
    field.value = *value;
  }
  return field;
}

RequestBody convert_postman_body(const ImportTree* body, const std::string& request_name, ApiImportData& data) {
  const std::string* mode = body ? tree_text(*body, "mode") : nullptr;
  if (!mode || mode->empty()) return {RequestBody::None{}};
  if (*mode == "raw") {
    const std::string* raw = tree_text(*body, "raw");
    std::string text = raw ? *raw : std::string();
    const ImportTree* options = tree_member(*body, "options");
    const ImportTree* raw_options = options ? tree_member(*options, "raw") : nullptr;
    const std::string* language = raw_options ? tree_text(*raw_options, "language") : nullptr;
    if (language && *language == "json") return {RequestBody::Json{std::move(text)}};
    if (language && *language == "xml") return {RequestBody::Xml{std::move(text)}};
    return {RequestBody::Text{std::move(text)}};
  }
  if (*mode == "urlencoded") return {RequestBody::FormUrlEncoded{collect_url_encoded_rows(tree_member(*body, "urlencoded"))}};
  if (*mode == "formdata") {
    RequestBody::MultipartForm form;
    const ImportTree* fields = tree_member(*body, "formdata");
    if (fields && fields->is_array()) {
      for (const ImportTree& element : *fields) {
        form.fields.push_back(convert_postman_form_field(element, request_name, data.missing_local_files));
      }
    }
    return {std::move(form)};
  }
  if (*mode == "file") {
    data.missing_local_files.push_back(request_name + ": body binário precisa ser selecionado novamente");
    return {RequestBody::Binary{}};
  }
  data.incompatible_fields.push_back(request_name + ": body Postman '" + *mode + "' não suportado");
  return {RequestBody::None{}};
}

std::string join_texts(const ImportTree* array, std::string_view separator) {
  std::string out;
  if (!array || !array->is_array()) return out;
  bool first = true;
  for (const ImportTree& element : *array) {
    if (!element.is_string()) continue;
    if (!first) out.append(separator);
    out += element.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

// The URL text of a request value, and the URL object's `query` array when
// it has one (the parameters then come from it alone).
std::string postman_url(const ImportTree& request, const ImportTree*& query, ApiImportData& data) {
  query = nullptr;
  if (request.is_string()) return request.get<std::string>();
  const ImportTree* url = tree_member(request, "url");
  if (!url) return {};
  if (url->is_string()) return url->get<std::string>();
  if (!url->is_object()) return {};
  if (url->empty()) {
    data.warnings.push_back("Request sem URL reconhecível.");
    return {};
  }
  const ImportTree* query_rows = tree_member(*url, "query");
  if (query_rows && query_rows->is_array()) query = query_rows;
  if (const std::string* raw = tree_text(*url, "raw")) {
    return query ? raw->substr(0, raw->find('?')) : *raw;
  }
  const std::string* protocol = tree_text(*url, "protocol");
  const ImportTree* host = tree_member(*url, "host");
  if (!protocol || !host || !host->is_array()) return {};
  return *protocol + "://" + join_texts(host, ".") + "/" + join_texts(tree_member(*url, "path"), "/");
}

void convert_postman_item(const ImportTree& item, const std::optional<std::string>& folder_id, std::int64_t position,
                          PostmanConversion& conversion) {
  ApiImportData& data = conversion.data;
  if (!item.is_object() || item.empty()) throw validation_error("Item Postman sem request ou subitens.");
  const ImportTree* children = tree_member(item, "item");
  if (children && children->is_array()) {
    ApiFolder folder;
    folder.id = text::new_uuid_v4();
    folder.collection_id = conversion.collection_id;
    folder.parent_id = folder_id;
    folder.name = trimmed_or(tree_text(item, "name"), "Pasta");
    folder.auth = convert_postman_auth(tree_member(item, "auth"), "pasta", data.secrets_omitted);
    folder.order = position;
    const std::string id = folder.id;
    data.folders.push_back(std::move(folder));
    std::int64_t child_position = 0;
    for (const ImportTree& child : *children) convert_postman_item(child, id, child_position++, conversion);
    return;
  }
  const ImportTree* request_value = tree_member(item, "request");
  if (!request_value) throw validation_error("Item Postman sem request ou subitens.");
  const ImportTree& request_tree = *request_value;
  const std::string name = trimmed_or(tree_text(item, "name"), "Request");
  const ImportTree* query = nullptr;
  std::string url = postman_url(request_tree, query, data);
  if (text::trim_white_space(url).empty()) {
    data.incompatible_fields.push_back(name + ": request ignorada porque o export do Postman não informou uma URL");
    return;
  }
  if (!query) strip_secret_query_values(url, name, data.secrets_omitted);
  ApiRequest request = new_imported_request(conversion.collection_id, folder_id);
  request.name = name;
  request.url = std::move(url);
  request.params = collect_key_value_rows(query, "key", "parâmetro", name, data.secrets_omitted);
  request.headers = collect_key_value_rows(tree_member(request_tree, "header"), "key", "header", name,
                                           data.secrets_omitted);
  request.body = convert_postman_body(tree_member(request_tree, "body"), name, data);
  const ImportTree* responses = tree_member(item, "response");
  if (responses && responses->is_array() && !responses->empty()) {
    data.incompatible_fields.push_back(
        name + ": exemplos de resposta foram reconhecidos, mas o modelo atual não possui uma área de exemplos");
  }
  request.method = text::to_upper(trimmed_or(tree_text(request_tree, "method"), "GET"));
  request.auth = convert_postman_auth(tree_member(request_tree, "auth"), "request", data.secrets_omitted);
  request.order = position;
  request.created_at = api_timestamp();
  request.updated_at = api_timestamp();
  data.requests.push_back(std::move(request));
}

std::optional<ApiVariable> postman_variable(const ImportTree& entry, bool environment_form,
                                            std::vector<std::string>& secrets_omitted) {
  const std::string* type = tree_text(entry, "type");
  bool enabled = true;
  if (environment_form) {
    const ImportTree* flag = tree_member(entry, "enabled");
    enabled = !(flag && flag->is_boolean()) || flag->get<bool>();
  } else {
    const ImportTree* disabled = tree_member(entry, "disabled");
    enabled = !(disabled && disabled->is_boolean() && disabled->get<bool>());
  }
  return new_import_variable(tree_text(entry, "key"), tree_text(entry, "value"), type && *type == "secret", enabled,
                             secrets_omitted);
}

std::vector<ApiVariable> postman_variables(const ImportTree* entries, bool environment_form,
                                           std::vector<std::string>& secrets_omitted) {
  std::vector<ApiVariable> variables;
  if (!entries || !entries->is_array()) return variables;
  for (const ImportTree& entry : *entries) {
    if (auto variable = postman_variable(entry, environment_form, secrets_omitted)) {
      variables.push_back(std::move(*variable));
    }
  }
  return variables;
}

}  // namespace

ApiImportData import_postman_collection(const ImportTree& root) {
  ApiImportData data = empty_import(ApiImportSource::PostmanCollection);
  const std::string now = api_timestamp();
  ApiCollection collection;
  collection.id = text::new_uuid_v4();
  const ImportTree* info = tree_member(root, "info");
  collection.name = trimmed_or(info ? tree_text(*info, "name") : nullptr, "Postman");
  collection.description = import_description_text(info ? tree_member(*info, "description") : nullptr);
  collection.auth = convert_postman_auth(tree_member(root, "auth"), "collection", data.secrets_omitted);
  if (std::holds_alternative<AuthConfig::Inherit>(collection.auth.value)) collection.auth.value = AuthConfig::None{};
  collection.variables = postman_variables(tree_member(root, "variable"), false, data.secrets_omitted);
  collection.created_at = now;
  collection.updated_at = now;
  PostmanConversion conversion{collection.id, data};
  data.collections.push_back(std::move(collection));
  const ImportTree* items = tree_member(root, "item");
  if (items && items->is_array()) {
    std::int64_t position = 0;
    for (const ImportTree& item : *items) convert_postman_item(item, std::nullopt, position++, conversion);
  }
  return data;
}

ApiImportData import_postman_environment(const ImportTree& root) {
  ApiImportData data = empty_import(ApiImportSource::PostmanEnvironment);
  ApiEnvironment environment;
  environment.name = trimmed_or(tree_text(root, "name"), "Ambiente importado");
  environment.variables = postman_variables(tree_member(root, "values"), true, data.secrets_omitted);
  environment.id = text::new_uuid_v4();
  environment.created_at = api_timestamp();
  environment.updated_at = environment.created_at;
  data.environments.push_back(std::move(environment));
  return data;
}

}  // namespace qv
