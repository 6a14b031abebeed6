// Wiring of the whole back end: every area's command bodies, the release
// steps of what a window owns, and the start of the application on a host.
#pragma once

#include <memory>

#include "shell/command_table.h"
#include "shell/app.h"
#include "shell/startup.h"

namespace qv {

CommandTable application_commands();

// The application on `host`, with its commands, release steps and window
// events wired. The host's "main" window must exist before set-up.
std::unique_ptr<App> make_application(ShellHost& host);

// Runs the set-up hook. On failure writes "erro ao iniciar o Quorvalent: ..."
// to standard error and returns false: start-up has ended.
bool start_application(App& app, const SetupOptions& options);

}  // namespace qv
