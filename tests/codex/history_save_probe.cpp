// Run as a user who may read the data folder but not write in it: loads the
// conversation library and reports, as one JSON line, what a save refused by
// the operating system did.
//   history_save_probe <data dir> change   a project is created twice
//   history_save_probe <data dir> load     only the load (with its repair)
#include <cstdio>
#include <string>

#include "codex/history_store.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "json/write.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  using namespace qv;
  const std::string mode = argv[2];
  Json report = Json::object();
  try {
    const auto store = load_codex_history(argv[1]);
    report["loaded"] = true;
    if (mode == "change") {
      const std::string account(64, 'a');
      for (const char* key : {"first", "second"}) {
        try {
          store->create_project(account, {"Projeto", std::nullopt, "", {}});
          report[key] = "saved";
        } catch (const AppError& error) {
          report[key] = std::string(wire_name(error.kind));
        }
      }
      // The refused changes stay in memory.
      report["inMemory"] = store->list_projects(account).size();
    }
  } catch (const AppError& error) {
    report["loaded"] = false;
    report["error"] = std::string(wire_name(error.kind));
  }
  std::puts(json::write_compact(report).c_str());
  return 0;
}
