// The SQL editor's commands: classification, execution, cancellation and
// the cell values kept behind handles; transactions and scripts.
#pragma once

namespace qv {

class CommandTable;

void register_statement_commands(CommandTable& table);
// Transactions (begin, commit, rollback, status) and scripts.
void register_transaction_commands(CommandTable& table);

}  // namespace qv
