// The application-wide local state: the local folders the user authorised in
// this run, and (owned by the terminal code) the local terminals. Each part has
// its own lock, so a slow terminal operation never holds up a path check.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "runtime/keyed_locks.h"
#include "runtime/sync.h"

namespace qv {

class LocalTerminalRegistry;

// The folders chosen in the Local workspace picker (or opened as a local
// terminal's folder) during this run, as canonical paths in insertion order.
// Entries are only ever added; nothing is written to disk. The lock is held
// only for a lookup, an insert or a copy, never while the disk is consulted.
class AuthorizedLocalRoots {
 public:
  AuthorizedLocalRoots() : roots("lock de workspaces locais envenenado") {}

  Guarded<std::vector<std::filesystem::path>> roots;
};

// The application's local state: authorised folders, save locks, terminals.
class LocalRegistry {
 public:
  LocalRegistry() : roots(std::make_shared<AuthorizedLocalRoots>()) {}

  // Shared so that a running local-file job keeps it alive on its own.
  std::shared_ptr<AuthorizedLocalRoots> roots;
  // Saves of one local file run one at a time under its lock here.
  std::shared_ptr<KeyedLocks> saves = std::make_shared<KeyedLocks>();
  // The live local terminals; set at start-up by the terminal area.
  std::shared_ptr<LocalTerminalRegistry> terminals;
};

std::shared_ptr<LocalRegistry> create_local_registry();

}  // namespace qv
