// The JSON forms of the import and export replies, in their key order.
#pragma once

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "apiclient/codec.h"
#include "apiclient/import.h"
#include "json/decode.h"

template <>
struct qv::json::Codec<qv::ApiImportSource> : qv::json::Enum<qv::ApiImportSource> {
  static constexpr std::string_view name = "ApiImportSource";
  static constexpr std::array variants{
      std::pair{qv::ApiImportSource::Native, std::string_view("quorvalent")},
      std::pair{qv::ApiImportSource::PostmanCollection, std::string_view("postman_collection")},
      std::pair{qv::ApiImportSource::PostmanEnvironment, std::string_view("postman_environment")},
      std::pair{qv::ApiImportSource::Insomnia, std::string_view("insomnia")}};
};

template <>
struct qv::json::Codec<qv::ApiImportPreview> : qv::json::Record<qv::ApiImportPreview> {
  using T = qv::ApiImportPreview;
  static constexpr std::string_view name = "ApiImportPreview";
  static constexpr auto fields = std::tuple{Field{"source", &T::source},
                                            Field{"sourceSha256", &T::source_sha256},
                                            Field{"collections", &T::collections},
                                            Field{"environments", &T::environments},
                                            Field{"folderCount", &T::folder_count},
                                            Field{"requestCount", &T::request_count},
                                            Field{"warnings", &T::warnings},
                                            Field{"incompatibleFields", &T::incompatible_fields},
                                            Field{"missingLocalFiles", &T::missing_local_files},
                                            Field{"secretsOmitted", &T::secrets_omitted}};
};

template <>
struct qv::json::Codec<qv::ApiImportResult> : qv::json::Record<qv::ApiImportResult> {
  using T = qv::ApiImportResult;
  static constexpr std::string_view name = "ApiImportResult";
  static constexpr auto fields =
      std::tuple{Field{"source", &T::source}, Field{"collectionIds", &T::collection_ids},
                 Field{"environmentIds", &T::environment_ids}, Field{"folderCount", &T::folder_count},
                 Field{"requestCount", &T::request_count}};
};

template <>
struct qv::json::Codec<qv::ApiCollectionImportResult> : qv::json::Record<qv::ApiCollectionImportResult> {
  using T = qv::ApiCollectionImportResult;
  static constexpr std::string_view name = "ApiCollectionImportResult";
  static constexpr auto fields =
      std::tuple{Field{"collection", &T::collection}, Field{"folderCount", &T::folder_count},
                 Field{"requestCount", &T::request_count}, Field{"secretsToFill", &T::secrets_to_fill}};
};

template <>
struct qv::json::Codec<qv::ApiCurlImport> : qv::json::Record<qv::ApiCurlImport> {
  using T = qv::ApiCurlImport;
  static constexpr std::string_view name = "ApiCurlImport";
  static constexpr auto fields = std::tuple{Field{"method", &T::method}, Field{"url", &T::url},
                                            Field{"headers", &T::headers}, Field{"auth", &T::auth},
                                            Field{"body", &T::body}};
};
