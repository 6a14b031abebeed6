// Starting and stopping servers, and each server's run: a writer thread that
// owns the server's standard input (the handshake, the outgoing queue, the
// answers to the server's requests) and decides how the run ends, and a
// reader thread that owns its standard output and dispatches every message.
#include <unistd.h>

#include <atomic>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "logging/log.h"
#include "lsp/catalog.h"
#include "lsp/manager.h"
#include "lsp/messages.h"
#include "lsp/paths.h"
#include "process_supervisor/registry.h"
#include "process_supervisor/supervisor.h"
#include "rpc/stderr_collector.h"
#include "runtime/named_thread.h"
#include "runtime/oneshot.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "text/utf8_cut.h"
#include "text/uuid.h"
#include "context/configuration.h"
#include "place/handle.h"
#include "place/place.h"
#include "workspace_trust/lease.h"

namespace qv {
namespace {

constexpr std::string_view kCancelledBeforeStart = "O servidor de linguagem foi cancelado antes de iniciar.";

// Success, or why the server did not become ready.
using Readiness = std::optional<AppError>;

// A supervisor byte stream as the source of an rpc::StderrCollector.
class ReaderTransport final : public rpc::Transport {
 public:
  explicit ReaderTransport(std::unique_ptr<ByteReader> reader) : reader_(std::move(reader)) {}
  rpc::ReadResult read(char* buffer, std::size_t size, const CancellationToken& stop) override {
    if (stop.is_cancelled()) return {rpc::ReadResult::Status::Stopped, 0, 0};
    try {
      const std::size_t n = reader_->read(std::span<char>(buffer, size));
      if (n == 0) return {rpc::ReadResult::Status::End, 0, 0};
      return {rpc::ReadResult::Status::Data, n, 0};
    } catch (const std::exception&) {
      return {rpc::ReadResult::Status::Failed, 0, EIO};
    }
  }
  bool write(std::string_view) override { return false; }
  void close() override {}

 private:
  std::unique_ptr<ByteReader> reader_;
};

bool is_initialize_response(const Json& message) {
  if (!message.is_object()) return false;
  const auto id = message.find("id");
  if (id == message.end()) return false;
  if (id->is_number_unsigned()) return id->get<std::uint64_t>() == 1;
  if (id->is_number_integer()) return id->get<std::int64_t>() == 1;
  return false;
}

// Over SSH our process id means nothing on the host (or names a process the
// server may not signal), and servers that watch their client's process end
// at once when it looks gone: there the id is null, as for a server not
// started by its client.
Json initialize_request(const std::string& root_path, bool remote) {
  const std::string root_uri = path_to_lsp_uri(root_path);
  Json folder = Json::object();
  folder["uri"] = root_uri;
  folder["name"] = workspace_folder_name(root_path);
  Json client = Json::object();
  client["name"] = "Quorvalent";
  client["version"] = context::kVersionText;
  Json capabilities = Json::object();
  capabilities["workspace"] = {{"workspaceFolders", true}, {"configuration", true}};
  capabilities["textDocument"] = {{"synchronization", {{"didSave", true}, {"willSave", false}}},
                                  {"publishDiagnostics", {{"relatedInformation", true}, {"versionSupport", true}}}};
  Json params = Json::object();
  params["processId"] = remote ? Json(nullptr) : Json(static_cast<std::int64_t>(::getpid()));
  params["clientInfo"] = std::move(client);
  params["rootUri"] = root_uri;
  params["workspaceFolders"] = Json::array({std::move(folder)});
  params["capabilities"] = std::move(capabilities);
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = 1;
  request["method"] = "initialize";
  request["params"] = std::move(params);
  return request;
}

}  // namespace

// Each thread holds the run, so the run (and the manager's hold on it) may go
// while its threads finish; they end once the process's token is cancelled.
class LspServerRun : public std::enable_shared_from_this<LspServerRun> {
 public:
  LspServerRun(std::weak_ptr<LspManager> manager, LspBroadcast broadcast, std::string server_id,
               std::string root_path, DevProcessHandle process, std::shared_ptr<LspOutgoingQueue> outgoing,
               OneShot<Readiness>::Promise ready)
      : manager_(std::move(manager)),
        broadcast_(std::move(broadcast)),
        server_id_(std::move(server_id)),
        root_path_(std::move(root_path)),
        process_(std::move(process)),
        outgoing_(std::move(outgoing)),
        ready_(std::move(ready)) {}

