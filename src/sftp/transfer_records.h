// The JSON forms of the "sftp://transfer" event and of the folder transfer
// summaries. The phase is written flat into the event: "phase" with its tag,
// then the phase's own fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "errors/app_error.h"
#include "json/codec_fwd.h"

namespace qv {

enum class TransferDirection { Upload, Download };

struct TransferQueued {};
struct TransferProgress {
  std::uint64_t transferred_bytes = 0;
};
struct TransferCompleted {};
struct TransferFailed {
  std::string message;
  AppErrorKind code = AppErrorKind::Internal;
};
struct TransferCanceled {};

using TransferPhase = std::variant<TransferQueued, TransferProgress, TransferCompleted, TransferFailed, TransferCanceled>;

struct SftpTransferEvent {
  std::string session_id;
  std::string transfer_id;
  TransferDirection direction = TransferDirection::Upload;
  std::string file_name;
  std::optional<std::uint64_t> total_bytes;
  std::string source_path;
  std::string dest_path;
  TransferPhase phase;
};

struct SftpUploadSummary {
  std::uint32_t files_uploaded = 0;
  std::uint32_t dirs_created = 0;
};

struct SftpDownloadSummary {
  std::uint32_t files_downloaded = 0;
  std::uint32_t files_failed = 0;
  std::uint32_t dirs_created = 0;
};

Json transfer_event_json(const SftpTransferEvent& event);

}  // namespace qv

// Written only: the event goes out to the window and is never read back.
template <>
struct qv::json::Codec<qv::SftpTransferEvent> {
  static Json encode(const SftpTransferEvent& event);
};

template <>
struct qv::json::Codec<qv::TransferDirection> : qv::json::Declared<qv::TransferDirection> {};
QV_JSON_DECLARED(qv::TransferDirection)

template <>
struct qv::json::Codec<qv::SftpUploadSummary> : qv::json::Declared<qv::SftpUploadSummary> {};
QV_JSON_DECLARED(qv::SftpUploadSummary)

template <>
struct qv::json::Codec<qv::SftpDownloadSummary> : qv::json::Declared<qv::SftpDownloadSummary> {};
QV_JSON_DECLARED(qv::SftpDownloadSummary)
