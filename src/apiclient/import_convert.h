// The converters of the import: an import file is read into one tree whose
// objects list their keys in byte order, recognised by its markers, and turned
// into the API client's records with notes of what they cannot hold. Each
// converter takes the tree and returns ApiImportData without its hash, or
// throws AppError; none touches the store or the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apiclient/import.h"

namespace qv {

using ImportTree = nlohmann::json;

// The whole text as one strict JSON value, else as exactly one YAML document
// (plain scalars typed by the YAML 1.2 core schema, quoted ones text, aliases
// expanded within a budget, at most 127 levels). A repeated key keeps its
// last value. Throws AppError with both readers' reasons.
ImportTree read_import_tree(std::string_view bytes);

// Recognises the format of `root` and runs its converter.
ApiImportData convert_import_tree(const ImportTree& root);

// The checks every converted import passes before it is shown or stored.
void validate_api_import(const ApiImportData& data);

// The type prefix of Insomnia v5 environment files.
inline constexpr std::string_view kInsomniaV5Environment = "environment.insomnia.rest/5.";

bool is_insomnia_export(const ImportTree& root);

ApiImportData import_postman_collection(const ImportTree& root);
ApiImportData import_postman_environment(const ImportTree& root);
// Insomnia v4 exports (a `resources` array) and v5 collection and
// environment files.
ApiImportData convert_insomnia_export(const ImportTree& root);
ApiImportData convert_native_collection(const ImportTree& root);

// ---- pieces shared by the converters ----------------------------------------

// The text at `key` of an object, or nothing.
const std::string* tree_text(const ImportTree& value, std::string_view key);
// The value at `key` of an object, or nothing.
const ImportTree* tree_member(const ImportTree& value, std::string_view key);
// `text` trimmed of White_Space, or `fallback` when that leaves nothing.
std::string trimmed_or(const std::string* text, std::string_view fallback);
// A signed 64-bit integer written without fraction or exponent.
std::optional<std::int64_t> tree_integer(const ImportTree* value);

KeyValueItem new_key_value_row(const ImportTree& value, std::string_view key_field, std::string_view value_field);
std::optional<std::string> import_description_text(const ImportTree* value);
// Rows of an array: empty keys dropped; a secret-like key keeps its name and
// loses a non-empty value, noted as "<record>: <label> <key>".
std::vector<KeyValueItem> collect_key_value_rows(const ImportTree* value, std::string_view key_field,
                                                 std::string_view label, std::string_view record_name,
                                                 std::vector<std::string>& secrets_omitted);
// Empties the values of secret-like query parameters inside a URL text,
// noting each as "<record>: parâmetro <key>". A URL without one keeps its
// exact text.
void strip_secret_query_values(std::string& url, std::string_view record_name,
                               std::vector<std::string>& secrets_omitted);
std::optional<ApiVariable> new_import_variable(const std::string* name, const std::string* value, bool secret,
                                               bool include, std::vector<std::string>& secrets_omitted);

// A new import of the given source with nothing in it.
ApiImportData empty_import(ApiImportSource source);
// Settings of an imported request: no timeout, certificates checked, no
// assertions.
ApiRequest new_imported_request(const std::string& collection_id, const std::optional<std::string>& folder_id);

}  // namespace qv
