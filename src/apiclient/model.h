// The API client's records: what the user builds (collections, folders,
// requests, environments and their rows), what past executions leave behind
// (history entries, payloads, retention), the store document that holds them
// all, and the views the UI receives. Plain values: each owns its texts and
// lists and is copied whole; the JSON forms live in apiclient/codec.h.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

// One row of query parameters, headers or a URL-encoded form.
struct KeyValueItem {
  std::string id;
  std::string key;
  std::string value;
  bool enabled = true;
  std::optional<std::string> description;
  friend bool operator==(const KeyValueItem&, const KeyValueItem&) = default;
};

// One part of a multipart form: a text value, or the file at `file_path`
// when `is_file`.
struct MultipartField {
  std::string id;
  std::string key;
  std::string value;
  std::optional<std::string> file_path;
  bool enabled = true;
  bool is_file = false;
  friend bool operator==(const MultipartField&, const MultipartField&) = default;
};

// A named value that request texts refer to as "{{key}}". The value of a
// secret variable lives in the credential store and `value` is then empty.
struct ApiVariable {
  std::string id;
  std::string key;
  std::string value;
  bool secret = false;
  std::optional<std::string> description;
  friend bool operator==(const ApiVariable&, const ApiVariable&) = default;
};

struct ApiEnvironment {
  std::string id;
  std::string name;
  std::vector<ApiVariable> variables;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const ApiEnvironment&, const ApiEnvironment&) = default;
};

enum class ApiKeyLocation { Header, Query };

// How a request authenticates; held by a folder or a collection, how the
// requests below it do. Secret fields (`token`, `password`, ApiKey's `value`,
// `client_secret`) hold the secret, a "{{variable}}" reference, or nothing
// once the store has moved the secret to the credential store.
struct AuthConfig {
  // Take the setting of the enclosing folders, then of the collection.
  struct Inherit {
    friend bool operator==(const Inherit&, const Inherit&) = default;
  };
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct Bearer {
    std::string token;
    friend bool operator==(const Bearer&, const Bearer&) = default;
  };
  struct Basic {
    std::string username;
    std::string password;
    friend bool operator==(const Basic&, const Basic&) = default;
  };
  struct ApiKey {
    std::string key;
    std::string value;
    ApiKeyLocation location = ApiKeyLocation::Header;
    friend bool operator==(const ApiKey&, const ApiKey&) = default;
  };
  struct OAuth2ClientCredentials {
    std::string token_url;
    std::string client_id;
    std::string client_secret;
    std::string scope;
    std::string audience;
    friend bool operator==(const OAuth2ClientCredentials&, const OAuth2ClientCredentials&) = default;
  };

  std::variant<Inherit, None, Bearer, Basic, ApiKey, OAuth2ClientCredentials> value;

  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

// The body of a request as the user composed it.
struct RequestBody {
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct Json {
    std::string text;
    friend bool operator==(const Json&, const Json&) = default;
  };
  // `variables` is the text of a JSON object, parsed only when sent.
  struct Graphql {
    std::string query;
    std::string variables = "{}";
    friend bool operator==(const Graphql&, const Graphql&) = default;
  };
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Xml {
    std::string text;
    friend bool operator==(const Xml&, const Xml&) = default;
  };
  struct FormUrlEncoded {
    std::vector<KeyValueItem> fields;
    friend bool operator==(const FormUrlEncoded&, const FormUrlEncoded&) = default;
  };
  struct MultipartForm {
    std::vector<MultipartField> fields;
    friend bool operator==(const MultipartForm&, const MultipartForm&) = default;
  };
  // Without a path the request goes without a body.
  struct Binary {
    std::optional<std::string> file_path;
    friend bool operator==(const Binary&, const Binary&) = default;
  };

  std::variant<None, Json, Graphql, Text, Xml, FormUrlEncoded, MultipartForm, Binary> value;

