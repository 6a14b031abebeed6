// Fuzz target for the conversation library's file and the readers of the
// program's account, model and usage answers: any bytes must either be
// refused or give a record whose written form reads back the same, and a
// repaired library must need no second repair.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codex/account.h"
#include "codex/history_store.h"
#include "json/error.h"
#include "json/json.h"
#include "json/parse.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    qv::HistoryFile file = qv::parse_codex_history(text);
    qv::repair_codex_history(file);
    require(!qv::repair_codex_history(file));
    const qv::HistoryFile again = qv::parse_codex_history(qv::codex_history_text(file));
    require(again.accounts == file.accounts && again.projects == file.projects);
  } catch (const qv::json::Error&) {
  }

  qv::Json answer;
  try {
    answer = qv::json::parse(text);
  } catch (const qv::json::Error&) {
    return 0;
  }
  (void)qv::read_codex_account(&answer);
  if (answer.is_object() && answer.contains("data") && answer["data"].is_array()) {
    for (const qv::Json& entry : answer["data"]) (void)qv::read_codex_model(entry);
  }
  const qv::Json usage = qv::codex_usage_json(qv::build_codex_usage(&answer, &answer));
  require(usage.size() == 4 && usage["rateLimits"].is_array());
  return 0;
}
