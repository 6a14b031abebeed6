#include "workspace_search/registry.h"

#include <map>
#include <memory>
#include <stdexcept>

#include "errors/error_mapping.h"
#include "runtime/sync.h"

namespace qv {
namespace {

struct Entry {
  CancellationToken token;
  std::uint64_t serial = 0;
};

struct Registry {
  std::map<std::string, Entry, std::less<>> entries;
  std::uint64_t next_serial = 1;
};

// A Guarded cannot be reset once poisoned, so tests swap in a fresh one.
struct Holder {
  std::mutex mutex;
  std::shared_ptr<Guarded<Registry>> registry = make();

  static std::shared_ptr<Guarded<Registry>> make() {
    return std::make_shared<Guarded<Registry>>("lock de pesquisas envenenado");
  }
};

Holder& holder() {
  static Holder* instance = new Holder();
  return *instance;
}

std::shared_ptr<Guarded<Registry>> registry() {
  std::lock_guard lock(holder().mutex);
  return holder().registry;
}

}  // namespace

SearchRegistration register_workspace_search(std::string_view request_id) {
  const auto guarded = registry();
  try {
    auto registry = guarded->lock();
    SearchRegistration registration{CancellationToken(), registry->next_serial++};
    const auto found = registry->entries.find(request_id);
    if (found != registry->entries.end()) {
      found->second.token.cancel();
      registry->entries.erase(found);
    }
    registry->entries.emplace(std::string(request_id), Entry{registration.token, registration.serial});
    return registration;
  } catch (const LockPoisoned& poisoned) {
    throw internal_error(poisoned.what());
  }
}

bool cancel_workspace_search(std::string_view request_id) {
  const auto guarded = registry();
  try {
    auto registry = guarded->lock();
    const auto found = registry->entries.find(request_id);
    if (found == registry->entries.end()) return false;
    found->second.token.cancel();
    registry->entries.erase(found);
    return true;
  } catch (const LockPoisoned&) {
    return false;
  }
}

void unregister_workspace_search(std::string_view request_id, const SearchRegistration& registration) {
  const auto guarded = registry();
  try {
    auto registry = guarded->lock();
    const auto found = registry->entries.find(request_id);
    if (found != registry->entries.end() && found->second.serial == registration.serial) {
      registry->entries.erase(found);
    }
  } catch (const LockPoisoned&) {
  }
}

namespace search_testing {

void poison_search_registry(bool poisoned) {
  std::lock_guard lock(holder().mutex);
  if (!poisoned) {
    holder().registry = Holder::make();
    return;
  }
  try {
    auto guard = holder().registry->lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
}

bool search_registered(std::string_view request_id) {
  auto guarded = registry();
  auto registry = guarded->lock();
  return registry->entries.find(request_id) != registry->entries.end();
}

}  // namespace search_testing

}  // namespace qv
