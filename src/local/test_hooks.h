// Points where tests can act on the file system at an exact moment of a
// multi-file save, to make a later step of it fail for real.
#pragma once

#include <cstddef>
#include <functional>

namespace qv::local_detail {

enum class TransactionPhase {
  TargetMovedToBackup,  // entry `index`: its current file is now the backup
  BeforeRollback,       // entry `index` is about to be restored
};

using TransactionHook = std::function<void(std::size_t index, TransactionPhase phase)>;

// Installs (or, with an empty function, removes) the hook for the process.
void set_transaction_hook(TransactionHook hook);

}  // namespace qv::local_detail
