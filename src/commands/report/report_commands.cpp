#include "commands/report/report_commands.h"

#include "apiclient/store.h"
#include "backup/crypto.h"
#include "backup/export.h"
#include "backup/import.h"
#include "backup/records_json.h"
#include "codex/codex_manager.h"
#include "context/bug_report_service.h"
#include "context/configuration.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "platform/paths.h"
#include "profiles/profile_store.h"
#include "report/records_json.h"
#include "report/resources.h"
#include "report/submission.h"
#include "report/support.h"
#include "shell/app.h"

namespace qv {
namespace {

// A password argument, read without ever putting its value in a refusal: a
// value of another type is named by its type only.
SecretString password_argument(const json::CommandArgs& args, std::string_view key) {
  const Json& payload = args.payload();
  const Json* value = nullptr;
  if (payload.is_object()) {
    const auto found = payload.find(key);
    if (found != payload.end()) value = &*found;
  }
  if (value == nullptr) args.reject_missing(key);
  if (!value->is_string()) {
    std::string type = value->is_null()      ? "null"
                       : value->is_boolean() ? "boolean"
                       : value->is_number()  ? "number"
                       : value->is_array()   ? "sequence"
                                             : "map";
    args.reject_invalid(key, "invalid type: " + type + ", expected a string");
  }
  return SecretString(value->get_ref<const std::string&>());
}

PendingBackupImports& backup_imports(CommandContext& context) {
  AppState& state = context.state();
  if (!state.get<PendingBackupImports>()) throw internal_error("registro de importações de backup não inicializado");
  return *state.get<PendingBackupImports>();
}

void register_backup_commands(CommandTable& table) {
  table.add("write_encrypted_backup", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs& args) {
    const auto path = args.get<std::string>("path");
    const std::string_view settings_json = args.text("settingsJson");
    SecretString password = password_argument(args, "password");
    AppState& state = context.state();
    export_encrypted_backup(state.get<ProfileStore>()->credentials(), *state.get<ApiClientStore>(), path, settings_json,
                            std::move(password), state.get<BackupKeyArea>().get());
    return Json(nullptr);
  });
  table.add("read_portable_backup", CommandMode::Inline, [](CommandContext& context, const json::CommandArgs& args) {
    const auto path = args.get<std::string>("path");
    SecretString password = password_argument(args, "password");
    return json::encode(read_portable_backup(backup_imports(context), context.window_label(), path, std::move(password),
                                             context.state().get<BackupKeyArea>().get()));
  });
  table.add(
      "apply_portable_backup_secrets", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs& args) {
        const auto token = args.get<std::string>("importToken");
        const auto profile_mappings = args.get<std::vector<IdMapping>>("profileMappings");
        const auto api_mappings = args.get<std::vector<IdMapping>>("apiMappings");
        return json::encode(backup_imports(context).apply(context.state().get<ProfileStore>()->credentials(),
                                                          context.window_label(), token, profile_mappings,
                                                          api_mappings));
      });
  table.add("cancel_portable_backup_import", CommandMode::Sync,
            [](CommandContext& context, const json::CommandArgs& args) {
              const auto token = args.get<std::string>("importToken");
              backup_imports(context).cancel(context.window_label(), token);
              return Json(nullptr);
            });
  // A closed window's pending imports go with it, secrets wiped.
  table.add_window_release(WindowReleaseStage::Immediate, [](App& app, const std::string& window_label) {
    if (app.state && app.state->get<PendingBackupImports>())
      app.state->get<PendingBackupImports>()->release_window(window_label);
  });
}

CpuSampleStore& cpu_samples(CommandContext& context) {
  AppState& state = context.state();
  if (!state.get<CpuSampleStore>()) throw internal_error("amostra de CPU não inicializada");
  return *state.get<CpuSampleStore>();
}

BugReportEndpoint report_endpoint(CommandContext& context) {
  if (const auto& test_endpoint = context.state().get<const BugReportEndpoint>()) return *test_endpoint;
  const context::BugReportService service = context::bug_report_service();
  return {std::string(service.url), std::string(service.origin), std::string(service.referer), {}};
}

std::filesystem::path app_log_dir(CommandContext& context) { return platform::log_dir(context.app().data_dir); }

void register_support_commands(CommandTable& table) {
  table.add("send_bug_report", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) {
    const auto input = args.get<BugReportInput>("input");
    return submit_bug_report(report_endpoint(context), input, app_log_dir(context));
  });
  table.add("resource_diagnostics", CommandMode::Async, [](CommandContext& context, const json::CommandArgs&) {
    try {
      return resource_usage_json(measure_process_resources(cpu_samples(context)));
    } catch (const AppError&) {
      throw;
    } catch (const std::exception& failure) {
      throw internal_error(std::string("falha ao coletar recursos: ") + failure.what());
    }
  });
  table.add("support_diagnostics", CommandMode::Async, [](CommandContext& context, const json::CommandArgs&) {
    const auto generated_at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::optional<std::string> excerpt = read_log_excerpt(app_log_dir(context));
    AppState& state = context.state();
    Json codex = std::move(serialize_codex_runtime_health(*state.get<CodexManager>())["codex"]);
    const ResourceUsage resources = measure_process_resources(cpu_samples(context));
    return support_diagnostics_json(generated_at, context::kVersionText, excerpt, std::move(codex), resources);
  });
}

}  // namespace

void register_report_commands(CommandTable& table) {
  register_backup_commands(table);
  register_support_commands(table);
}

}  // namespace qv
