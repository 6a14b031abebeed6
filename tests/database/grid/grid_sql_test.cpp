// The grid's requests as the UI sends them, and the SQL built from them:
// quoting, placeholders, casts, the refusals in their order, and a fuzz of
// the filter model showing every value travels as a parameter.
#include "database/grid/grid_sql.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "database/grid/edit_sql.h"
#include "errors/app_error.h"
#include "json/decode.h"
#include "json/json.h"
#include "json/parse.h"
#include "json/write.h"

namespace qv {
namespace {

using Kind = DbTableFilterValueKind;
using Op = DbTableFilterOperator;

constexpr DbEngine kAllEngines[] = {DbEngine::Postgres, DbEngine::Mysql, DbEngine::Sqlite};

std::string refusal(const std::function<void()>& body) {
  try {
    body();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    return error.message;
  }
  return "(no refusal)";
}

std::string decode_failure(const std::function<void()>& body) {
  try {
    body();
  } catch (const json::Error& error) {
    return error.reason();
  }
  return "(decoded)";
}

DbTableFilterValue v(Kind kind, std::string text) { return DbTableFilterValue{kind, std::move(text)}; }
DbTableFilter cond(std::string column, Op op, std::optional<DbTableFilterValue> value = std::nullopt,
                   std::vector<DbTableFilterValue> values = {}) {
  return DbTableFilter{std::move(column), op, std::move(value), std::move(values)};
}

TEST(GridRequests, DecodeObjectAndArrayFormsWithExactNames) {
  const auto request = json::decode_text<DbTablePageRequest>(R"({
    "database": "app", "table": "t", "pageSize": 50, "offset": 100, "unknown": 1,
    "sorts": [{"column": "a", "direction": "desc", "nulls": "last"}, ["b", "asc", null]],
    "filters": [["c", "in", null, [{"kind": "number", "value": "1"}, ["number", "2"]]]],
    "filterExpression": {"expressions": [{"filter": {"column": "d", "operator": "isNull"}, "kind": "condition"},
                                         {"kind": "condition", "filter": ["e", "notLike", ["string", "a%"]]}],
                         "kind": "or"}})");
  EXPECT_EQ(request.database, "app");
  EXPECT_FALSE(request.schema);
  EXPECT_FALSE(request.columns);
  EXPECT_EQ(request.page_size, 50u);
  EXPECT_EQ(request.offset, 100);
  ASSERT_EQ(request.sorts.size(), 2u);
  EXPECT_EQ(request.sorts[0], (DbTableSort{"a", DbTableSortDirection::Desc, DbTableNullsOrder::Last}));
  EXPECT_EQ(request.sorts[1], (DbTableSort{"b", DbTableSortDirection::Asc, std::nullopt}));
  EXPECT_EQ(request.filters.at(0), cond("c", Op::In, std::nullopt, {v(Kind::Number, "1"), v(Kind::Number, "2")}));
  ASSERT_TRUE(request.filter_expression);
  const auto& members = std::get<DbFilterOr>(request.filter_expression->value).expressions;
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(std::get<DbFilterCondition>(members[1].value).filter, cond("e", Op::NotLike, v(Kind::String, "a%")));

  const auto positional = json::decode_text<DbTablePageRequest>(R"(["db", "s", "t", ["a"], 1, 0, [], [], null])");
  EXPECT_EQ(positional.schema, "s");
  EXPECT_EQ(positional.columns, std::vector<std::string>{"a"});

