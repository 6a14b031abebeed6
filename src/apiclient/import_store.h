// The import and export steps that read or change the API client store. Each
// reads and converts its file without the store lock and holds the lock only
// for its append and save, or for the copy and write of an export.
#pragma once

#include <filesystem>
#include <string_view>

#include "apiclient/import.h"

namespace qv {

class ApiClientStore;

// Converts the file again and adds its records when its SHA-256 still equals
// the one the preview showed (exact text). A failed save leaves the store's
// lists as they were. Throws AppError.
ApiImportResult apply_api_import(ApiClientStore& store, const std::filesystem::path& path,
                                 std::string_view expected_sha256);

// Adds a native collection file's collection, folders and requests under new
// ids, as prepare_native_collection_import makes them. Throws AppError.
ApiCollectionImportResult import_native_collection_file(ApiClientStore& store, const std::filesystem::path& path);

// Writes the collection `id` as a native collection file at `path`, keeping
// a file already there as its ".bak". Throws AppError.
void export_api_collection(ApiClientStore& store, std::string_view id, const std::filesystem::path& path);

}  // namespace qv
