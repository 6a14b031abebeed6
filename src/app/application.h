// Wiring of the whole back end: every area's command bodies, the release
// steps of what a window owns, and the start of the application on a host.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "shell/command_table.h"
#include "shell/app.h"
#include "shell/startup.h"

namespace qv {

CommandTable application_commands();

// Every linked area's steps that build the application's state.
std::vector<StateStep> linked_state_steps();
// Every linked area's step at start-up, in the areas' order.
std::vector<StartStep> linked_start_steps();

// The application's state from the data folder, built by every linked area,
// as the set-up hook builds it; for tools and tests that need the state
// without the rest of the application.
AppState load_application_state(const std::filesystem::path& data_dir,
                                std::shared_ptr<CredentialStore> credentials = nullptr);

// The application on `host`, with its commands, release steps and window
// events wired. The host's "main" window must exist before set-up.
std::unique_ptr<App> make_application(ShellHost& host);

// Runs the set-up hook. On failure writes "erro ao iniciar o Quorvalent: ..."
// to standard error and returns false: start-up has ended.
bool start_application(App& app, const SetupOptions& options);

// The application's normal end, once its event loop has stopped: stores
// whose files lag behind a journal of their own are brought up to date, so
// that the data folder alone holds everything while the application is not
// running. A store that cannot be written keeps its journal for the next
// start (and the log says so).
void end_application(App& app);

}  // namespace qv
