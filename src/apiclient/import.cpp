// The import preview and apply: reading the file, recognising its format,
// the checks after every conversion, and the pieces the converters share.
#include "apiclient/import.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_set>

#include "apiclient/import_convert.h"
#include "apiclient/import_file.h"
#include "apiclient/secrets.h"
#include "apiclient/secrets.h"
#include "errors/error_mapping.h"
#include "runtime/fd_io.h"
#include "runtime/unique_fd.h"
#include "text/digest.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace qv {
namespace {

// The host of the Postman collection schema URL, the prefix of the Insomnia
// v5 collection and environment types.
constexpr std::string_view kPostmanSchemaHost = "schema.getpostman.com";
constexpr std::string_view kInsomniaV5Collection = "collection.insomnia.rest/5.";

bool has_key(const ImportTree& value, std::string_view key) {
  return value.is_object() && value.find(key) != value.end();
}

bool text_starts_with(const ImportTree* value, std::string_view prefix) {
  return value && value->is_string() && value->get_ref<const std::string&>().starts_with(prefix);
}

}  // namespace

std::string_view wire_name(ApiImportSource source) {
  switch (source) {
    case ApiImportSource::Native: return "quorvalent";
    case ApiImportSource::PostmanCollection: return "postman_collection";
    case ApiImportSource::PostmanEnvironment: return "postman_environment";
    case ApiImportSource::Insomnia: return "insomnia";
  }
  return "quorvalent";
}

std::string read_import_bytes(const std::filesystem::path& path, bool refuse_other_kinds) {
  // Non-blocking, so that a FIFO without a writer cannot hang the open; the
  // size is checked on the open file before anything is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) throw app_error_from_io(io_error_from_errno(errno));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) throw app_error_from_io(io_error_from_errno(errno));
  if (!S_ISREG(info.st_mode)) {
    if (refuse_other_kinds) throw validation_error("Selecione um arquivo JSON ou YAML de exportação.");
    if (S_ISDIR(info.st_mode)) throw app_error_from_io(io_error_from_errno(EISDIR));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kImportFileLimit) throw file_too_large_error(size, kImportFileLimit);
  std::string bytes;
  const int error = read_whole_fd(fd.get(), bytes, kImportFileLimit, static_cast<std::size_t>(size));
  // A file that grows while it is read is held to the same limit.
  if (error == EFBIG) throw file_too_large_error(bytes.size(), kImportFileLimit);
  if (error != 0) throw app_error_from_io(io_error_from_errno(error));
  return bytes;
}

// ---- recognition, checks and preview ----------------------------------------

bool is_insomnia_export(const ImportTree& root) {
  if (!root.is_object()) return false;
  const ImportTree* resources = tree_member(root, "resources");
  if (has_key(root, "__export_format") && resources && resources->is_array()) return true;
  const ImportTree* type = tree_member(root, "type");
  const ImportTree* collection = tree_member(root, "collection");
  if (text_starts_with(type, kInsomniaV5Collection) && collection && collection->is_array()) return true;
  return text_starts_with(type, kInsomniaV5Environment);
}

ApiImportData convert_import_tree(const ImportTree& root) {
  if (root.is_object()) {
    const std::string* format = tree_text(root, "format");
    if (format && *format == kCollectionFileFormat) return convert_native_collection(root);
    const std::string* scope = tree_text(root, "_postman_variable_scope");
    if (scope && *scope == "environment") return import_postman_environment(root);
    const ImportTree* values = tree_member(root, "values");
    if (has_key(root, "_postman_exported_using") && values && values->is_array() && !has_key(root, "item")) {
      return import_postman_environment(root);
    }
    const ImportTree* item = tree_member(root, "item");
    const ImportTree* info = tree_member(root, "info");
    const std::string* schema = info ? tree_text(*info, "schema") : nullptr;
    if (schema && schema->find(kPostmanSchemaHost) != std::string::npos && item && item->is_array()) {
      return import_postman_collection(root);
    }
  }
  if (is_insomnia_export(root)) return convert_insomnia_export(root);
  throw validation_error(
      "Formato desconhecido. Use uma Collection/Environment do Postman, export do Insomnia ou collection nativa do "
      "Quorvalent.");
}

