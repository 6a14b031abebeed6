// Runs one of the agent's local tools in a process of its own and prints
// {"ok": result} or {"error": AppError} as one JSON line, for the permission
// tests that run it as an unprivileged user.
//   codex_tools_probe <root> <tool> <arguments as JSON>
#include <cstdio>
#include <string>
#include <vector>

#include "workbench_tools.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "json/parse.h"
#include "local/local_paths.h"
#include "local/local_registry.h"
#include "logging/log.h"

int main(int argc, char** argv) {
  using namespace qv;
  log::configure(log::Config{.level = log::Level::Error, .console = log::Console::None});
  std::vector<std::string> a(argv + 1, argv + argc);
  a.resize(3);
  const std::shared_ptr<LocalRegistry> local = create_local_registry();
  const AppState handles = state_with(local);
  CancellationToken cancel;
  Json out;
  try {
    authorize_local_root(*local->roots, a[0]);
    Json arguments = json::parse(a[2]);
    arguments["_ownerLabel"] = "main";
    arguments["root"] = a[0];
    out["ok"] = run_codex_tool(handles, a[1], arguments, cancel);
  } catch (const AppError& error) {
    out["error"] = to_json(error);
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
