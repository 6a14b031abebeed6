// The JSON forms of the API client's records, compiled once: each record's
// key table with its defaults, and the codecs declared in apiclient/codec.h.
#include "apiclient/codec.h"

#include <string_view>
#include <tuple>

#include "json/declared_forms.h"
#include "json/tagged.h"

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::KeyValueItem> {
  using Form = Record<qv::KeyValueItem, JsonForm>;
  using T = qv::KeyValueItem;
  static constexpr std::string_view name = "KeyValueItem";
  static constexpr auto fields =
      std::tuple{Field{"id", &T::id}, Field{"key", &T::key}, Field{"value", &T::value, kDefaulted},
                 Field{"enabled", &T::enabled, kDefaulted}, Field{"description", &T::description, kDefaulted}};
};

template <>
struct JsonForm<qv::MultipartField> {
  using Form = Record<qv::MultipartField, JsonForm>;
  using T = qv::MultipartField;
  static constexpr std::string_view name = "MultipartField";
  static constexpr auto fields = std::tuple{Field{"id", &T::id},
                                            Field{"key", &T::key},
                                            Field{"value", &T::value, kDefaulted},
                                            Field{"filePath", &T::file_path, kDefaulted},
                                            Field{"enabled", &T::enabled, kDefaulted},
                                            Field{"isFile", &T::is_file, kDefaulted}};
};

template <>
struct JsonForm<qv::ApiVariable> {
  using Form = Record<qv::ApiVariable, JsonForm>;
  using T = qv::ApiVariable;
  static constexpr std::string_view name = "ApiVariable";
  static constexpr auto fields =
      std::tuple{Field{"id", &T::id}, Field{"key", &T::key}, Field{"value", &T::value, kDefaulted},
                 Field{"secret", &T::secret, kDefaulted}, Field{"description", &T::description, kDefaulted}};
};

template <>
struct JsonForm<qv::ApiEnvironment> {
  using Form = Record<qv::ApiEnvironment, JsonForm>;
  using T = qv::ApiEnvironment;
  static constexpr std::string_view name = "ApiEnvironment";
  static constexpr auto fields =
      std::tuple{Field{"id", &T::id}, Field{"name", &T::name}, Field{"variables", &T::variables, kDefaulted},
                 Field{"createdAt", &T::created_at}, Field{"updatedAt", &T::updated_at}};
};

template <>
struct JsonForm<qv::AuthConfig> {
  using Form = Tagged<qv::AuthConfig, JsonForm>;
  using T = qv::AuthConfig;
  static constexpr std::string_view name = "AuthConfig";
  static constexpr std::string_view tag = "type";
  static constexpr auto variants =
      std::tuple{Variant<T::Inherit>{"inherit", "Inherit"},
                 Variant<T::None>{"none", "None"},
                 Variant{"bearer", "Bearer", std::tuple{Field{"token", &T::Bearer::token}}},
                 Variant{"basic", "Basic",
                         std::tuple{Field{"username", &T::Basic::username}, Field{"password", &T::Basic::password}}},
                 Variant{"api_key", "ApiKey",
                         std::tuple{Field{"key", &T::ApiKey::key}, Field{"value", &T::ApiKey::value},
                                    Field{"location", &T::ApiKey::location}}},
                 Variant{"o_auth2_client_credentials", "OAuth2ClientCredentials",
                         std::tuple{Field{"token_url", &T::OAuth2ClientCredentials::token_url},
                                    Field{"client_id", &T::OAuth2ClientCredentials::client_id},
                                    Field{"client_secret", &T::OAuth2ClientCredentials::client_secret},
                                    Field{"scope", &T::OAuth2ClientCredentials::scope, kDefaulted},
                                    Field{"audience", &T::OAuth2ClientCredentials::audience, kDefaulted}}}};
};

template <>
struct JsonForm<qv::RequestBody> {
  using Form = Tagged<qv::RequestBody, JsonForm>;
  using T = qv::RequestBody;
  static constexpr std::string_view name = "RequestBody";
  static constexpr std::string_view tag = "mode";
  static constexpr auto variants = std::tuple{
      Variant<T::None>{"none", "None"}, Variant{"json", "Json", std::tuple{Field{"text", &T::Json::text}}},
      Variant{"graphql", "Graphql",
              std::tuple{Field{"query", &T::Graphql::query}, Field{"variables", &T::Graphql::variables, kDefaulted}}},
      Variant{"text", "Text", std::tuple{Field{"text", &T::Text::text}}},
      Variant{"xml", "Xml", std::tuple{Field{"text", &T::Xml::text}}},
      Variant{"form_url_encoded", "FormUrlEncoded", std::tuple{Field{"fields", &T::FormUrlEncoded::fields}}},
      Variant{"multipart_form", "MultipartForm", std::tuple{Field{"fields", &T::MultipartForm::fields}}},
      // Absent or null in the object: no file; the array form needs it.
      Variant{"binary", "Binary", std::tuple{Field{"file_path", &T::Binary::file_path}}}};
};

