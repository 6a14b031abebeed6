#include "app/application.h"

#include <cstdio>

#include "apiclient/store.h"
#include "commands/api_import/api_import_commands.h"
#include "commands/apiclient/apiclient_commands.h"
#include "commands/app/app_commands.h"
#include "commands/app/window_commands.h"
#include "commands/browser/browser_commands.h"
#include "commands/codex/codex_commands.h"
#include "commands/color_profiles/color_profiles_commands.h"
#include "commands/database/database_commands.h"
#include "commands/debug_adapter/debug_commands.h"
#include "commands/task_runner/task_commands.h"
#include "commands/test_runner/test_commands.h"
#include "commands/documents/documents_commands.h"
#include "commands/forwards/forward_commands.h"
#include "commands/git/git_commands.h"
#include "commands/local/local_commands.h"
#include "commands/lsp/lsp_commands.h"
#include "commands/performance/performance_commands.h"
#include "commands/profiles/profile_commands.h"
#include "commands/remote_files/remote_files_commands.h"
#include "commands/remote_replace/remote_replace_commands.h"
#include "commands/remote_search/remote_search_commands.h"
#include "commands/report/report_commands.h"
#include "commands/s3/s3_commands.h"
#include "commands/session/session_commands.h"
#include "commands/sftp/sftp_commands.h"
#include "commands/sftp_sync/sftp_sync_commands.h"
#include "commands/sftp_transfer/sftp_transfer_commands.h"
#include "commands/spreadsheet/spreadsheet_commands.h"
#include "commands/terminals/terminal_commands.h"
#include "commands/workspace_search/workspace_search_commands.h"
#include "commands/workspace_trust/workspace_trust_commands.h"
#include "errors/app_error.h"
#include "logging/log.h"
#include "shell/window_events.h"

namespace qv {

// The full command table: each area adds the commands it answers.
CommandTable application_commands() {
  CommandTable table;
  register_performance_commands(table);
  register_app_commands(table);
  register_window_commands(table);
  register_profiles_commands(table);
  register_session_commands(table);
  register_sftp_commands(table);
  register_sftp_transfer_commands(table);
  register_sftp_sync_commands(table);
  register_color_profiles_commands(table);
  register_local_commands(table);
  register_terminal_commands(table);
  register_lsp_commands(table);
  register_browser_commands(table);
  register_codex_commands(table);
  register_debug_adapter_commands(table);
  register_task_runner_commands(table);
  register_test_runner_commands(table);
  register_forward_commands(table);
  register_database_commands(table);
  register_workspace_trust_commands(table);
  register_workspace_search_commands(table);
  register_remote_files_commands(table);
  register_remote_search_commands(table);
  register_remote_replace_commands(table);
  register_git_commands(table);
  register_s3_commands(table);
  register_apiclient_commands(table);
  register_api_import_commands(table);
  register_documents_commands(table);
  register_report_commands(table);
  register_spreadsheet_commands(table);
  return table;
}

std::unique_ptr<App> make_application(ShellHost& host) {
  auto app = std::make_unique<App>(host, application_commands());
  host.set_window_event_handler(
      [&app = *app](const std::string& label, const WindowEvent& event) { handle_window_event(app, label, event); });
  return app;
}

bool start_application(App& app, const SetupOptions& options) {
  try {
    setup_app(app, options);
    return true;
  } catch (const AppError& error) {
    std::fprintf(stderr, "erro ao iniciar o Quorvalent: %s\n", debug_string(error).c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "erro ao iniciar o Quorvalent: %s\n", error.what());
  }
  return false;
}

void end_application(App& app) {
  if (!app.state || !app.state->api_store) return;
  try {
    fold_api_history_journal(*app.state->api_store, false);
  } catch (const AppError& error) {
    log::warn("apiclient", "histórico do cliente de API não consolidado no arquivo",
              {{"error", debug_string(error)}});
  }
}

}  // namespace qv