  friend bool operator==(const RequestBody&, const RequestBody&) = default;
};

// One check applied to the response after each execution. Every kind starts
// with `id` and `enabled`.
struct ApiAssertion {
  struct StatusEquals {
    std::string id;
    bool enabled = true;
    std::uint16_t expected = 0;
    friend bool operator==(const StatusEquals&, const StatusEquals&) = default;
  };
  // Strictly less than `max_ms` milliseconds.
  struct ResponseTimeLessThan {
    std::string id;
    bool enabled = true;
    std::uint64_t max_ms = 0;
    friend bool operator==(const ResponseTimeLessThan&, const ResponseTimeLessThan&) = default;
  };
  struct HeaderExists {
    std::string id;
    bool enabled = true;
    std::string name;
    friend bool operator==(const HeaderExists&, const HeaderExists&) = default;
  };
  struct HeaderEquals {
    std::string id;
    bool enabled = true;
    std::string name;
    std::string expected;
    friend bool operator==(const HeaderEquals&, const HeaderEquals&) = default;
  };
  struct BodyContains {
    std::string id;
    bool enabled = true;
    std::string text;
    friend bool operator==(const BodyContains&, const BodyContains&) = default;
  };
  // The value `pointer` finds, as its text when a string and as compact JSON
  // otherwise, equals `expected`.
  struct JsonPointerEquals {
    std::string id;
    bool enabled = true;
    std::string pointer;
    std::string expected;
    friend bool operator==(const JsonPointerEquals&, const JsonPointerEquals&) = default;
  };

  std::variant<StatusEquals, ResponseTimeLessThan, HeaderExists, HeaderEquals, BodyContains, JsonPointerEquals> value;

  const std::string& id() const {
    return std::visit([](const auto& kind) -> const std::string& { return kind.id; }, value);
  }
  bool enabled() const {
    return std::visit([](const auto& kind) { return kind.enabled; }, value);
  }

  friend bool operator==(const ApiAssertion&, const ApiAssertion&) = default;
};

struct ApiAssertionResult {
  std::string id;
  bool passed = false;
  std::string label;
  std::string actual;
  std::string message;
  friend bool operator==(const ApiAssertionResult&, const ApiAssertionResult&) = default;
};

struct ApiRequestSettings {
  // None: the execution's default limit.
  std::optional<std::uint64_t> timeout_ms;
  bool allow_invalid_tls_certificates = false;
  std::vector<ApiAssertion> assertions;
  friend bool operator==(const ApiRequestSettings&, const ApiRequestSettings&) = default;
};

// A request as the user edits it: what a stored request holds but its id and
// times.
struct ApiRequestInput {
  std::string collection_id;
  std::optional<std::string> folder_id;
  std::string name;
  std::string method;
  std::string url;
  std::vector<KeyValueItem> params;
  std::vector<KeyValueItem> headers;
  AuthConfig auth;
  RequestBody body;
  ApiRequestSettings settings;
  std::vector<ApiVariable> local_variables;
  std::int64_t order = 0;
  friend bool operator==(const ApiRequestInput&, const ApiRequestInput&) = default;
};

// A saved request: its input with an identity and times. Its JSON form has
// `id` first and the times last.
struct ApiRequest : ApiRequestInput {
  std::string id;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const ApiRequest&, const ApiRequest&) = default;
};

struct ApiCollection {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  AuthConfig auth;
  std::vector<KeyValueItem> headers;
  std::vector<ApiVariable> variables;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const ApiCollection&, const ApiCollection&) = default;
};

struct ApiFolder {
  std::string id;
  std::string collection_id;
  // None at the top of the collection.
  std::optional<std::string> parent_id;
  std::string name;
  AuthConfig auth;
  std::vector<KeyValueItem> headers;
  std::int64_t order = 0;
  friend bool operator==(const ApiFolder&, const ApiFolder&) = default;
};

// A name and a value, in that order; lists of them keep order, duplicates
// and letter case.
using NameValuePair = std::pair<std::string, std::string>;

