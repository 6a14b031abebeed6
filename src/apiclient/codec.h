// The JSON forms of the API client's records. Every record reads from text,
// from a parsed tree and from command arguments through the same codec, so
// the three yield the same record or fail with the same words; it writes its
// keys every time, in declaration order. Plain records use camelCase keys;
// the tags and fields of the three tagged variants (`type`, `mode`, `kind`)
// are snake_case.
//
// The history's records and what they hold also write their text straight
// from the record (json::append_text), for the journal's record of a send.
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
struct qv::json::Codec<qv::KeyValueItem> : qv::json::DeclaredText<qv::KeyValueItem> {};
QV_JSON_DECLARED_TEXT(qv::KeyValueItem)
template <>
struct qv::json::Codec<qv::MultipartField> : qv::json::DeclaredText<qv::MultipartField> {};
QV_JSON_DECLARED_TEXT(qv::MultipartField)
template <>
struct qv::json::Codec<qv::ApiVariable> : qv::json::DeclaredText<qv::ApiVariable> {};
QV_JSON_DECLARED_TEXT(qv::ApiVariable)
template <>
struct qv::json::Codec<qv::ApiEnvironment> : qv::json::Declared<qv::ApiEnvironment> {};
QV_JSON_DECLARED(qv::ApiEnvironment)
template <>
struct qv::json::Codec<qv::AuthConfig> : qv::json::DeclaredText<qv::AuthConfig> {};
QV_JSON_DECLARED_TEXT(qv::AuthConfig)
template <>
struct qv::json::Codec<qv::RequestBody> : qv::json::DeclaredText<qv::RequestBody> {};
QV_JSON_DECLARED_TEXT(qv::RequestBody)
template <>
struct qv::json::Codec<qv::ApiAssertion> : qv::json::DeclaredText<qv::ApiAssertion> {};
QV_JSON_DECLARED_TEXT(qv::ApiAssertion)
template <>
struct qv::json::Codec<qv::ApiAssertionResult> : qv::json::DeclaredText<qv::ApiAssertionResult> {};
QV_JSON_DECLARED_TEXT(qv::ApiAssertionResult)
template <>
struct qv::json::Codec<qv::ApiRequestSettings> : qv::json::DeclaredText<qv::ApiRequestSettings> {};
QV_JSON_DECLARED_TEXT(qv::ApiRequestSettings)
template <>
struct qv::json::Codec<qv::ApiRequestInput> : qv::json::DeclaredText<qv::ApiRequestInput> {};
QV_JSON_DECLARED_TEXT(qv::ApiRequestInput)
template <>
struct qv::json::Codec<qv::ApiRequest> : qv::json::Declared<qv::ApiRequest> {};
QV_JSON_DECLARED(qv::ApiRequest)
template <>
struct qv::json::Codec<qv::ApiCollection> : qv::json::Declared<qv::ApiCollection> {};
QV_JSON_DECLARED(qv::ApiCollection)
template <>
struct qv::json::Codec<qv::ApiFolder> : qv::json::Declared<qv::ApiFolder> {};
QV_JSON_DECLARED(qv::ApiFolder)
template <>
struct qv::json::Codec<qv::HistoryEntry> : qv::json::DeclaredText<qv::HistoryEntry> {};
QV_JSON_DECLARED_TEXT(qv::HistoryEntry)
template <>
struct qv::json::Codec<qv::HistoryPayload> : qv::json::DeclaredText<qv::HistoryPayload> {};
QV_JSON_DECLARED_TEXT(qv::HistoryPayload)
template <>
struct qv::json::Codec<qv::HistoryRetention> : qv::json::Declared<qv::HistoryRetention> {};
QV_JSON_DECLARED(qv::HistoryRetention)
template <>
struct qv::json::Codec<qv::ApiClientData> : qv::json::Declared<qv::ApiClientData> {};
QV_JSON_DECLARED(qv::ApiClientData)
template <>
struct qv::json::Codec<qv::ApiCollectionBundle> : qv::json::Declared<qv::ApiCollectionBundle> {};
QV_JSON_DECLARED(qv::ApiCollectionBundle)
template <>
struct qv::json::Codec<qv::ApiClientSnapshot> : qv::json::Declared<qv::ApiClientSnapshot> {};
QV_JSON_DECLARED(qv::ApiClientSnapshot)
template <>
struct qv::json::Codec<qv::HistoryListItem> : qv::json::Declared<qv::HistoryListItem> {};
QV_JSON_DECLARED(qv::HistoryListItem)
template <>
struct qv::json::Codec<qv::ApiSendResult> : qv::json::Declared<qv::ApiSendResult> {};
QV_JSON_DECLARED(qv::ApiSendResult)
template <>
struct qv::json::Codec<qv::ApiHistoryEntryDetail> : qv::json::Declared<qv::ApiHistoryEntryDetail> {};
QV_JSON_DECLARED(qv::ApiHistoryEntryDetail)
template <>
struct qv::json::Codec<qv::ApiRequestPreview> : qv::json::Declared<qv::ApiRequestPreview> {};
QV_JSON_DECLARED(qv::ApiRequestPreview)
template <>
struct qv::json::Codec<qv::ApiWebSocketEvent> : qv::json::Declared<qv::ApiWebSocketEvent> {};
QV_JSON_DECLARED(qv::ApiWebSocketEvent)

template <>
struct qv::json::Codec<qv::ApiKeyLocation> : qv::json::DeclaredText<qv::ApiKeyLocation> {};
QV_JSON_DECLARED_TEXT(qv::ApiKeyLocation)
