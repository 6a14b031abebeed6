#include "state/app_state.h"

#include <algorithm>

#include "errors/error_mapping.h"
#include "storage/store_notices.h"

namespace qv {

const AppState::Slot* AppState::find_slot(const void* key) const {
  for (const Slot& slot : slots_) {
    if (slot.key == key) return &slot;
  }
  return nullptr;
}

void AppState::put(const void* key, std::shared_ptr<const void> box) {
  for (Slot& slot : slots_) {
    if (slot.key == key) {
      slot.box = std::move(box);
      return;
    }
  }
  slots_.push_back(Slot{key, std::move(box)});
}

void AppState::release() {
  while (!slots_.empty()) slots_.pop_back();
}

void AppState::throw_missing(std::string_view missing) { throw internal_error(missing); }

AppState load_app_state(const std::filesystem::path& data_dir, std::span<const StateStep> steps,
                        std::shared_ptr<CredentialStore> credentials, ShellHost* host) {
  std::vector<StateStep> ordered(steps.begin(), steps.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const StateStep& a, const StateStep& b) { return a.position < b.position; });
  // On a throw, `state` releases what the earlier steps built, last first.
  AppState state;
  // Before any store is read: what the reads find damaged waits there (and
  // in its file, for a start that ends before a window heard of it) for the
  // first window to hear of it.
  state.set<StoreNotices>(std::make_shared<StoreNotices>(data_dir / kStoreNoticesFile));
  StateBuild build{data_dir, std::move(credentials), state, host};
  for (const StateStep& step : ordered) {
    if (step.build) step.build(build);
  }
  return state;
}

}  // namespace qv
