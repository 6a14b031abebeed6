// Starting and stopping servers, and each server's run on its message
// channel: the handshake, the document notifications queued for the
// channel's writer, the answers to the server's requests, the publications,
// and how the run ends.
#include <unistd.h>


#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "logging/log.h"
#include "lsp/catalog.h"
#include "lsp/manager.h"
#include "lsp/channel.h"
#include "lsp/paths.h"
#include "process_supervisor/registry.h"
#include "process_supervisor/stdio_transport.h"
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
  return params;
}

// The answer to a request of the server: a null result unless it asks for
// settings (none is ever supplied) or for the workspace folders.
Json configuration_result(const Json& message) {
  Json result = Json::array();
  const auto params = message.find("params");
  if (params != message.end() && params->is_object()) {
    const auto items = params->find("items");
    if (items != params->end() && items->is_array()) {
      for (std::size_t i = 0; i < items->size(); ++i) result.push_back(nullptr);
    }
  }
  return result;
}

bool has_method(const Json& message, std::string_view name) {
  const auto method = message.find("method");
  return method != message.end() && method->is_string() && method->get_ref<const std::string&>() == name;
}

}  // namespace

// The channel's handlers hold the run weakly; the manager's entry holds it,
// and the run ends once the process's token is cancelled or the server's
// output ends.
class LspServerRun : public std::enable_shared_from_this<LspServerRun> {
 public:
  LspServerRun(std::weak_ptr<LspManager> manager, LspBroadcast broadcast, std::string server_id,
               std::string root_path, DevProcessHandle process, OneShot<Readiness>::Promise ready)
      : manager_(std::move(manager)),
        broadcast_(std::move(broadcast)),
        server_id_(std::move(server_id)),
        root_path_(std::move(root_path)),
        process_(std::move(process)),
        ready_(std::move(ready)) {}

  ~LspServerRun() {
    process_.cancel.cancel();
    channel_.reset();
  }

  void start() {
    if (process_.stderr_reader) {
      stderr_ = std::make_unique<rpc::StderrCollector>(
          "lsp-stderr", std::make_unique<StdioTransport>(std::move(process_.stderr_reader), nullptr));
    }
    rpc::ConnectionOptions options = lsp_connection_options();
    options.send_queue_capacity = kLspOutgoingCapacity;
    channel_ = std::make_unique<rpc::Connection>(
        std::make_unique<StdioTransport>(std::move(process_.stdout_reader), std::move(process_.stdin_writer)),
        std::move(options));
    const std::weak_ptr<LspServerRun> weak = weak_from_this();
    // Publications are taken where they are read; the server's requests are
    // answered from the channel's other thread, so a write that waits for
    // the server never holds up its output.
    channel_->set_inline_handler([weak](Json& message, const rpc::Responder&) {
      if (!has_method(message, "textDocument/publishDiagnostics")) return false;
      if (const auto self = weak.lock()) self->ingest(message);
      return true;
    });
    // A publication behind a message still waiting for that thread comes
    // there too, to keep its order.
    channel_->set_message_handler([weak](Json& message, const rpc::Responder& responder) {
      const auto self = weak.lock();
      if (!self) return;
      if (has_method(message, "textDocument/publishDiagnostics")) {
        self->ingest(message);
      } else {
        self->answer(message, responder);
      }
    });
    channel_->set_send_failure_handler([weak](const rpc::FrameError* refused) {
      if (const auto self = weak.lock()) {
        self->fail(refused ? lsp_write_error(*refused) : internal_error("falha ao escrever para o servidor de linguagem"));
      }
    });
    channel_->set_end_handler([weak](rpc::EndReason reason) {
      if (const auto self = weak.lock()) self->finish(reason);
    });
    channel_->start();
    const bool remote = process_.transport == ProcessTransport::Ssh;
    try {
      channel_->send_request("initialize", initialize_request(root_path_, remote), Json(),
                             [weak](const Json* result, const rpc::CallError* error) {
                               if (const auto self = weak.lock()) self->initialized(result, error);
                             });
    } catch (const rpc::FrameError& refused) {
      fail(lsp_write_error(refused));
    }
  }

  // False once the server no longer takes notifications.
  bool post(std::string_view method, Json params) { return channel_->post(method, std::move(params)); }

 private:
  // Ends the run with `error` unless it is being stopped: the process goes,
  // its output ends and so does the channel.
  void fail(AppError error) {
    {
      std::lock_guard lock(outcome_mutex_);
      if (!outcome_) outcome_ = std::move(error);
    }
    stop_process();
  }

  void stop_process() {
    const auto manager = manager_.lock();
    if (manager && manager->supervisor) {
      manager->supervisor->stop_dev_process(process_.id);
    } else {
      process_.cancel.cancel();
    }
  }

  std::optional<AppError> outcome() {
    std::lock_guard lock(outcome_mutex_);
    return outcome_;
  }

  void initialized(const Json* result, const rpc::CallError* error) {
    if (!result) {
      // The channel ended first; its end records why.
      if (error->failure() != rpc::CallFailure::Remote) return;
      fail(validation_error(std::string("O servidor de linguagem recusou a inicialização: ") + error->what()));
      return;
    }
    if (!channel_->notify("initialized", Json::object())) {
      if (!process_.cancel.is_cancelled()) fail(internal_error("falha ao escrever para o servidor de linguagem"));
      return;
    }
    mark_ready();
  }

