#include "commands/workspace_trust/teardown.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <string_view>

#include "commands/codex/codex_commands.h"
#include "errors/app_error.h"
#include "logging/log.h"
#include "shell/app.h"
#include "ssh/records.h"
#include "state/app_state.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

// What could not be stopped, by kind of resource, in order of first failure.
class Failures {
 public:
  template <class Step>
  void attempt(std::string_view what, const std::string& workspace_id, Step&& step) {
    try {
      step();
    } catch (const std::exception& failure) {
      record(what, workspace_id, failure.what());
    } catch (...) {
      record(what, workspace_id, "falha desconhecida");
    }
  }

  bool empty() const { return kinds_.empty(); }

  AppError error() const {
    std::string list;
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      if (i > 0) list += ", ";
      list += kinds_[i];
    }
    return app_error_with_suggestion(
        new_app_error(AppErrorKind::Internal,
                      fmt::format("A decisão de confiança foi aplicada, mas não foi possível encerrar tudo o que "
                                  "rodava no workspace: {}.",
                                  list)),
        "Encerre manualmente o que ainda estiver em execução. Se o problema persistir, consulte o log local.");
  }

 private:
  void record(std::string_view what, const std::string& workspace_id, std::string_view error) {
    log::error(log::kWorkspaceTrust, "falha ao encerrar recurso de workspace revogado",
               {{"resource", what}, {"workspaceId", workspace_id}, {"error", error}});
    if (std::find(kinds_.begin(), kinds_.end(), what) == kinds_.end()) kinds_.emplace_back(what);
  }

  std::vector<std::string_view> kinds_;
};

void emit_channel_closed(App& app, const ClosedTerminalChannel& channel) {
  try {
    app.emit_all(kSshChannelClosedEvent, json::Codec<SshChannelClosedEvent>::encode(
                                             SshChannelClosedEvent{channel.session_id, channel.channel_id}));
  } catch (...) {
    // A window that cannot be told changes nothing of what was closed.
  }
}

void stop_processes(Failures& failures, std::string_view what, const std::string& workspace_id,
                    DevProcessRevocation* processes, const std::vector<std::string>& process_ids) {
  if (!processes) return;
  for (const std::string& process_id : process_ids) {
    failures.attempt(what, workspace_id, [&] { processes->stop_dev_process(process_id); });
  }
}

}  // namespace

void revoke_workspace_trust_teardown(App& app, AppState& state, const std::vector<std::string>& workspace_ids) {
  if (workspace_ids.empty() || !state.workspace_trust) return;
  const RevocationOwners& owners = state.workspace_trust->revocation_owners();
  Failures failures;

  if (const auto terminals = owners.local_terminals()) {
    for (const std::string& id : workspace_ids) {
      failures.attempt("terminais locais", id, [&] { terminals->close_local_terminals_of_workspace(id); });
    }
  }

  if (const auto channels = owners.terminal_channels()) {
    for (const std::string& id : workspace_ids) {
      std::vector<ClosedTerminalChannel> closed;
      failures.attempt("canais de terminal SSH", id, [&] { closed = channels->close_workspace_terminal_channels(id); });
      for (const ClosedTerminalChannel& channel : closed) emit_channel_closed(app, channel);
    }
  }

  const auto debug = owners.debug_sessions();
  const auto tests = owners.test_runs();
  const auto tasks = owners.task_runs();
  const auto servers = owners.language_servers();
  const auto processes = owners.dev_processes();
  const auto agent = owners.agent();
  // The agent tells the windows of what it settles through this application.
  if (agent && state.codex) codex_manager_of(app);
  for (const std::string& id : workspace_ids) {
    if (debug) failures.attempt("sessões de depuração", id, [&] { debug->stop_workspace_debug_sessions(id); });
    if (tests) {
      std::vector<std::string> running;
      failures.attempt("testes", id, [&] { running = tests->reset_workspace_tests(id); });
      stop_processes(failures, "testes", id, processes.get(), running);
    }
    if (tasks) {
      std::vector<std::string> running;
      failures.attempt("tarefas", id, [&] { running = tasks->stop_workspace_tasks(id); });
      stop_processes(failures, "tarefas", id, processes.get(), running);
    }
    if (servers) failures.attempt("servidores de linguagem", id, [&] { servers->stop_workspace_language_servers(id); });
    if (processes) {
      failures.attempt("processos supervisionados", id, [&] { processes->stop_workspace_dev_processes(id); });
    }
    if (agent) {
      failures.attempt("aprovações do Codex", id, [&] { agent->resolve_codex_approvals(app, id); });
      std::vector<AgentTurnRef> turns;
      failures.attempt("turnos do Codex", id, [&] { turns = agent->take_workspace_turns(id); });
      for (const AgentTurnRef& turn : turns) {
        try {
          agent->interrupt_codex_turn(app, turn);
        } catch (...) {
          // The turn is already out of the table; its trust checks fail.
        }
      }
    }
  }

  if (!failures.empty()) throw failures.error();
}

}  // namespace qv
