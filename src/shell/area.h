// What one area brings to the application, declared next to its command
// bodies (src/commands/<area>/area.cpp) as `<name>_area()`: the build links
// every area that has a `qv_area(<name>)` line in its CMakeLists, so that
// adding an area touches no central file.
#pragma once

#include <span>
#include <string_view>

#include "state/app_state.h"

namespace qv {

class AgentToolList;
class App;
class CommandTable;
class RevocationStages;
struct AgentToolSources;
struct AppState;
struct CodexConnectionHooks;
struct SetupOptions;

struct AreaDescriptor {
  std::string_view name;
  // Where the area stands among the others. Commands and window-release steps
  // are registered area by area in this order, so that the steps of one
  // release stage run in it.
  int position = 0;
  // Adds the area's commands and its window-release steps.
  void (*register_commands)(CommandTable& table) = nullptr;
  // The name of every named wait the area's code declares, so that tools can
  // set one by its name.
  std::span<const std::string_view> waits = {};
  // The steps that build the state the area keeps for the application's life.
  // Each step's position places it among every area's steps, so that a
  // handle is built after the handles it is built from.
  std::span<const StateStep> state_steps = {};
  // Adds the area's stages of the trust revocation's teardown, for its owners
  // in `state`, once the application's state is built.
  void (*add_revocation_stages)(AppState& state, RevocationStages& stages) = nullptr;
  // At start-up, once the application's state is built and before its
  // windows are, area by area in their order: what the area does with the
  // command line's options and the handles it hangs on the application.
  void (*at_start)(App& app, const SetupOptions& options) = nullptr;
  // At the application's normal end, once its event loop has stopped.
  void (*at_end)(App& app) = nullptr;
  // Adds the tools the area offers the agent, built on the application's
  // handles, each list at its place among the other areas' lists.
  void (*add_agent_tools)(const AgentToolSources& sources, AgentToolList& list) = nullptr;
  // Gives the agent's conversations what they need of the connections the
  // area owns (whether the window has one open, its files on the server).
  void (*add_conversation_hooks)(const AgentToolSources& sources, CodexConnectionHooks& hooks) = nullptr;
};

}  // namespace qv
