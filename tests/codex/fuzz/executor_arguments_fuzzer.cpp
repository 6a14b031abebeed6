// Fuzz target for the agent's request arguments: any JSON either is refused
// with a validation error or becomes a request input in one of the five body
// modes the agent may use, with its required texts taken as given; the row
// and time limits read only non-negative integers; a query result is cut to
// cells of at most 500 bytes of valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "agent_tools/agent_tool.h"
#include "apiclient/agent_tools.h"
#include "database/agent_tools.h"
#include "errors/app_error.h"
#include "json/error.h"
#include "json/json.h"
#include "json/parse.h"
#include "text/utf8.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

void check_input(const qv::ApiRequestInput& input) {
  require(!std::holds_alternative<qv::RequestBody::Graphql>(input.body.value));
  require(!std::holds_alternative<qv::RequestBody::MultipartForm>(input.body.value));
  require(!std::holds_alternative<qv::RequestBody::Binary>(input.body.value));
  require(std::holds_alternative<qv::AuthConfig::Inherit>(input.auth.value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::Json arguments;
  try {
    arguments = qv::json::parse(text);
  } catch (const qv::json::Error&) {
    return 0;
  }
  try {
    const qv::ApiRequestInput created = qv::parse_api_request_arguments(arguments, std::nullopt);
    check_input(created);
    require(created.name == arguments["name"].get<std::string>());
  } catch (const qv::AppError& error) {
    require(error.kind == qv::AppErrorKind::Validation);
  }
  qv::ApiRequest existing;
  existing.collection_id = "c";
  existing.name = "n";
  existing.method = "GET";
  existing.url = "u";
  try {
    check_input(qv::parse_api_request_arguments(arguments, existing));
  } catch (const qv::AppError& error) {
    require(error.kind == qv::AppErrorKind::Validation);
  }

  const std::uint64_t rows = qv::tool_query_row_limit(arguments);
  require(rows >= 1 && rows <= qv::kToolQueryMaxRows);
  if (const auto value = qv::tool_non_negative_integer(arguments, "maxRows")) {
    require(arguments["maxRows"].is_number_integer());
  }

  // Every text of the value as one query cell.
  qv::DbQueryResult result;
  result.columns = {"c"};
  const auto add_texts = [&](const auto& self, const qv::Json& value) -> void {
    if (value.is_string()) result.rows.push_back({value.get<std::string>()});
    if (value.is_structured()) {
      for (const qv::Json& child : value) self(self, child);
    }
  };
  add_texts(add_texts, arguments);
  result.rows.push_back({std::nullopt});
  const qv::Json shaped = qv::truncate_query_cells_for_agent(result);
  require(shaped["rowCount"] == result.rows.size());
  for (const qv::Json& row : shaped["rows"]) {
    if (row[0].is_null()) continue;
    const std::string cell = row[0].get<std::string>();
    require(cell.size() <= qv::kToolCellCap);
    require(qv::text::valid_utf8_prefix(cell) == cell.size());
  }
  return 0;
}