  const struct {
    const char* text;
    const char* reason;
  } refused[] = {
      {R"({"table": "t", "pageSize": 1, "offset": 0})", "missing field `database`"},
      {R"({"database": "d", "database": "e", "table": "t", "pageSize": 1, "offset": 0})", "duplicate field `database`"},
      {R"({"database": null, "table": "t", "pageSize": 1, "offset": 0})", "invalid type: null, expected a string"},
      {R"({"database": "d", "table": "t", "pageSize": 1.0, "offset": 0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"database": "d", "table": "t", "pageSize": -1, "offset": 0})", "invalid value: integer `-1`, expected u64"},
      {R"({"database": "d", "table": "t", "pageSize": 1, "offset": 0, "sorts": null})", "invalid type: null, expected a sequence"},
      {R"({"database": "d", "table": "t", "pageSize": 1, "offset": 0, "sorts": [{"column": "a", "direction": "ASC"}]})",
       "unknown variant `ASC`, expected `asc` or `desc`"},
      {R"({"database": "d", "table": "t", "pageSize": 1, "offset": 0, "filters": [{"column": "a", "operator": "eq", "value": {"kind": "number", "value": 1}}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"database": "d", "table": "t", "pageSize": 1, "offset": 0, "filterExpression": {"filter": {"column": "a", "operator": "isNull"}}})",
       "missing field `kind`"},
      {R"({"database": "d", "table": "t", "pageSize": 1, "offset": 0, "filterExpression": {"kind": "and"}})",
       "missing field `expressions`"},
      {R"({"database": "d", "table": "t", "pageSize": 1, "offset": 0, "filterExpression": ["condition", ["a", "isNull"]]})",
       "invalid type: sequence, expected internally tagged enum DbTableFilterExpression"},
      {R"(["d", null, "t", null, 1, 0, [], [], null, 1])", "invalid length 10"},
      {R"([])", "invalid length 0, expected struct DbTablePageRequest with 9 elements"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    const std::string reason = decode_failure([&] { json::decode_text<DbTablePageRequest>(c.text); });
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

TEST(GridRequests, DecodeEditsWithTheirModesAndKeys) {
  const auto update = json::decode_text<DbCellUpdate>(
      R"({"table": "t", "column": "c", "valueMode": "null", "primaryKey": {"id": "7", "k": null}})");
  EXPECT_EQ(update.value_mode, DbCellValueMode::Null);
  EXPECT_EQ(update.primary_key, (DbRowKey{{"id", "7"}, {"k", std::nullopt}}));
  const auto positional = json::decode_text<DbCellUpdate>(R"([null, "t", "c", "x", "value", "old", {"id": "1"}])");
  EXPECT_EQ(positional.original_value, "old");

  const auto insert = json::decode_text<DbRowInsert>(
      R"({"table": "t", "values": {"b": {"valueMode": "default"}, "a": ["x", "value"]}})");
  ASSERT_EQ(insert.values.size(), 2u);
  EXPECT_EQ(insert.values.begin()->first, "a");
  EXPECT_EQ(insert.values.begin()->second.value, "x");

  const auto remove = json::decode_text<DbRowDelete>(R"(["s", "t", [{"id": "1"}, {"id": null}]])");
  EXPECT_EQ(remove.row_keys.size(), 2u);

  const struct {
    std::function<void()> decode;
    const char* reason;
  } refused[] = {
      {[] { json::decode_text<DbCellUpdate>(R"({"table": "t", "column": "c", "valueMode": "value"})"); },
       "missing field `primaryKey`"},
      {[] { json::decode_text<DbCellUpdate>(R"({"table": "t", "column": "c", "valueMode": "Value", "primaryKey": {}})"); },
       "unknown variant `Value`, expected one of `value`, `null`, `default`"},
      {[] { json::decode_text<DbCellUpdate>(R"({"table": "t", "column": "c", "valueMode": "null", "primaryKey": {"id": 7}})"); },
       "invalid type: integer `7`, expected a string"},
      {[] { json::decode_text<DbCellUpdate>(R"({"table": "t", "table": "u", "column": "c", "valueMode": "null", "primaryKey": {}})"); },
       "duplicate field `table`"},
      {[] { json::decode_text<DbRowInsert>(R"(["s", "t"])"); }, "invalid length 2, expected struct DbRowInsert with 3 elements"},
      {[] { json::decode_text<DbRowInsert>(R"({"table": "t", "values": {"a": {"value": true, "valueMode": "value"}}})"); },
       "invalid type: boolean `true`, expected a string"},
      {[] { json::decode_text<DbRowDelete>(R"({"table": "t", "rowKeys": [{"id": false}]})"); },
       "invalid type: boolean `false`, expected a string"},
      {[] { json::decode_text<DbRowDelete>(R"({"table": "t", "rowKeys": null})"); }, "invalid type: null, expected a sequence"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.reason);
    const std::string reason = decode_failure(c.decode);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

TEST(GridRequests, AnswersWriteEveryKeyInOrder) {
  DbTablePage page;
  page.columns = {"a"};
  page.column_types = {"int4"};
  // Cells that need escapes: a quote, a line end, a control character, and
  // bytes that are not UTF-8, written as U+FFFD as in every answer.
  page.rows = {{std::string("1")}, {std::nullopt}, {std::string("q\"\n\x01\xFF")}};
  page.cell_handles = {{std::nullopt}, {std::nullopt}, {std::string("h1")}};
  page.page_size = 2;
  page.sql = "SELECT";
  page.sorts = {DbTableSort{"a", DbTableSortDirection::Asc, std::nullopt}};
  const Json answer = json::encode(page);
  const std::string text = json::write_compact(answer);
  EXPECT_EQ(text,
            R"({"columns":["a"],"columnTypes":["int4"],"rows":[["1"],[null],["q\"\n\u0001)" "\xEF\xBF\xBD" R"("]],)"
            R"("cellHandles":[[null],[null],["h1"]],)"
            R"("offset":0,"pageSize":2,"hasNext":false,"total":null,"elapsedMs":0,"sql":"SELECT",)"
            R"("sorts":[{"column":"a","direction":"asc","nulls":null}],"unstableOrder":false,)"
            R"("details":{"columns":[],"constraints":[],"indexes":[]}})");
  // Read back, the answer is the tree of that text, and decodes to the page.
  EXPECT_EQ(json::expand_prewritten(answer), json::parse(text));
  EXPECT_EQ(json::decode_text<DbTablePage>(text).cell_handles, page.cell_handles);
  EXPECT_EQ(json::encode(DbMutationResult{"UPDATE", 1, 3}).dump(), R"({"sql":"UPDATE","affectedRows":1,"elapsedMs":3})");
  EXPECT_EQ(json::encode(DbEditableSource{std::nullopt, "t", {}, {"id", std::nullopt}}).dump(),
            R"({"schema":null,"table":"t","details":{"columns":[],"constraints":[],"indexes":[]},)"
            R"("columnMappings":["id",null]})");
  EXPECT_EQ(json::encode(std::optional<DbEditableSource>()).dump(), "null");
}

TEST(GridFilterSql, ConditionsRenderWithCastsAndNumberedPlaceholders) {
  const struct {
    DbEngine engine;
    DbTableFilter filter;
    std::size_t earlier;  // values bound before this condition
    const char* sql;
    std::vector<DbParam> binds;
  } cases[] = {
      // PostgreSQL names pg_catalog's operators and text type: the bare ones
      // go through the search_path.
      {DbEngine::Postgres, cond("c", Op::Gte, v(Kind::Number, "10.5")), 0,
       R"(CAST("c" AS NUMERIC) OPERATOR(pg_catalog.>=) CAST($1 AS NUMERIC))", {"10.5"}},
      {DbEngine::Mysql, cond("c", Op::NotLike, v(Kind::String, "a%")), 0, "CAST(`c` AS CHAR) NOT LIKE ?", {"a%"}},
      {DbEngine::Sqlite, cond("c", Op::In, std::nullopt, {v(Kind::Boolean, "1"), v(Kind::Boolean, "0")}), 0,
       R"(CAST("c" AS INTEGER) IN (CAST(? AS INTEGER), CAST(? AS INTEGER)))", {"1", "0"}},
      {DbEngine::Postgres, cond("c", Op::NotBetween, std::nullopt, {v(Kind::String, "a"), v(Kind::String, "m")}), 2,
       R"((CAST("c" AS pg_catalog.text) OPERATOR(pg_catalog.<) $3 OR CAST("c" AS pg_catalog.text) )"
       R"(OPERATOR(pg_catalog.>) $4))",
       {"x", "x", "a", "m"}},
      {DbEngine::Postgres, cond("c", Op::Between, std::nullopt, {v(Kind::Number, "1"), v(Kind::Number, "2")}), 0,
       R"((CAST("c" AS NUMERIC) OPERATOR(pg_catalog.>=) CAST($1 AS NUMERIC) AND CAST("c" AS NUMERIC) )"
       R"(OPERATOR(pg_catalog.<=) CAST($2 AS NUMERIC)))",
       {"1", "2"}},
      {DbEngine::Postgres, cond("c", Op::In, std::nullopt, {v(Kind::String, "a"), v(Kind::String, "b")}), 0,
       R"(CAST("c" AS pg_catalog.text) OPERATOR(pg_catalog.=) ANY (ARRAY[$1, $2]))", {"a", "b"}},
      {DbEngine::Postgres, cond("c", Op::NotIn, std::nullopt, {v(Kind::Boolean, "1")}), 0,
       R"(CAST("c" AS BOOLEAN) OPERATOR(pg_catalog.<>) ALL (ARRAY[CAST($1 AS BOOLEAN)]))", {"1"}},
      {DbEngine::Postgres, cond("c", Op::NotLike, v(Kind::String, "a%")), 0,
       R"(CAST("c" AS pg_catalog.text) OPERATOR(pg_catalog.!~~) $1)", {"a%"}},
      {DbEngine::Mysql, cond("c", Op::Eq, v(Kind::Boolean, "0")), 0, "CAST(`c` AS UNSIGNED) = CAST(? AS UNSIGNED)", {"0"}},
      {DbEngine::Mysql, cond("c", Op::Lt, v(Kind::Number, "-1e-400")), 0,
       "CAST(`c` AS DECIMAL(65, 30)) < CAST(? AS DECIMAL(65, 30))", {"-1e-400"}},
      {DbEngine::Sqlite, cond("c", Op::Ne, v(Kind::Number, "+007.")), 0, R"(CAST("c" AS REAL) <> CAST(? AS REAL))",
       {"+007."}},
      {DbEngine::Postgres, cond("c", Op::IsNotNull), 1, R"("c" IS NOT NULL)", {"x"}},
      {DbEngine::Mysql, cond("c", Op::IsNull), 0, "`c` IS NULL", {}},
      // Quotes of the other engines pass through inside the one identifier.
      {DbEngine::Postgres, cond("a\"b`c]", Op::IsNull), 0, R"("a""b`c]" IS NULL)", {}},
      {DbEngine::Mysql, cond("a\"b`c]", Op::IsNull), 0, "`a\"b``c]` IS NULL", {}},
      {DbEngine::Postgres, cond("c", Op::Eq, v(Kind::String, "'; DROP TABLE t; --$1?")), 0,
       R"(CAST("c" AS pg_catalog.text) OPERATOR(pg_catalog.=) $1)", {"'; DROP TABLE t; --$1?"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    DbBindList binds(c.earlier, DbParam("x"));
    EXPECT_EQ(build_filter_sql(c.engine, c.filter, binds), c.sql);
    EXPECT_EQ(binds, c.binds);
  }
}

TEST(GridFilterSql, RefusalsComeInTheirOrder) {
  const std::string long_text(16385, 'a');
  std::string multibyte_limit;
  for (int i = 0; i < 16384; ++i) multibyte_limit += "ã";
  std::vector<DbTableFilterValue> hundred_mixed(100, v(Kind::String, "a"));
  hundred_mixed.back() = v(Kind::Number, "1");
  const struct {
    DbTableFilter filter;
    const char* message;
  } cases[] = {
      {cond("", Op::IsNull, v(Kind::String, "x")), "Identificador de banco inválido."},
      {cond(std::string("a\0b", 3), Op::IsNull), "Identificador de banco inválido."},
      {cond("c", Op::IsNull, v(Kind::String, "x")), "IS NULL/IS NOT NULL não aceita valores."},
      {cond("c", Op::IsNotNull, std::nullopt, {v(Kind::String, "x")}), "IS NULL/IS NOT NULL não aceita valores."},
      {cond("c", Op::In), "A lista do filtro precisa conter entre 1 e 100 valores."},
      {cond("c", Op::In, std::nullopt, std::vector<DbTableFilterValue>(101, v(Kind::String, "a"))),
       "A lista do filtro precisa conter entre 1 e 100 valores."},
      {cond("c", Op::NotIn, std::nullopt, hundred_mixed), "Os valores da lista precisam ter o mesmo tipo."},
      {cond("c", Op::In, v(Kind::String, "a"), {v(Kind::String, "a")}), "IN não aceita um valor escalar."},
      {cond("c", Op::Between, std::nullopt, {v(Kind::String, "a"), v(Kind::String, "b"), v(Kind::String, "c")}),
       "A lista do filtro precisa conter entre 2 e 2 valores."},
      {cond("c", Op::Between, v(Kind::String, "a"), {v(Kind::String, "a"), v(Kind::String, "b")}),
       "BETWEEN não aceita um valor escalar."},
      {cond("c", Op::Eq, v(Kind::String, "a"), {v(Kind::String, "a")}), "A comparação simples aceita somente um valor."},
      {cond("c", Op::Gt), "Informe o valor da condição do filtro rápido."},
      {cond("c", Op::Like, v(Kind::Number, "1")), "LIKE exige um valor textual."},
      {cond("c", Op::Eq, v(Kind::Number, long_text)), "O valor do filtro rápido é muito longo."},
      {cond("c", Op::Eq, v(Kind::String, multibyte_limit + "ã")), "O valor do filtro rápido é muito longo."},
      {cond("c", Op::Eq, v(Kind::String, multibyte_limit)), "(no refusal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    DbBindList binds;
    EXPECT_EQ(refusal([&] { build_filter_sql(DbEngine::Postgres, c.filter, binds); }), c.message);
  }
  const struct {
    Kind kind;
    const char* text;
    const char* message;
  } values[] = {
      {Kind::Number, " 1", "O filtro contém um número inválido."},
      {Kind::Number, "", "O filtro contém um número inválido."},
      {Kind::Number, "-", "O filtro contém um número inválido."},
      {Kind::Number, ".", "O filtro contém um número inválido."},
      {Kind::Number, "1e", "O filtro contém um número inválido."},
      {Kind::Number, "0x10", "O filtro contém um número inválido."},
      {Kind::Number, "1e400", "O filtro contém um número fora do intervalo aceito."},
      {Kind::Number, "-99999e99999999999999", "O filtro contém um número fora do intervalo aceito."},
      {Kind::Number, "nan", "O filtro contém um número fora do intervalo aceito."},
      {Kind::Number, "-Infinity", "O filtro contém um número fora do intervalo aceito."},
      {Kind::Number, "1e-400", "(no refusal)"},
      {Kind::Number, "0.000e99999", "(no refusal)"},
      {Kind::Number, ".5E+3", "(no refusal)"},
      {Kind::Boolean, "true", "O filtro booleano precisa ser true ou false."},
      {Kind::Boolean, "TRUE", "O filtro booleano precisa ser true ou false."},
      {Kind::Boolean, "01", "O filtro booleano precisa ser true ou false."},
      {Kind::Boolean, "1", "(no refusal)"},
  };
  for (const auto& c : values) {
    SCOPED_TRACE(c.text);
    DbBindList binds;
    EXPECT_EQ(refusal([&] { cast_filter_value(DbEngine::Mysql, v(c.kind, c.text), binds); }), c.message);
  }
}

DbTableFilterExpression leaf(const std::string& column) {
  return DbTableFilterExpression{DbFilterCondition{cond(column, Op::Eq, v(Kind::String, column))}};
}
DbTableFilterExpression all_of(std::vector<DbTableFilterExpression> members) {
  return DbTableFilterExpression{DbFilterAnd{std::move(members)}};
}
DbTableFilterExpression any_of(std::vector<DbTableFilterExpression> members) {
  return DbTableFilterExpression{DbFilterOr{std::move(members)}};
}
// A chain of groups whose deepest condition lies at `depth`.
DbTableFilterExpression nested(std::size_t depth) {
  DbTableFilterExpression node = leaf("x");
  for (std::size_t i = 0; i < depth; ++i) node = all_of({std::move(node), leaf("y")});
  return node;
}

TEST(GridFilterSql, TreesCheckTheirShapeAndRenderDepthFirst) {
  const DbTableFilterExpression tree = all_of({leaf("a"), any_of({leaf("b"), leaf("c")})});
  std::vector<const DbTableFilter*> collected;
  collect_filter_conditions(tree, 0, collected);
  ASSERT_EQ(collected.size(), 3u);
  EXPECT_EQ(collected[2]->column, "c");
  DbBindList binds{DbParam("earlier")};
  EXPECT_EQ(build_filter_expression_sql(DbEngine::Postgres, tree, binds),
            R"((CAST("a" AS pg_catalog.text) OPERATOR(pg_catalog.=) $2 AND (CAST("b" AS pg_catalog.text) )"
            R"(OPERATOR(pg_catalog.=) $3 OR CAST("c" AS pg_catalog.text) OPERATOR(pg_catalog.=) $4)))");
  EXPECT_EQ(binds, (DbBindList{"earlier", "a", "b", "c"}));

  const struct {
    DbTableFilterExpression tree;
    const char* message;
  } cases[] = {
      {nested(8), "(no refusal)"},
      {nested(9), "O filtro rápido possui grupos aninhados demais."},
      {all_of({leaf("a")}), "Um grupo AND/OR precisa conter ao menos duas condições."},
      {any_of({}), "Um grupo AND/OR precisa conter ao menos duas condições."},
      {leaf("a"), "(no refusal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<const DbTableFilter*> out;
    EXPECT_EQ(refusal([&] { collect_filter_conditions(c.tree, 0, out); }), c.message);
  }
}

TEST(GridFilterSql, PageStatementJoinsItsParts) {
  DbTablePageRequest request;
  request.schema = "  my schema ";
  request.table = " t\"1 ";
  request.page_size = 50;
  request.offset = 100;
  request.filters = {cond("a", Op::Eq, v(Kind::Number, "1")), cond("b", Op::IsNull)};
  request.filter_expression = any_of({leaf("c"), leaf("d")});
  const std::vector<DbTableSort> sorts{{"name", DbTableSortDirection::Desc, DbTableNullsOrder::Last},
                                       {"a", DbTableSortDirection::Asc, DbTableNullsOrder::First}};
  DbBindList binds;
  EXPECT_EQ(build_table_page_sql(DbEngine::Postgres, request, {"a", "a", "b"}, sorts, binds),
            R"(SELECT "a", "a", "b" FROM "my schema"." t""1 " WHERE CAST("a" AS NUMERIC) OPERATOR(pg_catalog.=) )"
            R"(CAST($1 AS NUMERIC) AND "b" IS NULL AND (CAST("c" AS pg_catalog.text) OPERATOR(pg_catalog.=) $2 OR )"
            R"(CAST("d" AS pg_catalog.text) OPERATOR(pg_catalog.=) $3) ORDER BY "name" DESC NULLS LAST, )"
            R"("a" ASC NULLS FIRST LIMIT 51 OFFSET 100;)");
  EXPECT_EQ(binds, (DbBindList{"1", "c", "d"}));
  request.schema = "   ";
  request.filters.clear();
  request.filter_expression.reset();
  binds.clear();
  EXPECT_EQ(build_table_page_sql(DbEngine::Mysql, request, {"a"}, {{"a", DbTableSortDirection::Asc, std::nullopt}}, binds),
            "SELECT `a` FROM ` t\"1 ` ORDER BY `a` ASC LIMIT 51 OFFSET 100;");
  EXPECT_TRUE(binds.empty());
}

// The SQL with every quoted identifier taken out.
std::string outside_identifiers(DbEngine engine, const std::string& sql) {
  const char quote = engine == DbEngine::Mysql ? '`' : '"';
  std::string out;
  bool inside = false;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != quote) {
      if (!inside) out.push_back(sql[i]);
    } else if (inside && i + 1 < sql.size() && sql[i + 1] == quote) {
      ++i;
    } else {
      inside = !inside;
    }
  }
  return out;
}

// Random filter models, hostile names and values included: each renders as
// one statement, every value of the model is a parameter in order, and no
// value's text reaches the SQL.
TEST(GridFilterSql, FuzzedFilterModelsBindEveryValue) {
  std::mt19937 random(20260101);
  const std::vector<std::string> pieces{"'", "\"", "`", "]", ";", "--", "/*", "$1", "?", "ã", std::string("\0", 1),
                                        "x", "1", " ", "\\", "%", "DROP TABLE t"};
  const auto text = [&](std::size_t max_pieces) {
    std::string out;
    const std::size_t count = random() % (max_pieces + 1);
    for (std::size_t i = 0; i < count; ++i) out += pieces[random() % pieces.size()];
    return out;
  };
  const Op ops[] = {Op::Eq, Op::Ne, Op::Gt, Op::Gte, Op::Lt, Op::Lte, Op::Like, Op::NotLike,
                    Op::IsNull, Op::IsNotNull, Op::In, Op::NotIn, Op::Between, Op::NotBetween};
  std::function<DbTableFilterExpression(std::size_t)> tree;
  std::vector<std::string> expected_values;
  const auto random_filter = [&] {
    DbTableFilter filter;
    filter.column = text(3);
    filter.op = ops[random() % std::size(ops)];
    const Kind kind = random() % 4 == 0 ? Kind::Number : Kind::String;
    const auto value = [&] { return v(kind, kind == Kind::Number ? std::to_string(random() % 1000) : "v" + text(4)); };
    if (random() % 2) filter.value = value();
    const std::size_t count = random() % 4;
    for (std::size_t i = 0; i < count; ++i) filter.values.push_back(value());
    return filter;
  };
  tree = [&](std::size_t depth) -> DbTableFilterExpression {
    if (depth > 3 || random() % 3 == 0) return DbTableFilterExpression{DbFilterCondition{random_filter()}};
    std::vector<DbTableFilterExpression> members;
    const std::size_t count = 1 + random() % 3;
    for (std::size_t i = 0; i < count; ++i) members.push_back(tree(depth + 1));
    if (random() % 2) return DbTableFilterExpression{DbFilterAnd{std::move(members)}};
    return DbTableFilterExpression{DbFilterOr{std::move(members)}};
  };
  std::size_t rendered = 0;
  for (int round = 0; round < 3000; ++round) {
    for (const DbEngine engine : kAllEngines) {
      DbTablePageRequest request;
      request.table = "t" + text(2);
      request.schema = text(2);
      request.page_size = 1 + random() % 1000;
      for (std::size_t i = random() % 3; i > 0; --i) request.filters.push_back(random_filter());
      if (random() % 2) request.filter_expression = tree(0);
      DbBindList binds;
      std::string sql;
      try {
        std::vector<const DbTableFilter*> conditions;
        if (request.filter_expression) collect_filter_conditions(*request.filter_expression, 0, conditions);
        sql = build_table_page_sql(engine, request, {"c" + text(2)}, {{"c", DbTableSortDirection::Asc, std::nullopt}},
                                   binds);
      } catch (const AppError& error) {
        EXPECT_EQ(error.kind, AppErrorKind::Validation);
        continue;
      }
      ++rendered;
      // Outside the quoted names: no literal, one semicolon (at the end: one
      // statement), and one placeholder per bound value, numbered in order
      // on PostgreSQL.
      const std::string bare = outside_identifiers(engine, sql);
      EXPECT_EQ(bare.find('\''), std::string::npos) << sql;
      EXPECT_EQ(bare.find(';'), bare.size() - 1) << sql;
      std::size_t placeholders = 0;
      for (std::size_t at = 0; at < bare.size(); ++at) {
        if (engine == DbEngine::Postgres && bare[at] == '$') {
          ++placeholders;
          EXPECT_EQ(bare.compare(at + 1, std::to_string(placeholders).size(), std::to_string(placeholders)), 0) << sql;
        }
        if (engine != DbEngine::Postgres && bare[at] == '?') ++placeholders;
      }
      EXPECT_EQ(placeholders, binds.size()) << sql;
      for (const DbParam& bind : binds) {
        ASSERT_TRUE(bind);
        if (bind->size() > 1 && bind->front() == 'v') {
          EXPECT_EQ(sql.find(*bind), std::string::npos) << sql;
        }
      }
    }
  }
  EXPECT_GT(rendered, 1000u);
}

DbTableDetails people_details() {
  DbTableDetails details;
  details.columns = {{"id", "integer", false, std::nullopt, {}},
                     {"email", "character varying(255)", true, std::string("'none'::character varying"), {}},
                     {"size", "text", false, std::nullopt, {"P", "M"}},
                     {"code", "text", true, std::string("CURRENT_TIMESTAMP"), {}}};
  details.constraints = {{"people_email_key", "unique", {"email", "code"}, std::nullopt},
                         {"people_pkey", "primary key", {"id"}, std::nullopt},
                         {"fk", "foreign key", {"code"}, std::string("other(code)")}};
  return details;
}

DbCellUpdate cell(std::string column, DbCellValueMode mode, std::optional<std::string> value, DbRowKey key,
                  std::optional<std::string> original = std::string("old")) {
  return DbCellUpdate{std::string("public"), "people", std::move(column), std::move(value), mode, std::move(original),
                      std::move(key)};
}

TEST(GridEditSql, RowKeyIsTheFirstCompleteSafeConstraint) {
  const DbTableDetails details = people_details();
  const struct {
    DbRowKey key;
    const char* constraint;  // "" for none
  } cases[] = {
      {{{"id", "1"}}, "people_pkey"},
      {{{"id", std::nullopt}}, "people_pkey"},
      {{{"email", "a"}, {"code", "b"}}, "people_email_key"},
      {{{"email", "a"}, {"code", std::nullopt}}, ""},
      {{{"id", "1"}, {"email", "a"}}, ""},
      {{{"ID", "1"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.constraint);
    const auto found = find_row_key_constraint(details, c.key);
    EXPECT_EQ(found ? found->name : std::string(), c.constraint);
  }
}

TEST(GridEditSql, TruncatedCellTextsAreComparedByTheirShownPart) {
  std::string shown;
  for (int i = 0; i < 16384; ++i) shown += "é";
  const std::string mark = "… (valor truncado)";
  const struct {
    std::optional<std::string> text;
    std::optional<std::string> expected;
    bool truncated;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {shown + mark, shown, true},
      {shown.substr(2) + mark, shown.substr(2) + mark, false},
      {shown + "x" + mark, shown + "x" + mark, false},
      {mark, mark, false},
  };
  for (const auto& c : cases) {
    const DbExpectedCellText split = split_truncated_cell_text(c.text);
    EXPECT_EQ(split.text, c.expected);
    EXPECT_EQ(split.truncated, c.truncated);
  }
}

TEST(GridEditSql, UpdatesBindEveryValueAndCheckTheCellFirst) {
  const DbTableDetails details = people_details();
  const struct {
    DbEngine engine;
    DbCellUpdate update;
    const char* sql;
    DbBindList binds;
  } cases[] = {
      {DbEngine::Postgres, cell("email", DbCellValueMode::Value, "a@b", {{"id", "7"}}),
       R"(UPDATE "public"."people" SET "email" = CAST($1 AS character varying(255)) WHERE ("id"::pg_catalog.text )"
       R"(OPERATOR(pg_catalog.=) $2 OR ("id"::pg_catalog.text IS NULL AND $2 IS NULL)) AND ("email"::pg_catalog.text )"
       R"(OPERATOR(pg_catalog.=) $3 OR ("email"::pg_catalog.text IS NULL AND $3 IS NULL));)",
       {"a@b", "7", "old"}},
      {DbEngine::Postgres, cell("email", DbCellValueMode::Null, std::nullopt, {{"id", "7"}}, std::nullopt),
       R"(UPDATE "public"."people" SET "email" = NULL WHERE ("id"::pg_catalog.text OPERATOR(pg_catalog.=) $1 OR )"
       R"(("id"::pg_catalog.text IS NULL AND $1 IS NULL)) AND ("email"::pg_catalog.text OPERATOR(pg_catalog.=) $2 OR )"
       R"(("email"::pg_catalog.text IS NULL AND $2 IS NULL));)",
       {"7", std::nullopt}},
      {DbEngine::Postgres, cell("code", DbCellValueMode::Null, std::nullopt, {{"id", "7"}}, std::string(16384, 'x') + "… (valor truncado)"),
       R"(UPDATE "public"."people" SET "code" = NULL WHERE ("id"::pg_catalog.text OPERATOR(pg_catalog.=) $1 OR )"
       R"(("id"::pg_catalog.text IS NULL AND $1 IS NULL)) AND (pg_catalog.left("code"::pg_catalog.text, 16384) )"
       R"(OPERATOR(pg_catalog.=) $2 OR ("code"::pg_catalog.text IS NULL AND $2 IS NULL));)",
       {"7", std::string(16384, 'x')}},
      {DbEngine::Mysql, cell("email", DbCellValueMode::Default, std::nullopt, {{"code", "c"}, {"email", "e"}}),
       "UPDATE `public`.`people` SET `email` = DEFAULT WHERE `email` <=> ? AND `code` <=> ? AND `email` <=> ?;",
       {"e", "c", "old"}},
      {DbEngine::Sqlite, cell("code", DbCellValueMode::Default, std::nullopt, {{"id", "1"}}),
       R"(UPDATE "public"."people" SET "code" = CURRENT_TIMESTAMP WHERE "id" IS ? AND "code" IS ?;)", {"1", "old"}},
      {DbEngine::Sqlite, cell("size", DbCellValueMode::Value, "M", {{"id", "1"}}, std::string(16384, 'x') + "… (valor truncado)"),
       R"(UPDATE "public"."people" SET "size" = ? WHERE "id" IS ? AND substr(CAST("size" AS TEXT), 1, 16384) IS ?;)",
       {"M", "1", std::string(16384, 'x')}},
      {DbEngine::Mysql, cell("id", DbCellValueMode::Value, "", {{"id", std::string("1\0'", 3)}}),
       "UPDATE `public`.`people` SET `id` = ? WHERE `id` <=> ? AND `id` <=> ?;", {"", std::string("1\0'", 3), "old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const DbGridStatement statement = build_cell_update(c.engine, details, c.update);
    EXPECT_EQ(statement.sql, c.sql);
    EXPECT_EQ(statement.binds, c.binds);
  }
  const std::string no_key = "A tabela não possui chave primária; a edição segura pela grade não é possível.";
  const struct {
    DbCellUpdate update;
    const char* message;
  } refused[] = {
      {cell("Email", DbCellValueMode::Null, std::nullopt, {{"id", "1"}}), "A coluna selecionada não existe mais."},
      {cell("email", DbCellValueMode::Null, std::nullopt, {{"id", "1"}, {"email", "x"}}), no_key.c_str()},
      {cell("email", DbCellValueMode::Null, std::nullopt, {{"email", "x"}, {"code", std::nullopt}}), no_key.c_str()},
      {cell("email", DbCellValueMode::Value, std::nullopt, {{"id", "1"}}),
       "Use a ação NULL para gravar um valor nulo explicitamente."},
      {cell("size", DbCellValueMode::Value, "p", {{"id", "1"}}), "O valor informado não pertence ao ENUM desta coluna."},
      {cell("id", DbCellValueMode::Null, std::nullopt, {{"id", "1"}}), "Esta coluna não aceita NULL."},
      {cell("id", DbCellValueMode::Default, std::nullopt, {{"id", "1"}}), "Esta coluna não possui valor padrão definido."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(refusal([&] { build_cell_update(DbEngine::Postgres, details, c.update); }), c.message);
  }
  DbCellUpdate bad_table = cell("id", DbCellValueMode::Null, std::nullopt, {{"id", "1"}});
  bad_table.table = "";
  EXPECT_EQ(refusal([&] { build_cell_update(DbEngine::Postgres, details, bad_table); }), "Identificador de banco inválido.");
}

TEST(GridEditSql, InsertsNameOnlyTheColumnsTheyWrite) {
  DbTableDetails details = people_details();
  const auto insert = [](std::map<std::string, DbRowInsertValue> values) {
    return DbRowInsert{std::nullopt, "people", std::move(values)};
  };
  using M = DbCellValueMode;
  const struct {
    DbEngine engine;
    DbRowInsert insert;
    const char* sql;
    DbBindList binds;
  } cases[] = {
      {DbEngine::Postgres,
       insert({{"size", {"P", M::Value}}, {"id", {"42", M::Value}}, {"email", {"ignored", M::Null}}, {"code", {{}, M::Default}}}),
       R"(INSERT INTO "people" ("email", "id", "size") VALUES (NULL, CAST($1 AS integer), CAST($2 AS text));)",
       {"42", "P"}},
      {DbEngine::Mysql, insert({{"id", {"", M::Value}}}), "INSERT INTO `people` (`id`) VALUES (?);", {""}},
      {DbEngine::Mysql, insert({}), "INSERT INTO `people` () VALUES ();", {}},
      {DbEngine::Sqlite, insert({{"code", {{}, M::Default}}}), R"(INSERT INTO "people" DEFAULT VALUES;)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const DbGridStatement statement = build_row_insert(c.engine, details, c.insert);
    EXPECT_EQ(statement.sql, c.sql);
    EXPECT_EQ(statement.binds, c.binds);
  }
  const struct {
    DbRowInsert insert;
    const char* message;
  } refused[] = {
      {insert({{"a", {}}, {"b", {}}, {"c", {}}, {"d", {}}, {"e", {}}}), "A inclusão contém colunas inválidas."},
      {insert({{"ID", {"1", M::Value}}}), "Uma coluna da inclusão não existe mais."},
      {insert({{"id", {{}, M::Null}}}), "A coluna id não aceita NULL."},
      {insert({{"id", {{}, M::Value}}}), "Informe um valor ou escolha NULL/PADRÃO."},
      {insert({{"size", {" P", M::Value}}}), "Um valor informado não pertence ao ENUM da coluna."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(refusal([&] { build_row_insert(DbEngine::Postgres, details, c.insert); }), c.message);
  }
}

TEST(GridEditSql, DeletesAddressEveryRowByOneKey) {
  const DbTableDetails details = people_details();
  const auto remove = [](std::vector<DbRowKey> keys) { return DbRowDelete{std::nullopt, "people", std::move(keys)}; };
  DbGridStatement statement = build_row_delete(DbEngine::Postgres, details, remove({{{"id", "7"}}, {{"id", "9"}}}));
  EXPECT_EQ(statement.sql,
            R"(DELETE FROM "people" WHERE (("id"::pg_catalog.text OPERATOR(pg_catalog.=) $1 OR ("id"::pg_catalog.text )"
            R"(IS NULL AND $1 IS NULL))) OR (("id"::pg_catalog.text OPERATOR(pg_catalog.=) $2 OR )"
            R"(("id"::pg_catalog.text IS NULL AND $2 IS NULL)));)");
  EXPECT_EQ(statement.binds, (DbBindList{"7", "9"}));
  statement = build_row_delete(DbEngine::Mysql, details, remove({{{"code", "10"}, {"email", "BR"}}}));
  EXPECT_EQ(statement.sql, "DELETE FROM `people` WHERE (`email` <=> ? AND `code` <=> ?);");
  EXPECT_EQ(statement.binds, (DbBindList{"BR", "10"}));

  // A unique key listed first and the primary key on the same column: the
  // column lists are compared, not the constraints.
  DbTableDetails twin = details;
  twin.constraints = {{"u", "unique", {"id"}, std::nullopt}, {"pk", "primary key", {"id"}, std::nullopt}};
  statement = build_row_delete(DbEngine::Sqlite, twin, remove({{{"id", "1"}}, {{"id", std::nullopt}}}));
  EXPECT_EQ(statement.sql, R"(DELETE FROM "people" WHERE ("id" IS ?) OR ("id" IS ?);)");

  const std::string first = "A exclusão exige uma chave primária ou UNIQUE completa e não nula.";
  const std::string same = "Todas as linhas devem usar a mesma chave segura.";
  const struct {
    std::vector<DbRowKey> keys;
    std::string message;
  } refused[] = {
      {{}, "Selecione ao menos uma linha para excluir."},
      {std::vector<DbRowKey>(1001, DbRowKey{{"id", "1"}}), "Exclua no máximo 1000 linhas por operação."},
      {std::vector<DbRowKey>(1000, DbRowKey{{"id", "1"}}), "(no refusal)"},
      {{{{"id", "1"}, {"x", "2"}}}, first},
      {{{{"id", "1"}}, {{"id", "1"}, {"x", "2"}}}, same},
      {{{{"email", "a"}, {"code", std::nullopt}}}, first},
      {{{{"id", "1"}}, {{"email", "a"}, {"code", "b"}}}, same},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(refusal([&] { build_row_delete(DbEngine::Postgres, details, remove(c.keys)); }), c.message);
  }
  DbTableDetails two_columns = details;
  two_columns.constraints = {{"pk", "primary key", {"b", "a"}, std::nullopt}};
  statement = build_row_delete(DbEngine::Postgres, two_columns,
                               remove({{{"a", "1"}, {"b", "2"}}, {{"a", "3"}, {"b", "4"}}, {{"a", "5"}, {"b", "6"}}}));
  EXPECT_NE(statement.sql.find(R"((("b"::pg_catalog.text OPERATOR(pg_catalog.=) $5 OR ("b"::pg_catalog.text IS )"
                               R"(NULL AND $5 IS NULL)) AND ("a"::pg_catalog.text OPERATOR(pg_catalog.=) $6 OR )"
                               R"(("a"::pg_catalog.text IS NULL AND $6 IS NULL))))"),
            std::string::npos);
  EXPECT_EQ(statement.binds, (DbBindList{"2", "1", "4", "3", "6", "5"}));
}

}  // namespace
}  // namespace qv