template <>
struct JsonForm<qv::ApiAssertion> {
  using Form = Tagged<qv::ApiAssertion, JsonForm>;
  using T = qv::ApiAssertion;
  static constexpr std::string_view name = "ApiAssertion";
  static constexpr std::string_view tag = "kind";
  static constexpr auto variants = std::tuple{
      Variant{"status_equals", "StatusEquals",
              std::tuple{Field{"id", &T::StatusEquals::id}, Field{"enabled", &T::StatusEquals::enabled, kDefaulted},
                         Field{"expected", &T::StatusEquals::expected}}},
      Variant{"response_time_less_than", "ResponseTimeLessThan",
              std::tuple{Field{"id", &T::ResponseTimeLessThan::id},
                         Field{"enabled", &T::ResponseTimeLessThan::enabled, kDefaulted},
                         Field{"max_ms", &T::ResponseTimeLessThan::max_ms}}},
      Variant{"header_exists", "HeaderExists",
              std::tuple{Field{"id", &T::HeaderExists::id}, Field{"enabled", &T::HeaderExists::enabled, kDefaulted},
                         Field{"name", &T::HeaderExists::name}}},
      Variant{"header_equals", "HeaderEquals",
              std::tuple{Field{"id", &T::HeaderEquals::id}, Field{"enabled", &T::HeaderEquals::enabled, kDefaulted},
                         Field{"name", &T::HeaderEquals::name}, Field{"expected", &T::HeaderEquals::expected}}},
      Variant{"body_contains", "BodyContains",
              std::tuple{Field{"id", &T::BodyContains::id}, Field{"enabled", &T::BodyContains::enabled, kDefaulted},
                         Field{"text", &T::BodyContains::text}}},
      Variant{"json_pointer_equals", "JsonPointerEquals",
              std::tuple{Field{"id", &T::JsonPointerEquals::id},
                         Field{"enabled", &T::JsonPointerEquals::enabled, kDefaulted},
                         Field{"pointer", &T::JsonPointerEquals::pointer},
                         Field{"expected", &T::JsonPointerEquals::expected}}}};
};

template <>
struct JsonForm<qv::ApiAssertionResult> {
  using Form = Record<qv::ApiAssertionResult, JsonForm>;
  using T = qv::ApiAssertionResult;
  static constexpr std::string_view name = "ApiAssertionResult";
  static constexpr auto fields = std::tuple{Field{"id", &T::id}, Field{"passed", &T::passed}, Field{"label", &T::label},
                                            Field{"actual", &T::actual}, Field{"message", &T::message}};
};

template <>
struct JsonForm<qv::ApiRequestSettings> {
  using Form = Record<qv::ApiRequestSettings, JsonForm>;
  using T = qv::ApiRequestSettings;
  static constexpr std::string_view name = "ApiRequestSettings";
  static constexpr auto fields =
      std::tuple{Field{"timeoutMs", &T::timeout_ms, kDefaulted},
                 Field{"allowInvalidTlsCertificates", &T::allow_invalid_tls_certificates, kDefaulted},
                 Field{"assertions", &T::assertions, kDefaulted}};
};

template <>
struct JsonForm<qv::ApiRequestInput> {
  using Form = Record<qv::ApiRequestInput, JsonForm>;
  using T = qv::ApiRequestInput;
  static constexpr std::string_view name = "ApiRequestInput";
  static constexpr auto fields = std::tuple{Field{"collectionId", &T::collection_id},
                                            Field{"folderId", &T::folder_id},
                                            Field{"name", &T::name},
                                            Field{"method", &T::method},
                                            Field{"url", &T::url},
                                            Field{"params", &T::params, kDefaulted},
                                            Field{"headers", &T::headers, kDefaulted},
                                            Field{"auth", &T::auth, kDefaulted},
                                            Field{"body", &T::body, kDefaulted},
                                            Field{"settings", &T::settings, kDefaulted},
                                            Field{"localVariables", &T::local_variables, kDefaulted},
                                            Field{"order", &T::order, kDefaulted}};
};

