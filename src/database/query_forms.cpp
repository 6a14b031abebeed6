#include "database/query_forms.h"

#include <cstdint>
#include <type_traits>

#include "database/query_forms_json.h"
#include "json/declared_forms.h"
#include "json/json.h"
#include "json/parse.h"
#include "json/write.h"

namespace qv {

Json to_json(const DbSqlClassification& classification) { return json::encode(classification); }

Json to_json(DbQueryResult result) { return json::encode(std::move(result)); }

Json to_json(const DbCellValueChunk& chunk) { return json::encode(chunk); }

Json to_json(const DbScriptStatement& statement) { return json::encode(statement); }

Json to_json(const DbScriptPlan& plan) { return json::encode(plan); }

Json to_json(const DbTransactionSession& session) { return json::encode(session); }

Json to_json(const DbScriptProgress& progress) { return json::encode(progress); }

Json to_json(const DbScriptResult& result) { return json::encode(result); }

Json execution_outcome_json(std::string_view execution_id, DbExecutionStatus status,
                            std::optional<DbQueryResult> result) {
  return json::encode(DbExecutionOutcome{std::string(execution_id), status, std::move(result)});
}

DbResultRows::DbResultRows(std::vector<DbCellRow> rows) {
  rows_.reserve(rows.size());
  for (DbCellRow& row : rows) push_back(std::move(row));
}

void DbResultRows::resize(std::size_t count) {
  if (count < rows_.size()) rows_.resize(count);
}

DbCellRow DbResultRows::cells_of(const Row& row) {
  if (row.text.empty()) return row.nulls ? DbCellRow(row.nulls) : row.cells;
  const Json cells = json::parse(row.text);
  DbCellRow out;
  out.reserve(cells.size());
  for (const Json& cell : cells) {
    if (cell.is_null()) {
      out.emplace_back();
    } else {
      out.emplace_back(cell.get<std::string>());
    }
  }
  return out;
}

std::vector<DbCellRow> DbResultRows::all_cells() const {
  std::vector<DbCellRow> out;
  out.reserve(rows_.size());
  for (const Row& row : rows_) out.push_back(cells_of(row));
  return out;
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

struct QueryResultForm;
struct ExecutionOutcomeForm;

template <>
struct JsonForm<qv::DbQueryResult> {
  using Form = QueryResultForm;
  static constexpr std::string_view name = "DbQueryResult";
  static constexpr auto fields = std::tuple{
      Field{"columns", &DbQueryResult::columns},
      Field{"columnTypes", &DbQueryResult::column_types},
      Field{"rows", &DbQueryResult::rows, kRequired, With<CellRowsText>{}},
      Field{"cellHandles", &DbQueryResult::cell_handles, kRequired, With<CellRowsText>{}},
      Field{"truncated", &DbQueryResult::truncated},
      Field{"affectedRows", &DbQueryResult::affected_rows},
      Field{"elapsedMs", &DbQueryResult::elapsed_ms},
  };
};

template <>
struct JsonForm<qv::DbExecutionStatus> {
  using Form = Enum<qv::DbExecutionStatus, JsonForm>;
  static constexpr std::string_view name = "DbExecutionStatus";
  static constexpr std::array variants{
      std::pair{DbExecutionStatus::Succeeded, std::string_view("succeeded")},
      std::pair{DbExecutionStatus::Canceled, std::string_view("canceled")},
  };
};

template <>
struct JsonForm<qv::DbExecutionOutcome> {
  using Form = ExecutionOutcomeForm;
  static constexpr std::string_view name = "DbExecutionOutcome";
  static constexpr auto fields = std::tuple{
      Field{"executionId", &DbExecutionOutcome::execution_id},
      Field{"status", &DbExecutionOutcome::status},
      Field{"result", &DbExecutionOutcome::result},
  };
};

// The fields as the table lists them, then "editableSource", always null:
// whether a result can be edited in place is told by its own command. A
// result given up has its cells moved into their places instead of copied.
struct QueryResultForm {
  using Fields = Record<DbQueryResult, JsonForm<DbQueryResult>>;
  static std::string expected() { return Fields::expected(); }
  static DbQueryResult decode(const Node& node) { return Fields::decode(node); }
  static Json encode(const DbQueryResult& result) {
    Json out = with_room();
    detail::encode_fields(out, JsonForm<DbQueryResult>::fields, result);
    return finish(std::move(out));
  }
  static Json encode(DbQueryResult&& result) {
    Json out = with_room();
    detail::encode_fields(out, JsonForm<DbQueryResult>::fields, std::move(result));
    return finish(std::move(out));
  }

 private:
  // Every member's place is made before the first is written: an object's
  // members cannot move when its storage grows (their keys are constant), so
  // growing it afterwards would copy the rows of a long cell.
  static Json with_room() {
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(std::tuple_size_v<decltype(JsonForm<DbQueryResult>::fields)> + 1);
    return out;
  }
  static Json finish(Json out) {
    detail::append_member(out, "editableSource", Json(nullptr));
    return out;
  }
};

// A result given up moves into the answer, as the result form moves its
// cells; the optional form alone would copy it.
struct ExecutionOutcomeForm {
  using Fields = Record<DbExecutionOutcome, JsonForm<DbExecutionOutcome>>;
  static std::string expected() { return Fields::expected(); }
  static DbExecutionOutcome decode(const Node& node) { return Fields::decode(node); }
  static Json encode(const DbExecutionOutcome& outcome) { return Fields::encode(outcome); }
  static Json encode(DbExecutionOutcome&& outcome) {
    Json result = outcome.result ? json::encode(std::move(*outcome.result)) : Json(nullptr);
    outcome.result.reset();
    Json out = Fields::encode(std::move(outcome));
    out["result"] = std::move(result);
    return out;
  }
};

}  // namespace

namespace {

bool is_lent(const std::optional<std::string>& cell) {
  return cell && cell->size() >= CompactPieces::kLentStringBytes;
}

// The row's compact length before escapes; SIZE_MAX when a cell is long
// enough to be lent.
std::size_t row_text_bytes(const DbCellRow& row) {
  std::size_t bytes = 3;
  for (const std::optional<std::string>& cell : row) {
    if (is_lent(cell)) return SIZE_MAX;
    bytes += (cell ? cell->size() + 2 : 4) + 1;
  }
  return bytes;
}

void append_row(std::string& text, const DbCellRow& row) {
  text.push_back('[');
  bool first = true;
  for (const std::optional<std::string>& cell : row) {
    if (!first) text.push_back(',');
    first = false;
    if (cell) {
      append_quoted(text, *cell);
    } else {
      text += "null";
    }
  }
  text.push_back(']');
}

// The text of a row of `count` nulls, made once for every such row of a
// result (a row's handles, mostly).
const std::string& nulls_text(std::string& made, std::size_t& made_for, std::size_t count) {
  if (made.empty() || made_for != count) {
    made = "[";
    for (std::size_t i = 0; i < count; ++i) made += i ? ",null" : "null";
    made += "]";
    made_for = count;
  }
  return made;
}

// Each row is a text of its own, in one buffer reused from row to row:
// small pieces, which the heap hands out again statement after statement,
// where one text of megabytes would be fresh memory, faulted in page by page
// every time. A row written as it arrived goes in as that text. A row with
// a long cell stays a tree, its cells copied or moved in as the rows were
// given.
template <class Rows>
Json encode_cell_rows(Rows&& rows) {
  constexpr bool kGivenUp = !std::is_lvalue_reference_v<Rows>;
  std::string text;
  std::string nulls;
  std::size_t nulls_for = 0;
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    auto& whole = rows.row(r);
    if (!whole.text.empty()) {
      out.push_back(prewritten(whole.text));
      continue;
    }
    if (whole.nulls) {
      out.push_back(prewritten(nulls_text(nulls, nulls_for, whole.nulls)));
      continue;
    }
    auto& row = whole.cells;
    if (const std::size_t bytes = row_text_bytes(row); bytes != SIZE_MAX) {
      text.clear();
      text.reserve(bytes);
      append_row(text, row);
      out.push_back(prewritten(text));
      continue;
    }
    Json cells = Json::array();
    cells.get_ref<Json::array_t&>().reserve(row.size());
    for (auto& cell : row) {
      if (!cell) {
        cells.push_back(Json(nullptr));
      } else if constexpr (kGivenUp) {
        cells.push_back(Json(std::move(*cell)));
      } else {
        cells.push_back(Json(*cell));
      }
    }
    out.push_back(std::move(cells));
  }
  if constexpr (kGivenUp) rows.clear();
  return out;
}

}  // namespace

CellRowsText::Rows CellRowsText::decode(const Node& node) { return Codec<std::vector<DbCellRow>>::decode(node); }
std::string CellRowsText::expected() { return Codec<std::vector<DbCellRow>>::expected(); }
Json CellRowsText::encode(const Rows& rows) { return encode_cell_rows(rows); }
Json CellRowsText::encode(Rows&& rows) { return encode_cell_rows(std::move(rows)); }

QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbQueryResult)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbExecutionStatus)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbExecutionOutcome)

}  // namespace qv::json
