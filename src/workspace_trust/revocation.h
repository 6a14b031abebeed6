// The owners of what runs under a trust lease (terminals, SSH terminal
// channels, debug sessions, test and task runs, language servers, supervised
// processes, the agent) each implement one interface here and register it on
// the trust store when they are built. The revocation teardown calls them in
// its own fixed order, whatever the order of registration; an owner that is
// not registered is skipped.
//
// The store holds owners weakly, so an owner may itself hold the trust store:
// register the object that lives as long as the things it owns (normally the
// registry or manager itself), not a temporary adapter.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv {

class App;

// Every `workspace_id` below is compared byte for byte with the lease key each
// running thing recorded when it obtained its lease; no prefix or path logic.

class LocalTerminalRevocation {
 public:
  virtual ~LocalTerminalRevocation() = default;
  // Removes every local terminal of the workspace from the registry and
  // terminates its shell; the number closed. Throws AppError on failure.
  virtual std::size_t close_local_terminals_of_workspace(const std::string& workspace_id) = 0;
};

// A terminal channel closed by the teardown, for "ssh://channelClosed".
struct ClosedTerminalChannel {
  std::string session_id;
  std::string channel_id;
  friend bool operator==(const ClosedTerminalChannel&, const ClosedTerminalChannel&) = default;
};

class TerminalChannelRevocation {
 public:
  virtual ~TerminalChannelRevocation() = default;
  // Under the session registry's write lock, removes the workspace's channels
  // from every session's channel table (whatever its window); after releasing
  // it closes each like close_terminal_channel does (pump stopped, close
  // request queued, completion awaited for at most 2 s, outcome ignored).
  // Returns the pairs closed, in close order; the teardown emits the events.
  virtual std::vector<ClosedTerminalChannel> close_workspace_terminal_channels(const std::string& workspace_id) = 0;
};

class DebugSessionRevocation {
 public:
  virtual ~DebugSessionRevocation() = default;
  // Stops the workspace's debug sessions one at a time (status terminated,
  // adapter process stopped), then drops its launch configurations and
  // breakpoints. Emits no "debug://snapshot".
  virtual void stop_workspace_debug_sessions(const std::string& workspace_id) = 0;
};

class TestRunRevocation {
 public:
  virtual ~TestRunRevocation() = default;
  // Empties the workspace's test state and returns the process ids of its
  // running operations, which the teardown stops. Emits no "test://snapshot".
  virtual std::vector<std::string> reset_workspace_tests(const std::string& workspace_id) = 0;
};

class TaskRunRevocation {
 public:
  virtual ~TaskRunRevocation() = default;
  // The process ids of the workspace's running task runs, which the teardown
  // stops. Emits no "task://snapshot".
  virtual std::vector<std::string> stop_workspace_tasks(const std::string& workspace_id) = 0;
};

class LanguageServerRevocation {
 public:
  virtual ~LanguageServerRevocation() = default;
  // Stops the workspace's language servers one at a time (status stopped,
  // diagnostics cleared, process stopped). Emits no "lsp://snapshot".
  virtual void stop_workspace_language_servers(const std::string& workspace_id) = 0;
};

class DevProcessRevocation {
 public:
  virtual ~DevProcessRevocation() = default;
  // Cancels one supervised process; whether it was registered.
  virtual bool stop_dev_process(const std::string& process_id) = 0;
  // Cancels every supervised process still registered for the workspace.
  virtual std::size_t stop_workspace_dev_processes(const std::string& workspace_id) = 0;
};

// A running agent turn: (conversation id, turn id).
struct AgentTurnRef {
  std::string conversation_id;
  std::string turn_id;
  friend bool operator==(const AgentTurnRef&, const AgentTurnRef&) = default;
};

class AgentRevocation {
 public:
  virtual ~AgentRevocation() = default;
  // Declines every pending approval of the workspace and tells the owning
  // window ("codex://approval-resolved").
  virtual void resolve_codex_approvals(App& app, const std::string& workspace_id) = 0;
  // Removes the workspace's entry from the turn table; its turns.
  virtual std::vector<AgentTurnRef> take_workspace_turns(const std::string& workspace_id) = 0;
  // Sends "turn/interrupt" and waits for the answer. Failures are dropped.
  virtual void interrupt_codex_turn(App& app, const AgentTurnRef& turn) = 0;
};

class RevocationOwners {
 public:
  void set_local_terminals(std::weak_ptr<LocalTerminalRevocation> owner) { set(local_terminals_, std::move(owner)); }
  void set_terminal_channels(std::weak_ptr<TerminalChannelRevocation> owner) { set(terminal_channels_, std::move(owner)); }
  void set_debug_sessions(std::weak_ptr<DebugSessionRevocation> owner) { set(debug_sessions_, std::move(owner)); }
  void set_test_runs(std::weak_ptr<TestRunRevocation> owner) { set(test_runs_, std::move(owner)); }
  void set_task_runs(std::weak_ptr<TaskRunRevocation> owner) { set(task_runs_, std::move(owner)); }
  void set_language_servers(std::weak_ptr<LanguageServerRevocation> owner) { set(language_servers_, std::move(owner)); }
  void set_dev_processes(std::weak_ptr<DevProcessRevocation> owner) { set(dev_processes_, std::move(owner)); }
  void set_agent(std::weak_ptr<AgentRevocation> owner) { set(agent_, std::move(owner)); }

  // The registered owner, or null when none is (or it is gone).
  std::shared_ptr<LocalTerminalRevocation> local_terminals() const { return get(local_terminals_); }
  std::shared_ptr<TerminalChannelRevocation> terminal_channels() const { return get(terminal_channels_); }
  std::shared_ptr<DebugSessionRevocation> debug_sessions() const { return get(debug_sessions_); }
  std::shared_ptr<TestRunRevocation> test_runs() const { return get(test_runs_); }
  std::shared_ptr<TaskRunRevocation> task_runs() const { return get(task_runs_); }
  std::shared_ptr<LanguageServerRevocation> language_servers() const { return get(language_servers_); }
  std::shared_ptr<DevProcessRevocation> dev_processes() const { return get(dev_processes_); }
  std::shared_ptr<AgentRevocation> agent() const { return get(agent_); }

 private:
  template <class T>
  void set(std::weak_ptr<T>& slot, std::weak_ptr<T> owner) {
    std::lock_guard lock(mutex_);
    slot = std::move(owner);
  }
  template <class T>
  std::shared_ptr<T> get(const std::weak_ptr<T>& slot) const {
    std::lock_guard lock(mutex_);
    return slot.lock();
  }

  mutable std::mutex mutex_;
  std::weak_ptr<LocalTerminalRevocation> local_terminals_;
  std::weak_ptr<TerminalChannelRevocation> terminal_channels_;
  std::weak_ptr<DebugSessionRevocation> debug_sessions_;
  std::weak_ptr<TestRunRevocation> test_runs_;
  std::weak_ptr<TaskRunRevocation> task_runs_;
  std::weak_ptr<LanguageServerRevocation> language_servers_;
  std::weak_ptr<DevProcessRevocation> dev_processes_;
  std::weak_ptr<AgentRevocation> agent_;
};

}  // namespace qv
