// Moving collections into and out of the API client: the import preview of a
// foreign or native file, its apply, the native collection file's direct
// import and export, and the paste of a curl command line. The converters
// themselves live in apiclient/import_convert.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/model.h"

namespace qv {

// The largest import or collection file read, in bytes; the limit itself is
// accepted.
inline constexpr std::uint64_t kImportFileLimit = 10485760;

// The `format` that marks a native collection file.
inline constexpr std::string_view kCollectionFileFormat = "quorvalent-api-collection";

enum class ApiImportSource { Native, PostmanCollection, PostmanEnvironment, Insomnia };

// "quorvalent", "postman_collection", "postman_environment", "insomnia".
std::string_view wire_name(ApiImportSource source);

// A converted import: complete records, ids included, and the notes the
// user sees before confirming.
struct ApiImportData {
  std::string source_sha256;
  std::vector<ApiCollection> collections;
  std::vector<ApiFolder> folders;
  std::vector<ApiRequest> requests;
  std::vector<ApiEnvironment> environments;
  std::vector<std::string> warnings;
  std::vector<std::string> incompatible_fields;
  std::vector<std::string> missing_local_files;
  std::vector<std::string> secrets_omitted;
  ApiImportSource source = ApiImportSource::Native;
};

struct ApiImportPreview {
  ApiImportSource source = ApiImportSource::Native;
  std::string source_sha256;
  std::vector<std::string> collections;
  std::vector<std::string> environments;
  std::uint64_t folder_count = 0;
  std::uint64_t request_count = 0;
  std::vector<std::string> warnings;
  std::vector<std::string> incompatible_fields;
  std::vector<std::string> missing_local_files;
  std::vector<std::string> secrets_omitted;
};

struct ApiImportResult {
  ApiImportSource source = ApiImportSource::Native;
  std::vector<std::string> collection_ids;
  std::vector<std::string> environment_ids;
  std::uint64_t folder_count = 0;
  std::uint64_t request_count = 0;
};

struct ApiCollectionImportResult {
  ApiCollection collection;
  std::uint64_t folder_count = 0;
  std::uint64_t request_count = 0;
  std::vector<std::string> secrets_to_fill;
};

// The fields of a new request read from a pasted curl command line.
struct ApiCurlImport {
  std::string method;
  std::string url;
  std::vector<KeyValueItem> headers;
  AuthConfig auth;
  RequestBody body;
};

// Reads the file at `path` (at most kImportFileLimit bytes, JSON or one YAML
// document), recognises its format, converts and checks it, and returns the
// records with the SHA-256 of the bytes read. Stores nothing. Throws AppError.
ApiImportData preview_api_import(const std::filesystem::path& path);

ApiImportPreview build_api_import_preview(const ApiImportData& data);

// Moves the records to the end of the store's four lists, as they are.
ApiImportResult append_api_import(ApiImportData data, ApiClientData& store);

// Splits the text as a POSIX shell would (quotes and backslashes only; no
// expansion of any kind) and reads the curl options that make a request.
// Runs nothing and reads no file. Throws AppError (validation).
ApiCurlImport parse_curl_command(std::string_view command);

// ---- the native collection file ---------------------------------------------

// Two-space indented JSON in the bundle's key order, without a final newline.
std::string serialize_collection_bundle(const ApiCollectionBundle& bundle);

// The invariants of a native file: version 1, the marker, non-blank names,
// distinct ids, every reference inside the file and no loop of folders.
// Throws AppError (validation).
void validate_api_collection_bundle(const ApiCollectionBundle& bundle);

// Reads and checks a native file for the direct import: size limit, strict
// JSON (no repeated key, nothing after the record), then the invariants.
// Throws AppError.
ApiCollectionBundle read_collection_file(const std::filesystem::path& path);

// The records a checked bundle adds to the store on a direct import: every
// record with a new id and the time `now`, references renewed, local file
// paths dropped, secrets other than a lone "{{variable}}" emptied, and the
// texts of what the user must fill in again.
struct NativeCollectionImport {
  ApiCollection collection;
  std::vector<ApiFolder> folders;
  std::vector<ApiRequest> requests;
  std::vector<std::string> secrets_to_fill;
};
NativeCollectionImport prepare_native_collection_import(ApiCollectionBundle bundle, const std::string& now);

// The bundle the export writes for the collection `id` of `data`: copies of
// the collection, its folders and requests in store order, with every secret
// that is not a lone "{{variable}}" left out, row ids renewed and local file
// paths dropped. Throws AppError (not_found) when no collection has that id.
ApiCollectionBundle build_export_bundle(const ApiClientData& data, std::string_view id);

}  // namespace qv
