#include "sftp/transfer_records.h"

#include "json/declared_forms.h"

namespace qv {
namespace {

struct PhaseWriter {
  Json& out;
  void operator()(const TransferQueued&) const { out["phase"] = "queued"; }
  void operator()(const TransferProgress& progress) const {
    out["phase"] = "progress";
    out["transferredBytes"] = progress.transferred_bytes;
  }
  void operator()(const TransferCompleted&) const { out["phase"] = "completed"; }
  void operator()(const TransferFailed& failed) const {
    out["phase"] = "failed";
    out["message"] = failed.message;
    out["code"] = std::string(wire_name(failed.code));
  }
  void operator()(const TransferCanceled&) const { out["phase"] = "canceled"; }
};

}  // namespace

Json transfer_event_json(const SftpTransferEvent& event) {
  Json out = Json::object();
  out["sessionId"] = event.session_id;
  out["transferId"] = event.transfer_id;
  out["direction"] = json::encode(event.direction);
  out["fileName"] = event.file_name;
  out["totalBytes"] = json::encode(event.total_bytes);
  out["sourcePath"] = event.source_path;
  out["destPath"] = event.dest_path;
  std::visit(PhaseWriter{out}, event.phase);
  return out;
}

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

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::TransferDirection)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SftpUploadSummary)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SftpDownloadSummary)

}  // namespace qv::json
