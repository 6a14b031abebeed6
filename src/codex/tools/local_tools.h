// The executor's arms over what the user opened on this machine: the
// connection inventory of the calling window, and the text files under the
// local folders the user authorised in this run.
#pragma once

#include "codex/tools/executor.h"

namespace qv {

Json run_list_connections(const CodexToolCall& call);
Json run_local_list_roots(const CodexToolCall& call);
Json run_local_list(const CodexToolCall& call);
Json run_local_read_text(const CodexToolCall& call);
Json run_local_write_text(const CodexToolCall& call);

}  // namespace qv
