// The SQL editor's commands: classification, execution, cancellation and
// the cell values kept behind handles.
#pragma once

namespace qv {

class CommandTable;

void register_statement_commands(CommandTable& table);

}  // namespace qv
