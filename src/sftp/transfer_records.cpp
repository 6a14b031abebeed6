#include "sftp/transfer_records.h"

#include "errors/app_error_json.h"
#include "json/declared_forms.h"
#include "json/tagged.h"

namespace qv {

Json transfer_event_json(const SftpTransferEvent& event) { return json::encode(event); }

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::TransferDirection> {
  using Form = Enum<qv::TransferDirection, JsonForm>;
  static constexpr std::string_view name = "TransferDirection";
  static constexpr std::array variants{std::pair{TransferDirection::Upload, std::string_view("upload")},
                                       std::pair{TransferDirection::Download, std::string_view("download")}};
};

template <>
struct JsonForm<qv::SftpUploadSummary> {
  using Form = Record<qv::SftpUploadSummary, JsonForm>;
  static constexpr std::string_view name = "SftpUploadSummary";
  static constexpr auto fields = std::tuple{Field{"filesUploaded", &SftpUploadSummary::files_uploaded},
                                            Field{"dirsCreated", &SftpUploadSummary::dirs_created}};
};

template <>
struct JsonForm<qv::SftpDownloadSummary> {
  using Form = Record<qv::SftpDownloadSummary, JsonForm>;
  static constexpr std::string_view name = "SftpDownloadSummary";
  static constexpr auto fields = std::tuple{Field{"filesDownloaded", &SftpDownloadSummary::files_downloaded},
                                            Field{"filesFailed", &SftpDownloadSummary::files_failed},
                                            Field{"dirsCreated", &SftpDownloadSummary::dirs_created}};
};

// The phases, named by "phase", each with its own fields after it.
template <>
struct JsonForm<qv::TransferPhase> {
  static constexpr std::string_view name = "TransferPhase";
  static constexpr std::string_view tag = "phase";
  static constexpr auto variants = std::tuple{
      Variant<TransferQueued>{"queued", "Queued"},
      Variant{"progress", "Progress", std::tuple{Field{"transferredBytes", &TransferProgress::transferred_bytes}}},
      Variant<TransferCompleted>{"completed", "Completed"},
      Variant{"failed", "Failed",
              std::tuple{Field{"message", &TransferFailed::message}, Field{"code", &TransferFailed::code}}},
      Variant<TransferCanceled>{"canceled", "Canceled"},
  };
  template <class F>
  static void visit(const TransferPhase& phase, F&& write) {
    std::visit(write, phase);
  }
};

// The event's own fields; its phase follows them in the same object.
template <>
struct JsonForm<qv::SftpTransferEvent> {
  static constexpr std::string_view name = "SftpTransferEvent";
  static constexpr auto fields = std::tuple{
      Field{"sessionId", &SftpTransferEvent::session_id},
      Field{"transferId", &SftpTransferEvent::transfer_id},
      Field{"direction", &SftpTransferEvent::direction},
      Field{"fileName", &SftpTransferEvent::file_name},
      Field{"totalBytes", &SftpTransferEvent::total_bytes},
      Field{"sourcePath", &SftpTransferEvent::source_path},
      Field{"destPath", &SftpTransferEvent::dest_path},
  };
};

}  // namespace

Json Codec<qv::SftpTransferEvent>::encode(const SftpTransferEvent& event) {
  Json out = Record<SftpTransferEvent, JsonForm<SftpTransferEvent>>::encode(event);
  detail::append_members(out, Tagged<TransferPhase, JsonForm<TransferPhase>>::encode(event.phase));
  return out;
}

QV_JSON_DEFINE_DECLARED(JsonForm, qv::TransferDirection)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SftpUploadSummary)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SftpDownloadSummary)

}  // namespace qv::json
