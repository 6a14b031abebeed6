// The sandbox and approval policy of each approval mode, and the standing
// instructions every thread receives.
#pragma once

#include <string_view>

namespace qv {

struct CodexSandboxPolicy {
  std::string_view sandbox;
  std::string_view approval_policy;
};
CodexSandboxPolicy map_codex_approval_mode(std::string_view approval_mode);

// Sent with every "thread/start" and "thread/resume".
std::string_view codex_developer_instructions();

}  // namespace qv