void validate_api_import(const ApiImportData& data) {
  if (data.collections.empty() && data.environments.empty()) {
    throw validation_error("A importação não contém collections ou ambientes.");
  }
  constexpr std::string_view kEmptyName = "A importação contém nome vazio.";
  constexpr std::string_view kBadHierarchy = "A hierarquia importada é inválida.";
  std::unordered_set<std::string_view> collection_ids;
  for (const ApiCollection& collection : data.collections) {
    if (text::is_blank(collection.name)) throw validation_error(kEmptyName);
    collection_ids.insert(collection.id);
  }
  for (const ApiEnvironment& environment : data.environments) {
    if (text::is_blank(environment.name)) throw validation_error(kEmptyName);
  }
  std::unordered_set<std::string_view> folder_ids;
  for (const ApiFolder& folder : data.folders) {
    if (!collection_ids.contains(folder.collection_id)) throw validation_error(kBadHierarchy);
    folder_ids.insert(folder.id);
  }
  for (const ApiRequest& request : data.requests) {
    if (!collection_ids.contains(request.collection_id) ||
        (request.folder_id && !folder_ids.contains(*request.folder_id))) {
      throw validation_error(kBadHierarchy);
    }
  }
  for (const ApiRequest& request : data.requests) {
    if (text::is_blank(request.name) || text::is_blank(request.method) || text::is_blank(request.url)) {
      throw validation_error("A importação contém request sem nome, método ou URL.");
    }
  }
}

ApiImportData preview_api_import(const std::filesystem::path& path) {
  const std::string bytes = read_import_bytes(path, true);
  std::string sha256 = text::sha256_hex(bytes);
  ApiImportData data = convert_import_tree(read_import_tree(bytes));
  validate_api_import(data);
  data.source_sha256 = std::move(sha256);
  return data;
}

ApiImportPreview build_api_import_preview(const ApiImportData& data) {
  ApiImportPreview preview;
  preview.source = data.source;
  preview.source_sha256 = data.source_sha256;
  for (const ApiCollection& collection : data.collections) preview.collections.push_back(collection.name);
  for (const ApiEnvironment& environment : data.environments) preview.environments.push_back(environment.name);
  preview.folder_count = data.folders.size();
  preview.request_count = data.requests.size();
  preview.warnings = data.warnings;
  preview.incompatible_fields = data.incompatible_fields;
  preview.missing_local_files = data.missing_local_files;
  preview.secrets_omitted = data.secrets_omitted;
  return preview;
}

ApiImportResult append_api_import(ApiImportData data, ApiClientData& store) {
  ApiImportResult result;
  result.source = data.source;
  for (const ApiCollection& collection : data.collections) result.collection_ids.push_back(collection.id);
  for (const ApiEnvironment& environment : data.environments) result.environment_ids.push_back(environment.id);
  result.folder_count = data.folders.size();
  result.request_count = data.requests.size();
  const auto move_into = [](auto& from, auto& to) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  move_into(data.collections, store.collections);
  move_into(data.folders, store.folders);
  move_into(data.requests, store.requests);
  move_into(data.environments, store.environments);
  return result;
}

// ---- pieces shared by the converters ----------------------------------------

