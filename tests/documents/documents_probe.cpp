// Runs one local DOCX export in a process of its own and prints {"ok": result}
// or {"error": AppError} as one JSON line. The permission tests run it as an
// unprivileged user.
//   qv_documents_probe <target path> <file holding the base64 text> [expected hash]
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "commands/documents/document_export.h"
#include "errors/app_error.h"
#include "json/decode.h"
#include "json/json.h"
#include "logging/log.h"

int main(int argc, char** argv) {
  using namespace qv;
  if (argc < 3) {
    std::fprintf(stderr, "usage: qv_documents_probe TARGET BASE64_FILE [EXPECTED_HASH]\n");
    return 2;
  }
  log::configure(log::Config{.level = log::Level::Error, .console = log::Console::None});
  const std::optional<std::string> expected = argc > 3 ? std::optional<std::string>(argv[3]) : std::nullopt;
  std::ifstream in(argv[2], std::ios::binary);
  const std::string base64((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json out;
  try {
    out["ok"] = json::encode(documents::export_docx_local(argv[1], base64, expected));
  } catch (const AppError& error) {
    out["error"] = to_json(error);
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