  ~LspServerRun() {
    process_.cancel.cancel();
    outgoing_->close();
    writer_.join();
    reader_.join();
  }

  void start() {
    // The token's cancellation wakes the writer waiting on the queue; the
    // reader wakes by itself, its reads ending with the process.
    cancel_wake_ = process_.cancel.on_cancel([queue = outgoing_] { queue->close(); });
    if (process_.stderr_reader) {
      stderr_ = std::make_unique<rpc::StderrCollector>(
          "lsp-stderr", std::make_unique<ReaderTransport>(std::move(process_.stderr_reader)));
    }
    outgoing_->push_own(initialize_request(root_path_, process_.transport == ProcessTransport::Ssh));
    reader_ = NamedThread("lsp-read", [self = shared_from_this()] { self->read_loop(); });
    writer_ = NamedThread("lsp-write", [self = shared_from_this()] { self->write_loop(); });
  }

 private:
  void set_outcome(AppError error) {
    {
      std::lock_guard lock(outcome_mutex_);
      if (!outcome_) outcome_ = std::move(error);
    }
    outgoing_->close();
  }

  std::optional<AppError> outcome() {
    std::lock_guard lock(outcome_mutex_);
    return outcome_;
  }

  void write_loop() {
    // Kept across messages: each whole-text change of a large document is
    // framed in pages already in place instead of fresh ones. It lives as
    // long as the run and grows no larger than the largest message written.
    rpc::ContentLengthFrame frame;
    for (;;) {
      std::optional<Json> message = outgoing_->recv();
      if (!message) break;
      try {
        write_lsp_message(*process_.stdin_writer, *message, frame);
      } catch (const AppError& error) {
        if (!process_.cancel.is_cancelled()) set_outcome(error);
        break;
      }
    }
    finish();
  }

  void read_loop() {
    LspMessageReader reader(*process_.stdout_reader);
    for (;;) {
      std::optional<Json> message;
      try {
        message = reader.read();
      } catch (const AppError& error) {
        if (!process_.cancel.is_cancelled()) set_outcome(error);
        break;
      }
      if (!message) {
        if (!process_.cancel.is_cancelled()) {
          set_outcome(validation_error("O servidor de linguagem encerrou a saída padrão."));
        }
        break;
      }
      if (!dispatch(*message)) break;
    }
    outgoing_->close();
  }

