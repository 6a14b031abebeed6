// What the trust revocation's teardown asks of the agent: the workspace id is
// compared byte for byte with the lease key each turn and approval recorded.
#pragma once

#include <string>
#include <vector>

namespace qv {

class App;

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

}  // namespace qv