template <>
struct JsonForm<qv::ApiRequest> {
  using Form = Record<qv::ApiRequest, JsonForm>;
  using T = qv::ApiRequest;
  static constexpr std::string_view name = "ApiRequest";
  static constexpr auto fields =
      std::tuple_cat(std::tuple{Field{"id", &T::id}}, JsonForm<qv::ApiRequestInput>::fields,
                     std::tuple{Field{"createdAt", &T::created_at}, Field{"updatedAt", &T::updated_at}});
};

template <>
struct JsonForm<qv::ApiCollection> {
  using Form = Record<qv::ApiCollection, JsonForm>;
  using T = qv::ApiCollection;
  static constexpr std::string_view name = "ApiCollection";
  static constexpr auto fields = std::tuple{Field{"id", &T::id},
                                            Field{"name", &T::name},
                                            Field{"description", &T::description},
                                            Field{"auth", &T::auth, kDefaulted},
                                            Field{"headers", &T::headers, kDefaulted},
                                            Field{"variables", &T::variables, kDefaulted},
                                            Field{"createdAt", &T::created_at},
                                            Field{"updatedAt", &T::updated_at}};
};

template <>
struct JsonForm<qv::ApiFolder> {
  using Form = Record<qv::ApiFolder, JsonForm>;
  using T = qv::ApiFolder;
  static constexpr std::string_view name = "ApiFolder";
  static constexpr auto fields = std::tuple{Field{"id", &T::id},
                                            Field{"collectionId", &T::collection_id},
                                            Field{"parentId", &T::parent_id},
                                            Field{"name", &T::name},
                                            Field{"auth", &T::auth, kDefaulted},
                                            Field{"headers", &T::headers, kDefaulted},
                                            Field{"order", &T::order, kDefaulted}};
};

template <>
struct JsonForm<qv::HistoryEntry> {
  using Form = Record<qv::HistoryEntry, JsonForm>;
  using T = qv::HistoryEntry;
  static constexpr std::string_view name = "HistoryEntry";
  static constexpr auto fields = std::tuple{Field{"id", &T::id},
                                            Field{"requestId", &T::request_id},
                                            Field{"name", &T::name},
                                            Field{"method", &T::method},
                                            Field{"url", &T::url},
                                            Field{"status", &T::status},
                                            Field{"durationMs", &T::duration_ms},
                                            Field{"responseSize", &T::response_size},
                                            Field{"error", &T::error},
                                            Field{"executedAt", &T::executed_at},
                                            Field{"responseHeaders", &T::response_headers, kDefaulted},
                                            Field{"responseBodySnippet", &T::response_body_snippet, kDefaulted},
                                            Field{"responseBodyTruncated", &T::response_body_truncated, kDefaulted}};
};

template <>
struct JsonForm<qv::HistoryPayload> {
  using Form = Record<qv::HistoryPayload, JsonForm>;
  using T = qv::HistoryPayload;
  static constexpr std::string_view name = "HistoryPayload";
  static constexpr auto fields = std::tuple{Field{"requestSnapshot", &T::request_snapshot},
                                            Field{"environmentName", &T::environment_name},
                                            Field{"finalUrl", &T::final_url},
                                            Field{"cookies", &T::cookies, kDefaulted},
                                            Field{"contentType", &T::content_type, kDefaulted},
                                            Field{"bodyHandle", &T::body_handle, kDefaulted},
                                            Field{"bodySha256", &T::body_sha256, kDefaulted},
                                            Field{"bodySize", &T::body_size, kDefaulted},
                                            Field{"bodyTruncated", &T::body_truncated, kDefaulted},
                                            Field{"favorite", &T::favorite, kDefaulted},
                                            Field{"assertionResults", &T::assertion_results, kDefaulted}};
};

// Every key required: a retention is taken whole or not at all.
template <>
struct JsonForm<qv::HistoryRetention> {
  using Form = Record<qv::HistoryRetention, JsonForm>;
  using T = qv::HistoryRetention;
  static constexpr std::string_view name = "HistoryRetention";
  static constexpr auto fields = std::tuple{
      Field{"maxEntries", &T::max_entries}, Field{"maxBodies", &T::max_bodies}, Field{"maxAgeDays", &T::max_age_days},
      Field{"maxDiskBytes", &T::max_disk_bytes}, Field{"saveResponseBodies", &T::save_response_bodies}};
};