// The summary of one execution.
struct HistoryEntry {
  std::string id;
  std::optional<std::string> request_id;
  std::string name;
  std::string method;
  std::string url;
  std::optional<std::uint16_t> status;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> response_size;
  std::optional<std::string> error;
  std::string executed_at;
  std::vector<NameValuePair> response_headers;
  std::optional<std::string> response_body_snippet;
  bool response_body_truncated = false;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// What an execution that got a response leaves beside its entry, filed under
// the entry's id. The body itself lives in the file `body_handle` names.
struct HistoryPayload {
  ApiRequestInput request_snapshot;
  std::optional<std::string> environment_name;
  std::string final_url;
  std::vector<NameValuePair> cookies;
  std::string content_type;
  std::optional<std::string> body_handle;
  std::optional<std::string> body_sha256;
  std::uint64_t body_size = 0;
  bool body_truncated = false;
  bool favorite = false;
  std::vector<ApiAssertionResult> assertion_results;
  friend bool operator==(const HistoryPayload&, const HistoryPayload&) = default;
};

// The limits pruning keeps the history within; the defaults are the
// retention of a store that names none.
struct HistoryRetention {
  std::uint64_t max_entries = 200;
  std::uint64_t max_bodies = 50;
  std::uint64_t max_age_days = 30;
  std::uint64_t max_disk_bytes = 268435456;
  bool save_response_bodies = true;
  friend bool operator==(const HistoryRetention&, const HistoryRetention&) = default;
};

// "api_client.json". Values here are those of a file that names nothing;
// `default_api_client_data()` is the document of a store without a file.
struct ApiClientData {
  std::uint32_t schema_version = 0;
  std::vector<ApiCollection> collections;
  std::vector<ApiFolder> folders;
  std::vector<ApiRequest> requests;
  std::vector<ApiEnvironment> environments;
  std::optional<std::string> active_environment_id;
  // Newest first: each entry comes in at the front, which a deque takes
  // without moving the entries already there.
  std::deque<HistoryEntry> history;
  std::map<std::string, HistoryPayload> history_payloads;
  HistoryRetention history_retention;
  bool save_response_bodies = true;
  std::vector<std::string> known_secret_accounts;
  friend bool operator==(const ApiClientData&, const ApiClientData&) = default;
};

// A native collection file: one collection with its folders and requests.
struct ApiCollectionBundle {
  std::uint32_t schema_version = 0;
  std::string format;
  bool secrets_excluded = false;
  ApiCollection collection;
  std::vector<ApiFolder> folders;
  std::vector<ApiRequest> requests;
  friend bool operator==(const ApiCollectionBundle&, const ApiCollectionBundle&) = default;
};

// ---- views: results written once for the UI --------------------------------

struct ApiClientSnapshot {
  std::vector<ApiCollection> collections;
  std::vector<ApiFolder> folders;
  std::vector<ApiRequest> requests;
  std::vector<ApiEnvironment> environments;
  std::optional<std::string> active_environment_id;
  bool save_response_bodies = true;
  HistoryRetention history_retention;
  // The sum of `body_size` over every payload.
  std::uint64_t history_disk_bytes = 0;
};

// A history entry as the UI lists it: the entry's keys, then what its
// payload says (fixed values for an entry without one).
struct HistoryListItem : HistoryEntry {
  bool favorite = false;
  bool body_available = false;
  bool body_expired = false;
  std::uint64_t body_size = 0;
  std::string content_type;
  std::string final_url;
  std::optional<std::string> environment_name;
  std::optional<ApiRequestInput> request_snapshot;
  friend bool operator==(const HistoryListItem&, const HistoryListItem&) = default;
};

// The result of one execution (headers, cookies and resolved values masked).
struct ApiSendResult {
  std::uint16_t status = 0;
  std::string status_text;
  std::uint64_t duration_ms = 0;
  std::uint64_t size_bytes = 0;
  std::vector<NameValuePair> headers;
  std::vector<NameValuePair> cookies;
  std::string body_base64;
  bool body_truncated = false;
  std::string final_url;
  bool redirected = false;
  std::vector<std::string> unresolved_variables;
  std::string resolved_method;
  std::string resolved_url_masked;
  std::vector<NameValuePair> resolved_headers_masked;
  std::string curl_command;
  std::vector<ApiAssertionResult> assertion_results;

  // For the history only, never sent to the UI: the headers with every value
  // masked, the masked snippet of a textual response with its cut flag, and
  // the bytes of the body file (masked when textual).
  std::vector<NameValuePair> history_headers;
  std::optional<std::string> history_snippet;
  bool history_snippet_truncated = false;
  std::vector<std::uint8_t> history_body;

  std::string_view history_body_view() const {
    return {reinterpret_cast<const char*>(history_body.data()), history_body.size()};
  }
};

struct ApiHistoryEntryDetail {
  HistoryListItem entry;
  // None when the store has no response for the entry.
  std::optional<ApiSendResult> response;
};

struct ApiRequestPreview {
  std::vector<std::string> unresolved_variables;
  std::string resolved_url_masked;
  std::vector<NameValuePair> resolved_headers_masked;
  std::string curl_command;
};

// The payload of "api://websocket": one message of an open session.
struct ApiWebSocketEvent {
  struct Opened {
    std::string session_id;
  };
  struct Text {
    std::string session_id;
    std::string text;
  };
  struct Binary {
    std::string session_id;
    std::string body_base64;
    // The message's byte count before encoding.
    std::uint64_t size_bytes = 0;
  };
  struct Closed {
    std::string session_id;
    std::optional<std::uint16_t> code;
    std::string reason;
  };
  struct Error {
    std::string session_id;
    std::string message;
  };

  std::variant<Opened, Text, Binary, Closed, Error> value;

  static ApiWebSocketEvent binary(std::string session_id, std::string_view bytes);
};

}  // namespace qv
