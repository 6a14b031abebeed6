// Owners of leased work that only note what the teardown asks of them, in one
// shared log, and fail where a test tells them to.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "runtime/sync.h"
#include "codex/agent_revocation.h"
#include "commands/codex/codex_commands.h"
#include "commands/debug_adapter/debug_commands.h"
#include "commands/lsp/lsp_commands.h"
#include "commands/session/session_commands.h"
#include "commands/task_runner/task_commands.h"
#include "commands/terminals/terminal_commands.h"
#include "commands/test_runner/test_commands.h"
#include "commands/workspace_trust/teardown.h"
#include "debug_adapter/manager.h"
#include "lsp/manager.h"
#include "process_supervisor/registry.h"
#include "ssh/session_registry.h"
#include "task_runner/task_runs.h"
#include "terminals/local_terminal.h"
#include "test_runner/test_operations.h"
#include "workspace_trust/revocation.h"
#include "workspace_trust/store.h"

namespace qv::test {

class RecordingOwners : public LocalTerminalRevocation,
                        public TerminalChannelRevocation,
                        public DebugSessionRevocation,
                        public TestRunRevocation,
                        public TaskRunRevocation,
                        public LanguageServerRevocation,
                        public DevProcessRevocation,
                        public AgentRevocation {
 public:
  // What each workspace has running.
  std::map<std::string, std::vector<ClosedTerminalChannel>> channels;
  std::map<std::string, std::vector<std::string>> test_processes;
  std::map<std::string, std::vector<std::string>> task_processes;
  std::map<std::string, std::vector<AgentTurnRef>> turns;
  // "step:argument" entries that throw instead of acting.
  std::set<std::string> failing;

  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

  // Adds one stage of each kind, in no particular order: the stages' own
  // positions decide the teardown's.
  void register_on(WorkspaceTrustStore& store, const std::shared_ptr<RecordingOwners>& self) {
    RevocationStages& stages = store.revocation_stages();
    stages.add(agent_revocation_stage(self));
    stages.add(dev_process_revocation_stage(self));
    stages.add(language_server_revocation_stage(self));
    stages.add(task_run_revocation_stage(self, self));
    stages.add(test_run_revocation_stage(self, self));
    stages.add(debug_session_revocation_stage(self));
    stages.add(terminal_channel_revocation_stage(self));
    stages.add(local_terminal_revocation_stage(self));
  }

  std::size_t close_local_terminals_of_workspace(const std::string& id) override {
    note("local:" + id);
    if (failing.contains("local:" + id)) throw internal_error("terminal não terminou");
    return 1;
  }
  std::vector<ClosedTerminalChannel> close_workspace_terminal_channels(const std::string& id) override {
    note("channels:" + id);
    if (failing.contains("channels:" + id)) throw LockPoisoned("lock de sessões SSH envenenado");
    return channels[id];
  }
  void stop_workspace_debug_sessions(const std::string& id) override { step("debug", id); }
  std::vector<std::string> reset_workspace_tests(const std::string& id) override {
    step("tests", id);
    return test_processes[id];
  }
  std::vector<std::string> stop_workspace_tasks(const std::string& id) override {
    step("tasks", id);
    return task_processes[id];
  }
  void stop_workspace_language_servers(const std::string& id) override { step("lsp", id); }
  bool stop_dev_process(const std::string& process_id) override {
    step("stop", process_id);
    return true;
  }
  std::size_t stop_workspace_dev_processes(const std::string& id) override {
    step("processes", id);
    return 0;
  }
  void resolve_codex_approvals(App&, const std::string& id) override { step("approvals", id); }
  std::vector<AgentTurnRef> take_workspace_turns(const std::string& id) override {
    step("turns", id);
    return turns[id];
  }
  void interrupt_codex_turn(App&, const AgentTurnRef& turn) override {
    step("interrupt", turn.conversation_id + "/" + turn.turn_id);
  }

 private:
  void note(std::string entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
  }
  void step(const std::string& name, const std::string& argument) {
    note(name + ":" + argument);
    if (failing.contains(name + ":" + argument)) throw std::runtime_error(name + " falhou");
  }

  mutable std::mutex mutex_;
  std::vector<std::string> log_;
};

}  // namespace qv::test