// A member of `historyPayloads` given twice keeps the later payload (the
// parsed object holds the last value), unlike a repeated record key. Read
// straight from a long text, the history is read beside the payloads, and
// the later half of the payloads beside the earlier.
template <>
struct JsonForm<qv::ApiClientData> {
  using Form = Record<qv::ApiClientData, JsonForm>;
  using T = qv::ApiClientData;
  static constexpr std::string_view name = "ApiClientData";
  static constexpr auto fields = std::tuple{Field{"schemaVersion", &T::schema_version, kDefaulted},
                                            Field{"collections", &T::collections, kDefaulted},
                                            Field{"folders", &T::folders, kDefaulted},
                                            Field{"requests", &T::requests, kDefaulted},
                                            Field{"environments", &T::environments, kDefaulted},
                                            Field{"activeEnvironmentId", &T::active_environment_id, kDefaulted},
                                            Field{"history", &T::history, kDefaulted | kReadBeside},
                                            Field{"historyPayloads", &T::history_payloads, kDefaulted | kReadBeside},
                                            Field{"historyRetention", &T::history_retention, kDefaulted},
                                            Field{"saveResponseBodies", &T::save_response_bodies, kDefaulted},
                                            Field{"knownSecretAccounts", &T::known_secret_accounts, kDefaulted}};
};

// The outer object of a collection file refuses keys it does not know.
template <>
struct JsonForm<qv::ApiCollectionBundle> {
  using Form = Record<qv::ApiCollectionBundle, JsonForm>;
  using T = qv::ApiCollectionBundle;
  static constexpr std::string_view name = "ApiCollectionBundle";
  static constexpr bool kDenyUnknownFields = true;
  static constexpr auto fields =
      std::tuple{Field{"schemaVersion", &T::schema_version},     Field{"format", &T::format},
                 Field{"secretsExcluded", &T::secrets_excluded}, Field{"collection", &T::collection},
                 Field{"folders", &T::folders, kDefaulted},      Field{"requests", &T::requests, kDefaulted}};
};

// ---- views: written only ----------------------------------------------------

template <>
struct JsonForm<qv::ApiClientSnapshot> {
  using Form = Record<qv::ApiClientSnapshot, JsonForm>;
  using T = qv::ApiClientSnapshot;
  static constexpr std::string_view name = "ApiClientSnapshot";
  static constexpr auto fields = std::tuple{Field{"collections", &T::collections},
                                            Field{"folders", &T::folders},
                                            Field{"requests", &T::requests},
                                            Field{"environments", &T::environments},
                                            Field{"activeEnvironmentId", &T::active_environment_id},
                                            Field{"saveResponseBodies", &T::save_response_bodies},
                                            Field{"historyRetention", &T::history_retention},
                                            Field{"historyDiskBytes", &T::history_disk_bytes}};
};

template <>
struct JsonForm<qv::HistoryListItem> {
  using Form = Record<qv::HistoryListItem, JsonForm>;
  using T = qv::HistoryListItem;
  static constexpr std::string_view name = "HistoryListItem";
  static constexpr auto fields = std::tuple_cat(
      JsonForm<qv::HistoryEntry>::fields,
      std::tuple{Field{"favorite", &T::favorite}, Field{"bodyAvailable", &T::body_available},
                 Field{"bodyExpired", &T::body_expired}, Field{"bodySize", &T::body_size},
                 Field{"contentType", &T::content_type}, Field{"finalUrl", &T::final_url},
                 Field{"environmentName", &T::environment_name}, Field{"requestSnapshot", &T::request_snapshot}});
};

template <>
struct JsonForm<qv::ApiSendResult> {
  using Form = Record<qv::ApiSendResult, JsonForm>;
  using T = qv::ApiSendResult;
  static constexpr std::string_view name = "ApiSendResult";
  static constexpr auto fields = std::tuple{Field{"status", &T::status},
                                            Field{"statusText", &T::status_text},
                                            Field{"durationMs", &T::duration_ms},
                                            Field{"sizeBytes", &T::size_bytes},
                                            Field{"headers", &T::headers},
                                            Field{"cookies", &T::cookies},
                                            Field{"bodyBase64", &T::body_base64},
                                            Field{"bodyTruncated", &T::body_truncated},
                                            Field{"finalUrl", &T::final_url},
                                            Field{"redirected", &T::redirected},
                                            Field{"unresolvedVariables", &T::unresolved_variables},
                                            Field{"resolvedMethod", &T::resolved_method},
                                            Field{"resolvedUrlMasked", &T::resolved_url_masked},
                                            Field{"resolvedHeadersMasked", &T::resolved_headers_masked},
                                            Field{"curlCommand", &T::curl_command},
                                            Field{"assertionResults", &T::assertion_results}};
};

