// The import and export steps that read or change the API client store.
#include "apiclient/import_store.h"

#include "apiclient/store.h"
#include "storage/json_store.h"

namespace qv {

namespace {

// Runs `append` on the store's lists and saves. Appending only adds at the
// ends, so when the save fails, cutting the four lists back to their earlier
// lengths gives back exactly what they held, without a copy of the store.
template <class Append>
void append_and_save(ApiClientStore& store, ApiClientData& stored, Append&& append) {
  const std::size_t collections = stored.collections.size();
  const std::size_t folders = stored.folders.size();
  const std::size_t requests = stored.requests.size();
  const std::size_t environments = stored.environments.size();
  append();
  try {
    save_api_client_store(store, stored);
  } catch (...) {
    const auto cut = [](auto& list, std::size_t length) {
      if (list.size() > length) list.resize(length);
    };
    cut(stored.collections, collections);
    cut(stored.folders, folders);
    cut(stored.requests, requests);
    cut(stored.environments, environments);
    throw;
  }
}

}  // namespace

ApiImportResult apply_api_import(ApiClientStore& store, const std::filesystem::path& path,
                                 std::string_view expected_sha256) {
  ApiImportData data = preview_api_import(path);
  if (data.source_sha256 != expected_sha256) {
    throw validation_error("O arquivo mudou depois do preview. Revise a importação novamente.");
  }
  ApiImportResult result;
  store.with([&](ApiClientData& stored) {
    append_and_save(store, stored, [&] { result = append_api_import(std::move(data), stored); });
  });
  return result;
}

ApiCollectionImportResult import_native_collection_file(ApiClientStore& store, const std::filesystem::path& path) {
  NativeCollectionImport imported =
      prepare_native_collection_import(read_collection_file(path), api_timestamp());
  ApiCollectionImportResult result;
  result.collection = imported.collection;
  result.folder_count = imported.folders.size();
  result.request_count = imported.requests.size();
  result.secrets_to_fill = std::move(imported.secrets_to_fill);
  ApiImportData records;
  records.collections.push_back(std::move(imported.collection));
  records.folders = std::move(imported.folders);
  records.requests = std::move(imported.requests);
  store.with([&](ApiClientData& stored) {
    append_and_save(store, stored, [&] { append_api_import(std::move(records), stored); });
  });
  return result;
}

void export_api_collection(ApiClientStore& store, std::string_view id, const std::filesystem::path& path) {
  // The file is written under the lock, so no change to the store comes
  // between the copy and the write.
  store.with([&](const ApiClientData& stored) {
    write_file_atomically(path, serialize_collection_bundle(build_export_bundle(stored, id)), true);
  });
}

}  // namespace qv