  // False once the message has ended the run.
  bool dispatch(Json& message) {
    if (!initialized_ && is_initialize_response(message)) {
      const auto error = message.find("error");
      if (error != message.end()) {
        std::string refusal = "resposta de inicialização inválida";
        if (error->is_object()) {
          const auto text = error->find("message");
          if (text != error->end() && text->is_string()) refusal = text->get<std::string>();
        }
        set_outcome(validation_error("O servidor de linguagem recusou a inicialização: " + refusal));
        return false;
      }
      initialized_ = true;
      outgoing_->push_own(Json{{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", Json::object()}});
      mark_ready();
      return true;
    }
    if (!message.is_object()) return true;
    const auto method = message.find("method");
    const bool has_method = method != message.end() && method->is_string();
    if (has_method && *method == "textDocument/publishDiagnostics") {
      if (const auto manager = manager_.lock()) {
        ingest_published_diagnostics(*manager, broadcast_, message, server_id_, &snapshot_);
      }
      return true;
    }
    const auto id = message.find("id");
    if (id == message.end()) return true;
    Json result = nullptr;
    if (has_method && *method == "workspace/configuration") {
      result = Json::array();
      const auto params = message.find("params");
      if (params != message.end() && params->is_object()) {
        const auto items = params->find("items");
        if (items != params->end() && items->is_array()) {
          for (std::size_t i = 0; i < items->size(); ++i) result.push_back(nullptr);
        }
      }
    } else if (has_method && *method == "workspace/workspaceFolders") {
      std::optional<std::string> root;
      if (const auto manager = manager_.lock()) {
        root = manager->servers.read([&](const LspServerMap& map) -> std::optional<std::string> {
          const auto entry = map.find(server_id_);
          if (entry == map.end()) return std::nullopt;
          return entry->second.root_path;
        });
      }
      if (!root) {
        set_outcome(not_found_error(kLanguageServerSubject));
        return false;
      }
      Json folder = Json::object();
      folder["uri"] = path_to_lsp_uri(*root);
      folder["name"] = workspace_folder_name(*root);
      result = Json::array({std::move(folder)});
    }
    Json response = Json::object();
    response["jsonrpc"] = "2.0";
    response["id"] = *id;
    response["result"] = std::move(result);
    outgoing_->push_own(std::move(response));
    return true;
  }

  void mark_ready() {
    const auto manager = manager_.lock();
    if (!manager) return;
    const std::optional<std::string> workspace =
        manager->servers.write([&](LspServerMap& map) -> std::optional<std::string> {
          const auto entry = map.find(server_id_);
          if (entry == map.end()) return std::nullopt;
          // A stop that came first keeps its status.
          if (entry->second.snapshot.status != LspServerStatus::Starting) return std::nullopt;
          entry->second.snapshot.status = LspServerStatus::Ready;
          entry->second.snapshot.error.reset();
          return entry->second.snapshot.workspace_id;
        });
    if (workspace) emit_lsp_snapshot(*manager, broadcast_, *workspace, &snapshot_);
    ready_.set(Readiness());
  }

  void finish() {
    // A stop (the stop command, a failed start, revoked trust) owns the
    // entry's status; only a run that ended by itself records why.
    const bool stopped = process_.cancel.is_cancelled();
    const auto manager = manager_.lock();
    if (manager && manager->supervisor) {
      manager->supervisor->stop_dev_process(process_.id);
      manager->supervisor->forget_dev_process(process_.id);
    } else {
      process_.cancel.cancel();
    }
    // The process is going: its output ends, and so does the reader.
    reader_.join();
    const std::optional<AppError> ended = outcome();
    ready_.set(ended ? *ended : validation_error(kCancelledBeforeStart));
    if (stopped) return;
    std::string detail = ended ? ended->message : std::string("O servidor de linguagem foi encerrado.");
    if (stderr_) {
      stderr_->wait_ended(kLspStderrSettleWait);
      const std::string said = text::utf8_lossy(stderr_->tail());
      const std::string_view trimmed = text::trim_white_space(said);
      if (!trimmed.empty()) {
        detail += ' ';
        detail += text::truncate_utf8(trimmed, kLspStderrDetailBytes);
      }
    }
    if (!manager) return;
    const std::optional<std::string> workspace =
        manager->servers.write([&](LspServerMap& map) -> std::optional<std::string> {
          const auto entry = map.find(server_id_);
          if (entry == map.end()) return std::nullopt;
          if (entry->second.snapshot.status == LspServerStatus::Stopped) return std::nullopt;
          entry->second.snapshot.status = LspServerStatus::Error;
          entry->second.snapshot.error = detail;
          entry->second.open_documents.clear();
          return entry->second.snapshot.workspace_id;
        });
    if (workspace) emit_lsp_snapshot(*manager, broadcast_, *workspace);
  }

  std::weak_ptr<LspManager> manager_;
  LspBroadcast broadcast_;
  const std::string server_id_;
  const std::string root_path_;
  DevProcessHandle process_;
  std::shared_ptr<LspOutgoingQueue> outgoing_;
  OneShot<Readiness>::Promise ready_;
  CancelRegistration cancel_wake_;
  std::unique_ptr<rpc::StderrCollector> stderr_;
  std::mutex outcome_mutex_;
  std::optional<AppError> outcome_;
  std::atomic<bool> initialized_{false};
  // The reader's snapshots are written here: it lives as long as the run and
  // grows no larger than the largest snapshot of the workspace sent.
  std::string snapshot_;
  NamedThread reader_;
  NamedThread writer_;
};

LspServerSnapshot start_lsp_server(LspManager& manager, const LspBroadcast& broadcast,
                                   const WorkspaceTrustLease& lease, const Place& descriptor,
                                   std::string_view definition_id, const std::string& window) {
  const std::optional<LspServerDefinition> definition = lookup_lsp_server_definition(definition_id);
  if (!definition) throw validation_error("Servidor de linguagem não suportado.");
  const std::string& workspace_id = lease.workspace_id;

  std::vector<std::string> removed_ids;
  std::vector<LspServerEntry> removed;
  const std::optional<LspServerSnapshot> existing =
      manager.servers.write([&](LspServerMap& map) -> std::optional<LspServerSnapshot> {
        for (auto& [id, entry] : map) {
          const LspServerSnapshot& snapshot = entry.snapshot;
          if (snapshot.workspace_id == workspace_id && snapshot.definition_id == definition->id &&
              (snapshot.status == LspServerStatus::Starting || snapshot.status == LspServerStatus::Ready)) {
            entry.windows.insert(window);
            return snapshot;
          }
        }
        for (auto it = map.begin(); it != map.end();) {
          if (it->second.snapshot.workspace_id == workspace_id && it->second.snapshot.definition_id == definition->id) {
            removed_ids.push_back(it->first);
            removed.push_back(std::move(it->second));
            it = map.erase(it);
          } else {
            ++it;
          }
        }
        return std::nullopt;
      });
  if (existing) return *existing;
  // The old entries' threads are joined outside the registry lock.
  removed.clear();
  if (!removed_ids.empty()) {
    manager.diagnostics.write([&](LspDiagnosticStore& store) {
      for (auto it = store.begin(); it != store.end();) {
        const bool owned = std::any_of(removed_ids.begin(), removed_ids.end(), [&](const std::string& id) {
          return it->first.size() > id.size() && it->first.compare(0, id.size(), id) == 0 && it->first[id.size()] == '\0';
        });
        it = owned ? store.erase(it) : std::next(it);
      }
    });
  }

  DevProcessSpec spec;
  spec.executable = definition->executable;
  spec.args = definition->arguments;
  spec.cwd = lease.identity.canonical_path;
  if (const auto* ssh = descriptor.as_ssh()) spec.ssh_session_id = ssh->connection;
  if (!manager.supervisor) throw internal_error("supervisor de processos ausente");
  DevProcessHandle process = start_stdio_server_process(spec, *manager.supervisor, lease);

  const std::string server_id = text::new_uuid_v4();
  LspServerEntry entry;
  entry.snapshot.server_id = server_id;
  entry.snapshot.definition_id = definition->id;
  entry.snapshot.workspace_id = workspace_id;
  entry.snapshot.name = definition->name;
  entry.snapshot.language_ids = definition->language_ids;
  entry.snapshot.transport = process.transport == ProcessTransport::Ssh ? LspTransport::Ssh : LspTransport::Local;
  entry.snapshot.status = LspServerStatus::Starting;
  entry.root_path = spec.cwd;
  entry.process_id = process.id;
  entry.outgoing = std::make_shared<LspOutgoingQueue>();
  entry.stop_token = process.cancel;
  entry.windows.insert(window);
  auto [ready_sender, ready_receiver] = OneShot<Readiness>::make();
  entry.run = std::make_shared<LspServerRun>(manager.weak_from_this(), broadcast, server_id, spec.cwd,
                                             std::move(process), entry.outgoing, ready_sender);
  std::shared_ptr<LspServerRun> run = entry.run;
  manager.servers.write([&](LspServerMap& map) { map.emplace(server_id, std::move(entry)); });
  emit_lsp_snapshot(manager, broadcast, workspace_id);
  run->start();
  run.reset();

  std::optional<Readiness> verdict = ready_receiver.wait_for(kLspReadyWait.get());
  if (!verdict) {
    const bool dropped = ready_receiver.sender_dropped();
    stop_lsp_server(manager, server_id);
    if (dropped) throw validation_error("O servidor de linguagem encerrou durante a inicialização.");
    throw app_error_with_suggestion(timeout_error(),
                                    "Verifique se o servidor de linguagem está instalado e responde via stdio.");
  }
  if (*verdict) {
    stop_lsp_server(manager, server_id);
    throw **verdict;
  }
  const std::optional<LspServerSnapshot> ready = manager.servers.read(
      [&](const LspServerMap& map) -> std::optional<LspServerSnapshot> {
        const auto found = map.find(server_id);
        if (found == map.end()) return std::nullopt;
        return found->second.snapshot;
      });
  if (!ready) throw not_found_error(kLanguageServerSubject);
  return *ready;
}

LspServerSnapshot lsp_start(LspManager& manager, WorkspaceTrustStore& trust, const LspBroadcast& broadcast,
                            const Place& descriptor, std::string_view definition_id,
                            const std::string& window) {
  const WorkspaceTrustLease lease = require_place_trust(trust, descriptor);
  LspServerSnapshot snapshot =
      start_lsp_server(manager, broadcast, lease, resolve_place_session(trust, descriptor), definition_id, window);
  try {
    check_workspace_trust(trust, lease);
  } catch (const AppError&) {
    stop_lsp_server(manager, snapshot.server_id);
    throw;
  }
  return snapshot;
}

bool stop_lsp_server(LspManager& manager, const std::string& server_id, const std::optional<std::string>& window) {
  std::optional<std::string> process_id;
  std::shared_ptr<LspServerRun> run;
  const bool found = manager.servers.write([&](LspServerMap& map) {
    const auto it = map.find(server_id);
    if (it == map.end()) return false;
    LspServerEntry& entry = it->second;
    if (window && !entry.windows.contains(*window)) return false;
    entry.stop_token.cancel();
    entry.snapshot.status = LspServerStatus::Stopped;
    entry.open_documents.clear();
    process_id = entry.process_id;
    return true;
  });
  if (!found) return false;
  if (manager.supervisor && process_id) manager.supervisor->stop_dev_process(*process_id);
  const std::string prefix = lsp_diagnostic_key(server_id, "");
  manager.diagnostics.write([&](LspDiagnosticStore& store) {
    for (auto it = store.begin(); it != store.end();) {
      it = it->first.compare(0, prefix.size(), prefix) == 0 ? store.erase(it) : std::next(it);
    }
  });
  return true;
}

void release_window_language_servers(LspManager& manager, const std::string& window) {
  const std::vector<std::string> orphaned = manager.servers.write([&](LspServerMap& map) {
    std::vector<std::string> ids;
    for (auto& [id, entry] : map) {
      if (entry.windows.erase(window) == 0 || !entry.windows.empty()) continue;
      if (entry.snapshot.status == LspServerStatus::Starting || entry.snapshot.status == LspServerStatus::Ready) {
        ids.push_back(id);
      }
    }
    return ids;
  });
  for (const std::string& id : orphaned) stop_lsp_server(manager, id);
}

}  // namespace qv