  void ingest(const Json& message) {
    if (const auto manager = manager_.lock()) {
      ingest_published_diagnostics(*manager, broadcast_, message, server_id_, &snapshot_);
    }
  }

  void answer(const Json& message, const rpc::Responder& responder) {
    // Notifications other than publications are ignored.
    if (!responder) return;
    Json result = nullptr;
    if (has_method(message, "workspace/configuration")) {
      result = configuration_result(message);
    } else if (has_method(message, "workspace/workspaceFolders")) {
      std::optional<std::string> root;
      if (const auto manager = manager_.lock()) {
        root = manager->servers.read([&](const LspServerMap& map) -> std::optional<std::string> {
          const auto entry = map.find(server_id_);
          if (entry == map.end()) return std::nullopt;
          return entry->second.root_path;
        });
      }
      if (!root) {
        fail(not_found_error(kLanguageServerSubject));
        return;
      }
      Json folder = Json::object();
      folder["uri"] = path_to_lsp_uri(*root);
      folder["name"] = workspace_folder_name(*root);
      result = Json::array({std::move(folder)});
    }
    if (!responder.reply(result) && !process_.cancel.is_cancelled()) {
      fail(internal_error("falha ao escrever para o servidor de linguagem"));
    }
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

  // Runs once, on the channel's reading thread, when the server's output has
  // ended.
  void finish(rpc::EndReason reason) {
    // A stop (the stop command, a failed start, revoked trust) owns the
    // entry's status; only a run that ended by itself records why.
    const bool stopped = process_.cancel.is_cancelled();
    if (!stopped) {
      if (std::optional<AppError> error = lsp_channel_end_error(reason, channel_->end_fault())) {
        fail(std::move(*error));
      } else {
        fail(validation_error("O servidor de linguagem encerrou a saída padrão."));
      }
    }
    const auto manager = manager_.lock();
    if (manager && manager->supervisor) {
      manager->supervisor->stop_dev_process(process_.id);
      manager->supervisor->forget_dev_process(process_.id);
    } else {
      process_.cancel.cancel();
    }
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
  OneShot<Readiness>::Promise ready_;
  std::unique_ptr<rpc::StderrCollector> stderr_;
  std::mutex outcome_mutex_;
  std::optional<AppError> outcome_;
  // The reader's snapshots are written here: it lives as long as the run and
  // grows no larger than the largest snapshot of the workspace sent.
  std::string snapshot_;
  // Last, so that it goes (and its threads end) before what they use.
  std::unique_ptr<rpc::Connection> channel_;
};

bool lsp_post_notification(LspServerRun& run, std::string_view method, Json params) {
  return run.post(method, std::move(params));
}

LspServerSnapshot start_lsp_server(LspManager& manager, const LspBroadcast& broadcast, PlaceHandle& place,
                                   std::string_view definition_id, const std::string& window) {
  const std::optional<LspServerDefinition> definition = lookup_lsp_server_definition(definition_id);
  if (!definition) throw validation_error("Servidor de linguagem não suportado.");
  const std::string& workspace_id = place.lease().workspace_id;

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

  PlaceCommand command;
  command.program = definition->executable;
  command.args = definition->arguments;
  if (!manager.supervisor) throw internal_error("supervisor de processos ausente");
  DevProcessHandle process = start_stdio_server_process(place, command, *manager.supervisor);
  const std::string root = place.working_folder(command);

  const std::string server_id = text::new_uuid_v4();
  LspServerEntry entry;
  entry.snapshot.server_id = server_id;
  entry.snapshot.definition_id = definition->id;
  entry.snapshot.workspace_id = workspace_id;
  entry.snapshot.name = definition->name;
  entry.snapshot.language_ids = definition->language_ids;
  entry.snapshot.transport = process.transport == ProcessTransport::Ssh ? LspTransport::Ssh : LspTransport::Local;
  entry.snapshot.status = LspServerStatus::Starting;
  entry.root_path = root;
  entry.process_id = process.id;
  entry.stop_token = process.cancel;
  entry.windows.insert(window);
  auto [ready_sender, ready_receiver] = OneShot<Readiness>::make();
  entry.run = std::make_shared<LspServerRun>(manager.weak_from_this(), broadcast, server_id, root,
                                             std::move(process), ready_sender);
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

PlaceHandle open_lsp_place(LspManager& manager, const std::shared_ptr<WorkspaceTrustStore>& trust,
                           const Place& descriptor) {
  return PlaceHandle::open(PlaceServices{trust, manager.supervisor ? manager.supervisor->ssh_sessions : nullptr},
                           descriptor);
}

LspServerSnapshot lsp_start(LspManager& manager, const std::shared_ptr<WorkspaceTrustStore>& trust,
                            const LspBroadcast& broadcast, const Place& descriptor, std::string_view definition_id,
                            const std::string& window) {
  PlaceHandle place = open_lsp_place(manager, trust, descriptor);
  LspServerSnapshot snapshot = start_lsp_server(manager, broadcast, place, definition_id, window);
  try {
    place.check_trust();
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
