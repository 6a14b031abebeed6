#include "sftp/transfer_records.h"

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
