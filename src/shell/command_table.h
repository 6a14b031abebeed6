// What each area declares to the shell, next to its command bodies: every
// command's name, how it runs and its body, and what the area releases when
// a window closes and what it stops when trust is revoked. A body decodes its own arguments from the call, does its
// work and returns the JSON result; it fails by throwing AppError (or
// json::ShellRejection for an argument the shell itself refuses).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent_tools/agent_tool.h"
#include "json/command_args.h"
#include "json/json_fwd.h"
#include "state/app_state.h"

namespace qv {

class AgentToolList;
class App;
class CommandContext;
class RevocationStages;
struct AgentToolSources;
struct AppState;
struct CodexConnectionHooks;
struct SetupOptions;

enum class CommandMode {
  Sync,    // on the main thread, answered before the next call is taken
  Async,   // as a detached task of the task pool
  Inline,  // answered by the dispatcher itself
};

using CommandBody = std::function<Json(CommandContext& context, const json::CommandArgs& args)>;

// What an asynchronous command can do without waiting, tried first on the
// calling thread: the answer, or nothing when the call would have to wait
// (a full queue, say), and the call then runs as a task as usual. Must never
// block.
using CommandReadyBody = std::function<std::optional<Json>(CommandContext& context, const json::CommandArgs& args)>;

struct CommandEntry {
  CommandMode mode;
  CommandBody body;
  // Async commands only.
  CommandReadyBody ready = {};
};

// When what a closed window owned is released. Immediate steps run at once on
// the main thread and must only fire tokens or drop handles; the others run
// in one detached task, stage by stage, each stage's steps in the order the
// areas declared them.
enum class WindowReleaseStage {
  Immediate,
  // Whatever rides on an SSH session (forwards, remote processes) goes before it.
  BeforeSessions,
  Sessions,
  AfterSessions,
  // The agent's approvals, turns and policies go last, once the window's
  // connections are closed.
  AgentState,
};
inline constexpr std::size_t kWindowReleaseStages = 5;

using WindowReleaseStep = std::function<void(App& app, const std::string& window_label)>;

// Adds an area's stages of the trust revocation's teardown, for the owners in
// `state`; run once the application's state is built.
using RevocationStageSource = std::function<void(AppState& state, RevocationStages& stages)>;

// Gives the agent's conversations an area's hooks on the connections it owns.
using ConversationHookSource = void (*)(const AgentToolSources& sources, CodexConnectionHooks& hooks);

// An area's step at start-up, once the application's state is built.
using StartStep = void (*)(App& app, const SetupOptions& options);

class CommandTable {
  // Looks a call's name up without copying it into a string first.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

 public:
  // Throws std::logic_error when the name is already registered.
  void add(std::string_view name, CommandMode mode, CommandBody body);
  // An asynchronous command answered on the calling thread whenever `ready`
  // can answer without waiting.
  void add_async(std::string_view name, CommandReadyBody ready, CommandBody body);
  // The one lookup of a call: exact, case-sensitive match of the whole name.
  const CommandEntry* find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  template <class F>
  void for_each(F&& visit) const {
    for (const auto& [name, entry] : entries_) visit(std::string_view(name), entry);
  }

  void add_window_release(WindowReleaseStage stage, WindowReleaseStep step);
  const std::vector<WindowReleaseStep>& window_release_steps(WindowReleaseStage stage) const {
    return release_steps_[static_cast<std::size_t>(stage)];
  }

  void add_revocation_stages(RevocationStageSource source) { revocation_sources_.push_back(std::move(source)); }
  const std::vector<RevocationStageSource>& revocation_stage_sources() const { return revocation_sources_; }

  void add_agent_tools(AgentToolSource source) { agent_tool_sources_.push_back(source); }
  const std::vector<AgentToolSource>& agent_tool_sources() const { return agent_tool_sources_; }

  void add_conversation_hooks(ConversationHookSource source) { conversation_hook_sources_.push_back(source); }
  const std::vector<ConversationHookSource>& conversation_hook_sources() const { return conversation_hook_sources_; }

  // Run in the order they were added.
  void add_start_step(StartStep step) { start_steps_.push_back(step); }
  const std::vector<StartStep>& start_steps() const { return start_steps_; }
  // The areas' steps that build the application's state.
  void add_state_steps(std::span<const StateStep> steps) {
    state_steps_.insert(state_steps_.end(), steps.begin(), steps.end());
  }
  const std::vector<StateStep>& state_steps() const { return state_steps_; }

 private:
  std::unordered_map<std::string, CommandEntry, NameHash, std::equal_to<>> entries_;
  std::array<std::vector<WindowReleaseStep>, kWindowReleaseStages> release_steps_;
  std::vector<RevocationStageSource> revocation_sources_;
  std::vector<AgentToolSource> agent_tool_sources_;
  std::vector<ConversationHookSource> conversation_hook_sources_;
  std::vector<StartStep> start_steps_;
  std::vector<StateStep> state_steps_;
};

}  // namespace qv
