// The agent manager as the rest of the application sees it: what other areas
// ask of the agent's running turns. AppState holds it; an application without
// an agent holds none, and then no turn runs anywhere.
#pragma once

#include <string>

namespace qv {

class CodexManager {
 public:
  virtual ~CodexManager() = default;

  // Whether a turn of a conversation bound to the workspace with this lease
  // key is running now.
  virtual bool has_running_turn(const std::string& workspace_key) = 0;
};

}  // namespace qv