const ImportTree* tree_member(const ImportTree& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

const std::string* tree_text(const ImportTree& value, std::string_view key) {
  const ImportTree* member = tree_member(value, key);
  return member && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

std::string trimmed_or(const std::string* text, std::string_view fallback) {
  if (text) {
    const std::string_view trimmed = text::trim_white_space(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(fallback);
}

std::optional<std::int64_t> tree_integer(const ImportTree* value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(number);
    }
  }
  return std::nullopt;
}

std::optional<std::string> import_description_text(const ImportTree* value) {
  if (!value) return std::nullopt;
  const std::string* text = value->is_string() ? &value->get_ref<const std::string&>() : tree_text(*value, "content");
  if (!text || text::is_blank(*text)) return std::nullopt;
  return *text;
}

KeyValueItem new_key_value_row(const ImportTree& value, std::string_view key_field, std::string_view value_field) {
  KeyValueItem row;
  row.id = text::new_uuid_v4();
  if (const std::string* key = tree_text(value, key_field)) row.key = *key;
  if (const std::string* text = tree_text(value, value_field)) row.value = *text;
  const ImportTree* disabled = tree_member(value, "disabled");
  row.enabled = !(disabled && disabled->is_boolean() && disabled->get<bool>());
  row.description = import_description_text(tree_member(value, "description"));
  return row;
}

std::vector<KeyValueItem> collect_key_value_rows(const ImportTree* value, std::string_view key_field,
                                                 std::string_view label, std::string_view record_name,
                                                 std::vector<std::string>& secrets_omitted) {
  std::vector<KeyValueItem> rows;
  if (!value || !value->is_array()) return rows;
  for (const ImportTree& element : *value) {
    KeyValueItem row = new_key_value_row(element, key_field, "value");
    if (is_secret_looking_name(row.key) && !row.value.empty()) {
      secrets_omitted.push_back(std::string(record_name) + ": " + std::string(label) + " " + row.key);
      row.value.clear();
    }
    if (!row.key.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

void strip_secret_query_values(std::string& url, std::string_view record_name,
                               std::vector<std::string>& secrets_omitted) {
  const std::size_t question = url.find('?');
  if (question == std::string::npos) return;
  const std::string_view base = std::string_view(url).substr(0, question);
  const std::string_view rest = std::string_view(url).substr(question + 1);
  const std::size_t hash = rest.find('#');
  const std::string_view query = rest.substr(0, hash);
  std::string rebuilt;
  bool changed = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, end - start);
    if (start != 0) rebuilt.push_back('&');
    const std::size_t equals = piece.find('=');
    const std::string_view key = piece.substr(0, equals);
    if (equals != std::string_view::npos && equals + 1 < piece.size() && is_secret_looking_name(key)) {
      rebuilt.append(key).push_back('=');
      secrets_omitted.push_back(std::string(record_name) + ": parâmetro " + std::string(key));
      changed = true;
    } else {
      rebuilt.append(piece);
    }
    if (end == query.size()) break;
    start = end + 1;
  }
  if (!changed) return;
  std::string out(base);
  out.push_back('?');
  out += rebuilt;
  if (hash != std::string_view::npos) out.append("#").append(rest.substr(hash + 1));
  url = std::move(out);
}

std::optional<ApiVariable> new_import_variable(const std::string* name, const std::string* value, bool secret,
                                               bool include, std::vector<std::string>& secrets_omitted) {
  if (!name || !include) return std::nullopt;
  const std::string_view key = text::trim_white_space(*name);
  if (key.empty()) return std::nullopt;
  ApiVariable variable;
  variable.id = text::new_uuid_v4();
  variable.key = std::string(key);
  variable.secret = secret || is_secret_looking_name(key);
  if (variable.secret) {
    if (value && !value->empty()) secrets_omitted.push_back("variável {{" + variable.key + "}}");
  } else if (value) {
    variable.value = *value;
  }
  return variable;
}

ApiImportData empty_import(ApiImportSource source) {
  ApiImportData data;
  data.source = source;
  return data;
}

ApiRequest new_imported_request(const std::string& collection_id, const std::optional<std::string>& folder_id) {
  ApiRequest request;
  request.id = text::new_uuid_v4();
  request.collection_id = collection_id;
  request.folder_id = folder_id;
  request.auth.value = AuthConfig::Inherit{};
  return request;
}

}  // namespace qv
