// The JSON forms of the API client's records. Every record reads from text,
// from a parsed tree and from command arguments through the same codec, so
// the three yield the same record or fail with the same words; it writes its
// keys every time, in declaration order. Plain records use camelCase keys;
// the tags and fields of the three tagged variants (`type`, `mode`, `kind`)
// are snake_case.
//
// A record may also be read from an array of its values in key order (a
// tagged one after its tag); values left off at the end take their defaults
// where the key has one, optional keys included only where marked so.
//
// The key tables live in apiclient/codec.cpp, which alone compiles them.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "apiclient/model.h"
#include "json/codec_fwd.h"

template <>
struct qv::json::Codec<qv::KeyValueItem> : qv::json::Declared<qv::KeyValueItem> {};
extern template struct qv::json::Declared<qv::KeyValueItem>;
template <>
struct qv::json::Codec<qv::MultipartField> : qv::json::Declared<qv::MultipartField> {};
extern template struct qv::json::Declared<qv::MultipartField>;
template <>
struct qv::json::Codec<qv::ApiVariable> : qv::json::Declared<qv::ApiVariable> {};
extern template struct qv::json::Declared<qv::ApiVariable>;
template <>
struct qv::json::Codec<qv::ApiEnvironment> : qv::json::Declared<qv::ApiEnvironment> {};
extern template struct qv::json::Declared<qv::ApiEnvironment>;
template <>
struct qv::json::Codec<qv::AuthConfig> : qv::json::Declared<qv::AuthConfig> {};
extern template struct qv::json::Declared<qv::AuthConfig>;
template <>
struct qv::json::Codec<qv::RequestBody> : qv::json::Declared<qv::RequestBody> {};
extern template struct qv::json::Declared<qv::RequestBody>;
template <>
struct qv::json::Codec<qv::ApiAssertion> : qv::json::Declared<qv::ApiAssertion> {};
extern template struct qv::json::Declared<qv::ApiAssertion>;
template <>
struct qv::json::Codec<qv::ApiAssertionResult> : qv::json::Declared<qv::ApiAssertionResult> {};
extern template struct qv::json::Declared<qv::ApiAssertionResult>;
template <>
struct qv::json::Codec<qv::ApiRequestSettings> : qv::json::Declared<qv::ApiRequestSettings> {};
extern template struct qv::json::Declared<qv::ApiRequestSettings>;
template <>
struct qv::json::Codec<qv::ApiRequestInput> : qv::json::Declared<qv::ApiRequestInput> {};
extern template struct qv::json::Declared<qv::ApiRequestInput>;
template <>
struct qv::json::Codec<qv::ApiRequest> : qv::json::Declared<qv::ApiRequest> {};
extern template struct qv::json::Declared<qv::ApiRequest>;
template <>
struct qv::json::Codec<qv::ApiCollection> : qv::json::Declared<qv::ApiCollection> {};
extern template struct qv::json::Declared<qv::ApiCollection>;
template <>
struct qv::json::Codec<qv::ApiFolder> : qv::json::Declared<qv::ApiFolder> {};
extern template struct qv::json::Declared<qv::ApiFolder>;
template <>
struct qv::json::Codec<qv::HistoryEntry> : qv::json::Declared<qv::HistoryEntry> {};
extern template struct qv::json::Declared<qv::HistoryEntry>;
template <>
struct qv::json::Codec<qv::HistoryPayload> : qv::json::Declared<qv::HistoryPayload> {};
extern template struct qv::json::Declared<qv::HistoryPayload>;
template <>
struct qv::json::Codec<qv::HistoryRetention> : qv::json::Declared<qv::HistoryRetention> {};
extern template struct qv::json::Declared<qv::HistoryRetention>;
template <>
struct qv::json::Codec<qv::ApiClientData> : qv::json::Declared<qv::ApiClientData> {};
extern template struct qv::json::Declared<qv::ApiClientData>;
template <>
struct qv::json::Codec<qv::ApiCollectionBundle> : qv::json::Declared<qv::ApiCollectionBundle> {};
extern template struct qv::json::Declared<qv::ApiCollectionBundle>;
template <>
struct qv::json::Codec<qv::ApiClientSnapshot> : qv::json::Declared<qv::ApiClientSnapshot> {};
extern template struct qv::json::Declared<qv::ApiClientSnapshot>;
template <>
struct qv::json::Codec<qv::HistoryListItem> : qv::json::Declared<qv::HistoryListItem> {};
extern template struct qv::json::Declared<qv::HistoryListItem>;
template <>
struct qv::json::Codec<qv::ApiSendResult> : qv::json::Declared<qv::ApiSendResult> {};
extern template struct qv::json::Declared<qv::ApiSendResult>;
template <>
struct qv::json::Codec<qv::ApiHistoryEntryDetail> : qv::json::Declared<qv::ApiHistoryEntryDetail> {};
extern template struct qv::json::Declared<qv::ApiHistoryEntryDetail>;
template <>
struct qv::json::Codec<qv::ApiRequestPreview> : qv::json::Declared<qv::ApiRequestPreview> {};
extern template struct qv::json::Declared<qv::ApiRequestPreview>;
template <>
struct qv::json::Codec<qv::ApiWebSocketEvent> : qv::json::Declared<qv::ApiWebSocketEvent> {};
extern template struct qv::json::Declared<qv::ApiWebSocketEvent>;

template <>
struct qv::json::Codec<qv::ApiKeyLocation> : qv::json::Declared<qv::ApiKeyLocation> {};
extern template struct qv::json::Declared<qv::ApiKeyLocation>;