template <>
struct JsonForm<qv::ApiHistoryEntryDetail> {
  using Form = Record<qv::ApiHistoryEntryDetail, JsonForm>;
  using T = qv::ApiHistoryEntryDetail;
  static constexpr std::string_view name = "ApiHistoryEntryDetail";
  static constexpr auto fields = std::tuple{Field{"entry", &T::entry}, Field{"response", &T::response}};
};

template <>
struct JsonForm<qv::ApiRequestPreview> {
  using Form = Record<qv::ApiRequestPreview, JsonForm>;
  using T = qv::ApiRequestPreview;
  static constexpr std::string_view name = "ApiRequestPreview";
  static constexpr auto fields = std::tuple{
      Field{"unresolvedVariables", &T::unresolved_variables}, Field{"resolvedUrlMasked", &T::resolved_url_masked},
      Field{"resolvedHeadersMasked", &T::resolved_headers_masked}, Field{"curlCommand", &T::curl_command}};
};

template <>
struct JsonForm<qv::ApiWebSocketEvent> {
  using Form = Tagged<qv::ApiWebSocketEvent, JsonForm>;
  using T = qv::ApiWebSocketEvent;
  static constexpr std::string_view name = "ApiWebSocketEvent";
  static constexpr std::string_view tag = "kind";
  static constexpr auto variants = std::tuple{
      Variant{"opened", "Opened", std::tuple{Field{"sessionId", &T::Opened::session_id}}},
      Variant{"text", "Text", std::tuple{Field{"sessionId", &T::Text::session_id}, Field{"text", &T::Text::text}}},
      Variant{"binary", "Binary",
              std::tuple{Field{"sessionId", &T::Binary::session_id}, Field{"bodyBase64", &T::Binary::body_base64},
                         Field{"sizeBytes", &T::Binary::size_bytes}}},
      Variant{"closed", "Closed",
              std::tuple{Field{"sessionId", &T::Closed::session_id}, Field{"code", &T::Closed::code},
                         Field{"reason", &T::Closed::reason}}},
      Variant{"error", "Error",
              std::tuple{Field{"sessionId", &T::Error::session_id}, Field{"message", &T::Error::message}}}};
};

template <>
struct JsonForm<qv::ApiKeyLocation> {
  using Form = Enum<qv::ApiKeyLocation, JsonForm>;
  static constexpr std::string_view name = "ApiKeyLocation";
  static constexpr std::array variants{std::pair{qv::ApiKeyLocation::Header, std::string_view("header")},
                                       std::pair{qv::ApiKeyLocation::Query, std::string_view("query")}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED_READ(JsonForm, qv::KeyValueItem)
QV_JSON_DEFINE_DECLARED_READ(JsonForm, qv::MultipartField)
QV_JSON_DEFINE_DECLARED_READ(JsonForm, qv::ApiVariable)
QV_JSON_DEFINE_DECLARED_READ_ONLY(JsonForm, qv::ApiEnvironment)
QV_JSON_DEFINE_DECLARED_READ(JsonForm, qv::AuthConfig)
QV_JSON_DEFINE_DECLARED_READ(JsonForm, qv::RequestBody)
QV_JSON_DEFINE_DECLARED_READ(JsonForm, qv::ApiAssertion)
QV_JSON_DEFINE_DECLARED_READ(JsonForm, qv::ApiAssertionResult)
QV_JSON_DEFINE_DECLARED_READ(JsonForm, qv::ApiRequestSettings)
QV_JSON_DEFINE_DECLARED_READ(JsonForm, qv::ApiRequestInput)
QV_JSON_DEFINE_DECLARED_READ_ONLY(JsonForm, qv::ApiRequest)
QV_JSON_DEFINE_DECLARED_READ_ONLY(JsonForm, qv::ApiCollection)
QV_JSON_DEFINE_DECLARED_READ_ONLY(JsonForm, qv::ApiFolder)
QV_JSON_DEFINE_DECLARED_READ(JsonForm, qv::HistoryEntry)
QV_JSON_DEFINE_DECLARED_READ(JsonForm, qv::HistoryPayload)
QV_JSON_DEFINE_DECLARED_READ_ONLY(JsonForm, qv::HistoryRetention)
QV_JSON_DEFINE_DECLARED_READ_ONLY(JsonForm, qv::ApiClientData)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::ApiCollectionBundle)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::ApiClientSnapshot)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::HistoryListItem)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::ApiSendResult)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::ApiHistoryEntryDetail)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::ApiRequestPreview)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::ApiWebSocketEvent)
QV_JSON_DEFINE_DECLARED_READ(JsonForm, qv::ApiKeyLocation)

}  // namespace qv::json
