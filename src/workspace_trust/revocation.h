// What runs under a trust lease (terminals, debug sessions, runs, servers,
// the agent's work ...) is stopped on revocation by stages that its owners'
// areas add to the trust store. Each stage has a fixed position: the teardown
// runs the stages in position order, whatever the order of registration.
//
// A stage holds its owner weakly, so an owner may itself hold the trust store;
// a stage whose owner is gone does nothing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"

namespace qv {

class App;

// One teardown, as its stages see it. Every `workspace_id` is compared byte
// for byte with the lease key each running thing recorded when it obtained
// its lease; no prefix or path logic.
class RevocationRun {
 public:
  virtual ~RevocationRun() = default;
  virtual App& app() = 0;
  // Runs `step`. A failure is logged, named under `what` in the teardown's
  // error and stops nothing else.
  virtual void attempt(std::string_view what, const std::string& workspace_id, const std::function<void()>& step) = 0;
  // Tells every window; a window that cannot be told changes nothing.
  virtual void emit_all(std::string_view event, const Json& payload) = 0;
};

enum class RevocationScope {
  // The stage runs for every workspace before the next stage starts.
  EveryWorkspace,
  // Adjacent stages of this scope run workspace by workspace: all of them for
  // the first workspace, then all of them for the next.
  EachWorkspaceInTurn,
};

struct RevocationStage {
  int position = 0;
  RevocationScope scope = RevocationScope::EachWorkspaceInTurn;
  std::function<void(RevocationRun& run, const std::string& workspace_id)> stop;
  // Run once before the first workspace's turn of the group the stage is in;
  // optional.
  std::function<void(RevocationRun& run)> before_group = {};
};

// A stage that, while its owner lives, runs `step(owner, run, workspace_id)`.
template <class Owner, class Step>
RevocationStage owned_revocation_stage(int position, RevocationScope scope, std::weak_ptr<Owner> owner, Step step) {
  return {.position = position,
          .scope = scope,
          .stop = [owner = std::move(owner), step = std::move(step)](RevocationRun& run, const std::string& id) {
            if (const auto live = owner.lock()) step(*live, run, id);
          }};
}

class RevocationStages {
 public:
  // Kept in position order; a stage added at a position already taken goes
  // after the ones there.
  void add(RevocationStage stage) {
    std::lock_guard lock(mutex_);
    auto at = stages_.begin();
    while (at != stages_.end() && at->position <= stage.position) ++at;
    stages_.insert(at, std::move(stage));
  }
  std::vector<RevocationStage> list() const {
    std::lock_guard lock(mutex_);
    return stages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RevocationStage> stages_;
};

}  // namespace qv
