#include "workspace_search/registry.h"

#include <stdexcept>

#include "errors/error_mapping.h"

namespace qv {

WorkspaceSearchRegistry::WorkspaceSearchRegistry() : entries_("lock de pesquisas envenenado") {}

SearchRegistration WorkspaceSearchRegistry::add(std::string_view request_id) {
  try {
    auto entries = entries_.lock();
    SearchRegistration registration{CancellationToken(), entries->next_serial++};
    const auto found = entries->by_request.find(request_id);
    if (found != entries->by_request.end()) {
      found->second.token.cancel();
      entries->by_request.erase(found);
    }
    entries->by_request.emplace(std::string(request_id), Entry{registration.token, registration.serial});
    return registration;
  } catch (const LockPoisoned& poisoned) {
    throw internal_error(poisoned.what());
  }
}

bool WorkspaceSearchRegistry::cancel(std::string_view request_id) {
  try {
    auto entries = entries_.lock();
    const auto found = entries->by_request.find(request_id);
    if (found == entries->by_request.end()) return false;
    found->second.token.cancel();
    entries->by_request.erase(found);
    return true;
  } catch (const LockPoisoned&) {
    return false;
  }
}

void WorkspaceSearchRegistry::remove(std::string_view request_id, const SearchRegistration& registration) {
  try {
    auto entries = entries_.lock();
    const auto found = entries->by_request.find(request_id);
    if (found != entries->by_request.end() && found->second.serial == registration.serial) {
      entries->by_request.erase(found);
    }
  } catch (const LockPoisoned&) {
  }
}

bool WorkspaceSearchRegistry::contains(std::string_view request_id) {
  auto entries = entries_.lock();
  return entries->by_request.find(request_id) != entries->by_request.end();
}

void WorkspaceSearchRegistry::poison_for_test() {
  try {
    auto entries = entries_.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace qv
