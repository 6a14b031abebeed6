#include "commands/workspace_trust/teardown.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <string_view>

#include "errors/app_error.h"
#include "logging/log.h"
#include "process_supervisor/registry.h"
#include "shell/app.h"
#include "state/app_state.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

// What could not be stopped, by kind of resource, in order of first failure.
class Failures {
 public:
  template <class Step>
  void attempt(std::string_view what, const std::string& workspace_id, Step&& step) {
    try {
      step();
    } catch (const std::exception& failure) {
      record(what, workspace_id, failure.what());
    } catch (...) {
      record(what, workspace_id, "falha desconhecida");
    }
  }

  bool empty() const { return kinds_.empty(); }

  AppError error() const {
    std::string list;
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      if (i > 0) list += ", ";
      list += kinds_[i];
    }
    return app_error_with_suggestion(
        new_app_error(AppErrorKind::Internal,
                      fmt::format("A decisão de confiança foi aplicada, mas não foi possível encerrar tudo o que "
                                  "rodava no workspace: {}.",
                                  list)),
        "Encerre manualmente o que ainda estiver em execução. Se o problema persistir, consulte o log local.");
  }

 private:
  void record(std::string_view what, const std::string& workspace_id, std::string_view error) {
    log::error(log::kWorkspaceTrust, "falha ao encerrar recurso de workspace revogado",
               {{"resource", what}, {"workspaceId", workspace_id}, {"error", error}});
    if (std::find(kinds_.begin(), kinds_.end(), what) == kinds_.end()) kinds_.emplace_back(what);
  }

  std::vector<std::string> kinds_;
};

class Run final : public RevocationRun {
 public:
  explicit Run(App& app) : app_(app) {}

  App& app() override { return app_; }
  void attempt(std::string_view what, const std::string& workspace_id, const std::function<void()>& step) override {
    failures_.attempt(what, workspace_id, step);
  }
  void emit_all(std::string_view event, const Json& payload) override {
    try {
      app_.emit_all(event, payload);
    } catch (...) {
      // A window that cannot be told changes nothing of what was stopped.
    }
  }

  const Failures& failures() const { return failures_; }

 private:
  App& app_;
  Failures failures_;
};

}  // namespace

RevocationStage dev_process_revocation_stage(std::weak_ptr<DevProcessRevocation> owner) {
  return owned_revocation_stage(
      700, RevocationScope::EachWorkspaceInTurn, std::move(owner),
      [](DevProcessRevocation& live, RevocationRun& run, const std::string& id) {
        run.attempt("processos supervisionados", id, [&] { live.stop_workspace_dev_processes(id); });
      });
}

void stop_revoked_processes(RevocationRun& run, std::string_view what, const std::string& workspace_id,
                            const std::weak_ptr<DevProcessRevocation>& owner,
                            const std::vector<std::string>& process_ids) {
  const auto processes = owner.lock();
  if (!processes) return;
  for (const std::string& process_id : process_ids) {
    run.attempt(what, workspace_id, [&] { processes->stop_dev_process(process_id); });
  }
}

void revoke_workspace_trust_teardown(App& app, AppState& state, const std::vector<std::string>& workspace_ids) {
  if (workspace_ids.empty() || !state.get<WorkspaceTrustStore>()) return;
  const std::vector<RevocationStage> stages = state.get<WorkspaceTrustStore>()->revocation_stages().list();
  Run run(app);
  for (auto stage = stages.begin(); stage != stages.end();) {
    if (stage->scope == RevocationScope::EveryWorkspace) {
      for (const std::string& id : workspace_ids) stage->stop(run, id);
      ++stage;
      continue;
    }
    auto group_end = stage;
    while (group_end != stages.end() && group_end->scope == RevocationScope::EachWorkspaceInTurn) ++group_end;
    for (auto member = stage; member != group_end; ++member) {
      if (member->before_group) member->before_group(run);
    }
    for (const std::string& id : workspace_ids) {
      for (auto member = stage; member != group_end; ++member) member->stop(run, id);
    }
    stage = group_end;
  }
  if (!run.failures().empty()) throw run.failures().error();
}

}  // namespace qv
