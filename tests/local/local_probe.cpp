// Runs one local file operation in a process of its own and prints
// {"ok": result} or {"error": AppError} as one JSON line. The permission tests
// run it as an unprivileged user.
//   qv_local_probe <root> list|read|delete|sizes <path>
//   qv_local_probe <root> write <path> <content> <expected hash>
//   qv_local_probe <root> create|mkdir|rename <path or folder> <name>
//   qv_local_probe <root> import <source> <destination> <replace: 0|1>
#include <cstdio>
#include <string>
#include <vector>

#include "errors/app_error.h"
#include "json/decode.h"
#include "json/json.h"
#include "local/local_entries.h"
#include "local/local_files.h"
#include "local/local_import.h"
#include "local/local_listing.h"
#include "local/local_paths.h"
#include "logging/log.h"
#include "runtime/keyed_locks.h"
#include "spreadsheet/write/blank_workbook.h"

int main(int argc, char** argv) {
  using namespace qv;
  log::configure(log::Config{.level = log::Level::Error, .console = log::Console::None});
  std::vector<std::string> a(argv + 1, argv + argc);
  a.resize(6);
  AuthorizedLocalRoots roots;
  KeyedLocks saves;
  Json out;
  try {
    authorize_local_root(roots, a[0]);
    const std::string& op = a[1];
    Json result;
    if (op == "list") result = json::encode(list_local_dir(roots, a[0], a[2]));
    else if (op == "read") result = json::encode(load_local_text_file(roots, a[0], a[2]));
    else if (op == "delete") delete_local_path(roots, a[0], a[2]);
    else if (op == "sizes") result = json::encode(measure_local_paths(roots, {a[2]}));
    else if (op == "write") result = json::encode(save_local_file_checked(roots, saves, a[0], a[2], a[3], false, a[4]));
    else if (op == "create") result = create_local_file(roots, a[0], a[2], a[3], blank_workbook_for);
    else if (op == "mkdir") result = create_local_dir(roots, a[0], a[2], a[3]);
    else if (op == "rename") result = rename_local_path(roots, a[0], a[2], a[3]);
    else if (op == "import") result = import_external_path(roots, a[0], a[2], a[3], std::nullopt, a[4] == "1");
    else {
      std::fprintf(stderr, "unknown operation %s\n", op.c_str());
      return 2;
    }
    out["ok"] = std::move(result);
  } catch (const AppError& error) {
    out["error"] = to_json(error);
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
