// The JSON forms of the API client's records. Every record reads from text,
// from a parsed tree and from command arguments through the same codec, so
// the three yield the same record or fail with the same words; it writes its
// keys every time, in declaration order. Plain records use camelCase keys;
// the tags and fields of the three tagged variants (`type`, `mode`, `kind`)
// are snake_case.
//
// The history's records and what they hold also write their text straight
// from the record (json::append_text), for the journal's record of a send,
// and the store document's records read straight from its text
// (json::read_text), for the first read of a long history.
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
struct qv::json::Codec<qv::KeyValueItem> : qv::json::DeclaredRead<qv::KeyValueItem> {};
QV_JSON_DECLARED_READ(qv::KeyValueItem)
template <>
struct qv::json::Codec<qv::MultipartField> : qv::json::DeclaredRead<qv::MultipartField> {};
QV_JSON_DECLARED_READ(qv::MultipartField)
template <>
struct qv::json::Codec<qv::ApiVariable> : qv::json::DeclaredRead<qv::ApiVariable> {};
QV_JSON_DECLARED_READ(qv::ApiVariable)
template <>
struct qv::json::Codec<qv::ApiEnvironment> : qv::json::DeclaredReadOnly<qv::ApiEnvironment> {};
QV_JSON_DECLARED_READ_ONLY(qv::ApiEnvironment)
template <>
struct qv::json::Codec<qv::AuthConfig> : qv::json::DeclaredRead<qv::AuthConfig> {};
QV_JSON_DECLARED_READ(qv::AuthConfig)
template <>
struct qv::json::Codec<qv::RequestBody> : qv::json::DeclaredRead<qv::RequestBody> {};
QV_JSON_DECLARED_READ(qv::RequestBody)
template <>
struct qv::json::Codec<qv::ApiAssertion> : qv::json::DeclaredRead<qv::ApiAssertion> {};
QV_JSON_DECLARED_READ(qv::ApiAssertion)
template <>
struct qv::json::Codec<qv::ApiAssertionResult> : qv::json::DeclaredRead<qv::ApiAssertionResult> {};
QV_JSON_DECLARED_READ(qv::ApiAssertionResult)
template <>
struct qv::json::Codec<qv::ApiRequestSettings> : qv::json::DeclaredRead<qv::ApiRequestSettings> {};
QV_JSON_DECLARED_READ(qv::ApiRequestSettings)
template <>
struct qv::json::Codec<qv::ApiRequestInput> : qv::json::DeclaredRead<qv::ApiRequestInput> {};
QV_JSON_DECLARED_READ(qv::ApiRequestInput)
template <>
struct qv::json::Codec<qv::ApiRequest> : qv::json::DeclaredReadOnly<qv::ApiRequest> {};
QV_JSON_DECLARED_READ_ONLY(qv::ApiRequest)
template <>
struct qv::json::Codec<qv::ApiCollection> : qv::json::DeclaredReadOnly<qv::ApiCollection> {};
QV_JSON_DECLARED_READ_ONLY(qv::ApiCollection)
template <>
struct qv::json::Codec<qv::ApiFolder> : qv::json::DeclaredReadOnly<qv::ApiFolder> {};
QV_JSON_DECLARED_READ_ONLY(qv::ApiFolder)
template <>
struct qv::json::Codec<qv::HistoryEntry> : qv::json::DeclaredRead<qv::HistoryEntry> {};
QV_JSON_DECLARED_READ(qv::HistoryEntry)
template <>
struct qv::json::Codec<qv::HistoryPayload> : qv::json::DeclaredRead<qv::HistoryPayload> {};
QV_JSON_DECLARED_READ(qv::HistoryPayload)
template <>
struct qv::json::Codec<qv::HistoryRetention> : qv::json::DeclaredReadOnly<qv::HistoryRetention> {};
QV_JSON_DECLARED_READ_ONLY(qv::HistoryRetention)
template <>
struct qv::json::Codec<qv::ApiClientData> : qv::json::DeclaredReadOnly<qv::ApiClientData> {};
QV_JSON_DECLARED_READ_ONLY(qv::ApiClientData)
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
struct qv::json::Codec<qv::ApiKeyLocation> : qv::json::DeclaredRead<qv::ApiKeyLocation> {};
QV_JSON_DECLARED_READ(qv::ApiKeyLocation)
