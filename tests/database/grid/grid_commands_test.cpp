// The data grid's commands through the dispatcher on the PostgreSQL and
// MariaDB test servers and on SQLite files: pages with hostile names and
// values, the refusals of a page request, edits that commit only at their
// expected count while another connection changes rows behind the grid, and
// the editable source of a result.
#include "database/grid/edits.h"
#include "database/identifiers.h"
#include "database/metadata_queue.h"
#include "db_profile_fixture.h"
#include "json/decode.h"

namespace qv {
namespace {

constexpr DbEngine kGridEngines[] = {DbEngine::Postgres, DbEngine::Mysql, DbEngine::Sqlite};

// Names every engine must take as plain names, whatever they hold.
const std::string kTable = "g\"r`i]d;--$1?\\";
const std::string kColumn = "v\"a`l]; --?";

std::string long_text(std::size_t characters) {
  std::string out;
  for (std::size_t i = 0; i < characters; ++i) out += i % 2 ? "ç" : "a";
  return out;
}

class GridCommands : public test::DbProfileFixture {
 protected:
  std::string q(const std::string& name) const { return quote_sql_identifier(engine_, name); }
  std::string text_type() const { return engine_ == DbEngine::Mysql ? "longtext" : "text"; }

  // The grid's table: id (the key), the hostile text column, a number, and
  // a text with a default.
  std::string grid_table(DbEngine engine, const Json& changes = Json::object()) {
    engine_ = engine;
    const std::string text = text_type();
    return connected_profile(
        engine,
        {"CREATE TABLE " + q(kTable) + " (id int PRIMARY KEY, " + q(kColumn) + " " + text + ", n int, d " + text +
         " DEFAULT 'dflt')"},
        changes);
  }

  // Rows written by the other connection, values bound.
  void seed(const std::vector<std::pair<int, std::optional<std::string>>>& rows) {
    auto connection = other_connection();
    const std::string sql = "INSERT INTO " + q(kTable) + " (id, " + q(kColumn) + ", n) VALUES (" +
                            (engine_ == DbEngine::Postgres ? "$1::int, $2, $3::int" : "?, ?, ?") + ")";
    for (const auto& [id, value] : rows) {
      const DbParam params[] = {std::to_string(id), value, std::to_string(id * 10)};
      execute_statement(*connection, sql, params);
    }
  }

  // The hostile column of every row, by id, read by the other connection.
  std::map<int, std::optional<std::string>> stored() {
    auto connection = other_connection();
    auto rows = connection->query("SELECT id, " + q(kColumn) + " FROM " + q(kTable), {});
    std::map<int, std::optional<std::string>> out;
    while (rows->next()) out[static_cast<int>(*rows->get_i64(0))] = rows->get_text(1);
    return out;
  }

  Json page_request(Json changes = Json::object()) {
    Json request{{"database", database_}, {"table", kTable}, {"pageSize", 2}, {"offset", 0}};
    for (auto it = changes.begin(); it != changes.end(); ++it) request[it.key()] = it.value();
    return request;
  }
  Json page(const std::string& id, Json changes = Json::object()) {
    return ok("db_read_table_page", Json{{"profileId", id}, {"request", page_request(std::move(changes))}});
  }
  std::string page_refusal(const std::string& id, Json changes) {
    const Json answer = error("db_read_table_page", Json{{"profileId", id}, {"request", page_request(std::move(changes))}});
    return answer.is_object() ? answer.value("message", "") : answer.dump();
  }

  static std::vector<std::string> ids_of(const Json& page) {
    std::vector<std::string> ids;
    for (const Json& row : page["rows"]) ids.push_back(row[0].is_null() ? "null" : row[0].get<std::string>());
    return ids;
  }

  Json edit(const std::string& command, const std::string& id, Json input) {
    return call(command, Json{{"profileId", id}, {"input", std::move(input)}}).value;
  }
  std::string edit_refusal(const std::string& command, const std::string& id, Json input) {
    const test::CallAnswer answer = call(command, Json{{"profileId", id}, {"input", std::move(input)}});
    EXPECT_FALSE(answer.ok) << answer.value.dump();
    return answer.value.is_object() ? answer.value.value("message", "") : answer.value.dump();
  }

  Json update(const std::string& column, Json value, Json original, Json key, const char* mode = "value") {
    return Json{{"table", kTable}, {"column", column}, {"value", std::move(value)}, {"valueMode", mode},
                {"originalValue", std::move(original)}, {"primaryKey", std::move(key)}};
  }

  std::uint64_t interactive_count(const std::string& id) {
    return get_keyed_async_lock(manager(), database_connection_key("main", id))->interactive_count.load();
  }
};

TEST_F(GridCommands, PagesReadHostileNamesAndBindEveryFilterValue) {
  const std::string drop = "'); DROP TABLE t; --";
  for (const DbEngine engine : kGridEngines) {
    SCOPED_TRACE(json::encode(engine).dump());
    QV_REQUIRE_ENGINE(engine);
    const std::string id = grid_table(engine);
    seed({{1, drop}, {2, "$1 ? ação"}, {3, std::nullopt}, {4, long_text(16385)}, {5, "plain"}});

    Json first = page(id);
    EXPECT_EQ(first["columns"], (Json{"id", kColumn, "n", "d"}));
    EXPECT_EQ(ids_of(first), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(first["rows"][0][1], drop);
    EXPECT_TRUE(first["hasNext"].get<bool>());
    EXPECT_TRUE(first["unstableOrder"].get<bool>());
    EXPECT_EQ(first["sorts"], Json::parse(R"([{"column":"id","direction":"asc","nulls":null}])"));
    EXPECT_TRUE(first["total"].is_null());
    EXPECT_EQ(first["sql"], "SELECT " + q("id") + ", " + q(kColumn) + ", " + q("n") + ", " + q("d") + " FROM " +
                                q(kTable) + " ORDER BY " + q("id") + " ASC LIMIT 3 OFFSET 0;");
    EXPECT_EQ(first["details"]["columns"].size(), 4u);
    EXPECT_EQ(first["details"]["constraints"], Json::array());

    // The long value comes cut, with a handle to the whole of it.
    const Json last = page(id, Json{{"offset", 3}, {"columns", Json::array({kColumn, "id"})},
                                    {"sorts", {{{"column", "id"}, {"direction", "asc"}}}}});
    EXPECT_FALSE(last["hasNext"].get<bool>());
    EXPECT_FALSE(last["unstableOrder"].get<bool>());
    ASSERT_EQ(last["rows"].size(), 2u);
    EXPECT_TRUE(last["rows"][0][0].get<std::string>().ends_with("… (valor truncado)"));
    EXPECT_TRUE(last["cellHandles"][0][0].is_string());

    // Filters: values bound, never in the text; the tree after the list.
    const Json hostile = page(id, Json{{"filters", {{{"column", kColumn}, {"operator", "eq"},
                                                     {"value", {{"kind", "string"}, {"value", drop}}}}}}});
    EXPECT_EQ(ids_of(hostile), std::vector<std::string>{"1"});
    EXPECT_EQ(hostile["sql"].get<std::string>().find("DROP"), std::string::npos);
    const Json tree = page(
        id, Json{{"pageSize", 10},
                 {"sorts", {{{"column", "n"}, {"direction", "desc"}}}},
                 {"filters", {{{"column", "n"}, {"operator", "gte"}, {"value", {{"kind", "number"}, {"value", "20"}}}}}},
                 {"filterExpression",
                  {{"kind", "or"},
                   {"expressions",
                    {{{"kind", "condition"}, {"filter", {{"column", kColumn}, {"operator", "isNull"}}}},
                     {{"kind", "condition"},
                      {"filter", {{"column", kColumn}, {"operator", "like"}, {"value", {{"kind", "string"}, {"value", "$1 ?%"}}}}}},
                     {{"kind", "condition"},
                      {"filter", {{"column", "id"}, {"operator", "in"},
                                  {"values", {{{"kind", "number"}, {"value", "5"}}, {{"kind", "number"}, {"value", "1"}}}}}}}}}}}});
    EXPECT_EQ(ids_of(tree), (std::vector<std::string>{"5", "3", "2"}));
    // A filter that matches nothing still names the columns.
    const Json empty = page(id, Json{{"columns", Json::array({"n", "id"})},
                                     {"filters", {{{"column", "id"}, {"operator", "between"},
                                                   {"values", {{{"kind", "number"}, {"value", "7"}}, {{"kind", "number"}, {"value", "9"}}}}}}}});
    EXPECT_EQ(empty["rows"], Json::array());
    EXPECT_EQ(empty["columns"], Json::array({"n", "id"}));
    EXPECT_EQ(empty["columnTypes"].size(), 2u);
    EXPECT_EQ(stored().size(), 5u);
    EXPECT_EQ(interactive_count(id), 0u);
  }
}

TEST_F(GridCommands, PageRequestsAreRefusedInTheirOrder) {
  for (const DbEngine engine : kGridEngines) {
    SCOPED_TRACE(json::encode(engine).dump());
    QV_REQUIRE_ENGINE(engine);
    const std::string id = grid_table(engine);
    const Json condition{{"column", "n"}, {"operator", "isNull"}};
    Json twelve = Json::array();
    for (int i = 0; i < 12; ++i) twelve.push_back(Json{{"kind", "condition"}, {"filter", condition}});
    const struct {
      Json changes;
      std::string message;
    } cases[] = {
        {{{"offset", -1}, {"pageSize", 0}}, "O offset da página não pode ser negativo."},
        {{{"pageSize", 0}}, "O tamanho da página deve ficar entre 1 e 1000."},
        {{{"pageSize", 1001}}, "O tamanho da página deve ficar entre 1 e 1000."},
        {{{"database", database_ + " "}}, "O banco ativo mudou. Reabra a tabela antes de carregar outra página."},
        {{{"columns", Json::array()}}, "Escolha ao menos uma coluna."},
        {{{"columns", {"ID"}}}, "A coluna ID não existe mais na tabela."},
        {{{"sorts", {{{"column", "N"}, {"direction", "asc"}}}}}, "A coluna de ordenação N não existe mais na tabela."},
        {{{"filters", {{{"column", "x"}, {"operator", "isNull"}}}}}, "A coluna de filtro x não existe mais na tabela."},
        {{{"filterExpression", {{"kind", "and"}, {"expressions", {{{"kind", "condition"}, {"filter", condition}}}}}}},
         "Um grupo AND/OR precisa conter ao menos duas condições."},
        {{{"filters", Json(std::vector<Json>(20, condition))}, {"filterExpression", {{"kind", "and"}, {"expressions", twelve}}}},
         ""},
        {{{"filters", Json(std::vector<Json>(21, condition))}, {"filterExpression", {{"kind", "and"}, {"expressions", twelve}}}},
         "Use no máximo 32 condições no filtro rápido."},
        {{{"sorts", {{{"column", "n"}, {"direction", "asc"}, {"nulls", "last"}}}}},
         engine == DbEngine::Mysql ? "MySQL/MariaDB não aceita NULLS FIRST/LAST nesta navegação." : ""},
        {{{"database", "   "}, {"pageSize", 1000}}, ""},
        {{{"table", "missing"}}, "A tabela não possui colunas legíveis."},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.changes.dump());
      if (c.message.empty()) {
        page(id, c.changes);
      } else {
        EXPECT_EQ(page_refusal(id, c.changes), c.message);
      }
      EXPECT_EQ(interactive_count(id), 0u);
    }
    // A request that does not decode never reaches the body.
    const Json bad = error("db_read_table_page", Json{{"profileId", id}, {"request", page_request({{"pageSize", "2"}})}});
    EXPECT_NE(bad.dump().find("invalid args `request` for command `db_read_table_page`"), std::string::npos);
  }
}

TEST_F(GridCommands, EditsCommitOnlyTheRowsTheGridShowed) {
  for (const DbEngine engine : kGridEngines) {
    SCOPED_TRACE(json::encode(engine).dump());
    QV_REQUIRE_ENGINE(engine);
    const std::string id = grid_table(engine);
    const std::string changed =
        "A linha mudou no banco depois da consulta. Atualize os resultados antes de editar novamente.";
    const std::string hostile = "'; DELETE FROM t; --$1?";

    // Inserts: values bound, nulls, defaults.
    Json inserted = edit("db_insert_row", id,
                         Json{{"table", kTable}, {"values", {{kColumn, {{"value", hostile}, {"valueMode", "value"}}},
                                                            {"id", {{"value", "1"}, {"valueMode", "value"}}},
                                                            {"d", {{"valueMode", "default"}}}}}});
    EXPECT_EQ(inserted["affectedRows"], 1);
    EXPECT_EQ(inserted["sql"].get<std::string>().find("DELETE"), std::string::npos);
    for (int row = 2; row <= 5; ++row) {
      edit("db_insert_row", id,
           Json{{"table", kTable}, {"values", {{"id", {{"value", std::to_string(row)}, {"valueMode", "value"}}},
                                              {kColumn, {{"valueMode", "null"}}}}}});
    }
    EXPECT_EQ(stored(), (std::map<int, std::optional<std::string>>{
                            {1, hostile}, {2, std::nullopt}, {3, std::nullopt}, {4, std::nullopt}, {5, std::nullopt}}));
    EXPECT_NE(edit_refusal("db_insert_row", id,
                           Json{{"table", kTable}, {"values", {{"id", {{"value", "1"}, {"valueMode", "value"}}}}}}),
              "");

    // Updates: the cell must still hold what the grid showed.
    const std::string long_value = long_text(16390);
    Json updated = edit("db_update_cell", id, update(kColumn, long_value, hostile, {{"id", "1"}}));
    EXPECT_EQ(updated["affectedRows"], 1);
    EXPECT_EQ(edit_refusal("db_update_cell", id, update(kColumn, "x", hostile, {{"id", "1"}})), changed);
    const std::string shown = long_value.substr(0, long_text(16384).size()) + "… (valor truncado)";
    edit("db_update_cell", id, update(kColumn, "short", shown, {{"id", "1"}}));
    EXPECT_EQ(stored()[1], "short");
    // Writing the value a cell already holds still counts its row.
    EXPECT_EQ(edit("db_update_cell", id, update(kColumn, "short", "short", {{"id", "1"}}))["affectedRows"], 1);
    edit("db_update_cell", id, update("d", nullptr, "dflt", {{"id", "1"}}, "null"));
    edit("db_update_cell", id, update("d", nullptr, nullptr, {{"id", "1"}}, "default"));

    // Another connection changes the row between the read and the edit.
    const DbParam params[] = {std::string("theirs")};
    execute_statement(*other_connection(),
                      "UPDATE " + q(kTable) + " SET " + q(kColumn) + " = " +
                          (engine == DbEngine::Postgres ? "$1" : "?") + " WHERE id = 2",
                      params);
    EXPECT_EQ(edit_refusal("db_update_cell", id, update(kColumn, "mine", nullptr, {{"id", "2"}})), changed);
    EXPECT_EQ(stored()[2], "theirs");
    // A key value holding U+0000 travels bound: PostgreSQL refuses the text,
    // the others compare it as the server converts it; no other row moves.
    const test::CallAnswer nul =
        call("db_update_cell", Json{{"profileId", id},
                                    {"input", update(kColumn, "mine", "theirs", {{"id", std::string("2\0", 2)}})}});
    if (engine == DbEngine::Postgres) {
      EXPECT_FALSE(nul.ok);
    }
    EXPECT_EQ(stored()[1], "short");
    EXPECT_EQ(stored().size(), 5u);

    // Deletes: all or nothing.
    EXPECT_EQ(edit_refusal("db_delete_rows", id, Json{{"table", kTable}, {"rowKeys", {{{"id", "3"}}, {{"id", "3"}}}}}),
              "A exclusão esperava 2 linha(s), mas encontrou 1; tudo foi desfeito.");
    execute_statement(*other_connection(), "DELETE FROM " + q(kTable) + " WHERE id = 4");
    EXPECT_EQ(edit_refusal("db_delete_rows", id, Json{{"table", kTable}, {"rowKeys", {{{"id", "4"}}, {{"id", "5"}}}}}),
              "A exclusão esperava 2 linha(s), mas encontrou 1; tudo foi desfeito.");
    EXPECT_EQ(stored().size(), 4u);
    const Json deleted = edit("db_delete_rows", id, Json{{"table", kTable}, {"rowKeys", {{{"id", "3"}}, {{"id", "5"}}}}});
    EXPECT_EQ(deleted["affectedRows"], 2);
    EXPECT_EQ(stored().size(), 2u);
    // Every connection went back to the pool clean: a plain read still works.
    EXPECT_EQ(page(id, Json{{"pageSize", 10}})["rows"].size(), 2u);
  }
}

TEST_F(GridCommands, ReadOnlyConnectionsRefuseEditsBeforeTheCatalog) {
  for (const DbEngine engine : kGridEngines) {
    SCOPED_TRACE(json::encode(engine).dump());
    QV_REQUIRE_ENGINE(engine);
    const std::string id = grid_table(engine, Json{{"dbReadOnly", true}});
    EXPECT_EQ(edit_refusal("db_update_cell", id, update("nope", "x", nullptr, {{"id", "1"}})),
              "Esta conexão está em modo somente-leitura. Edições na grade estão desativadas.");
    EXPECT_EQ(edit_refusal("db_insert_row", id, Json{{"table", "missing"}, {"values", Json::object()}}),
              "Esta conexão está em modo somente-leitura. Inclusões estão desativadas.");
    EXPECT_EQ(edit_refusal("db_delete_rows", id, Json{{"table", "missing"}, {"rowKeys", Json::array()}}),
              "Esta conexão está em modo somente-leitura. Exclusões estão desativadas.");
    EXPECT_EQ(page(id)["rows"], Json::array());
  }
}

// A statement text with a second statement (a doctored catalog text would
// give one) is refused by the one-statement call; a failing statement is
// rolled back; neither leaves its connection dirty.
TEST_F(GridCommands, CountedMutationRunsOneStatementAndRollsBackTheRest) {
  for (const DbEngine engine : kGridEngines) {
    SCOPED_TRACE(json::encode(engine).dump());
    QV_REQUIRE_ENGINE(engine);
    const std::string id = grid_table(engine);
    seed({{1, "a"}, {2, "b"}});
    const DbPool pool = require_connected_database(manager(), database_connection_key("main", id)).pool;
    const std::string placeholder = engine == DbEngine::Postgres ? "$1" : "?";
    const std::string set = "UPDATE " + q(kTable) + " SET " + q(kColumn) + " = " + placeholder;
    const DbBindList value{std::string("x")};
    EXPECT_THROW(execute_counted_mutation(pool, set + " WHERE id = 1; DROP TABLE " + q(kTable), value, 1), AppError);
    EXPECT_EQ(execute_counted_mutation(pool, set, value, 1), 2u);  // two rows: rolled back
    try {
      execute_counted_mutation(pool, "INSERT INTO " + q(kTable) + " (id) VALUES (1)", {}, 1);
      ADD_FAILURE() << "a duplicate key was inserted";
    } catch (const AppError& error) {
      // The server's own failure, with its codes.
      EXPECT_TRUE(error.database_code || error.sql_state);
    }
    EXPECT_EQ(stored(), (std::map<int, std::optional<std::string>>{{1, "a"}, {2, "b"}}));
    EXPECT_EQ(execute_counted_mutation(pool, set + " WHERE id = 2", value, 1), 1u);
    EXPECT_EQ(execute_counted_mutation(pool, "DELETE FROM " + q(kTable) + " WHERE id = 1", {}, 1), 1u);
    EXPECT_EQ(stored(), (std::map<int, std::optional<std::string>>{{2, "x"}}));
  }
}

TEST_F(GridCommands, EditableSourceOfAResult) {
  for (const DbEngine engine : kGridEngines) {
    SCOPED_TRACE(json::encode(engine).dump());
    QV_REQUIRE_ENGINE(engine);
    const std::string id = grid_table(engine);
    const auto resolve = [&](const std::string& sql, std::size_t columns) {
      return ok("db_resolve_editable_source",
                Json{{"profileId", id}, {"sql", sql}, {"columns", std::vector<std::string>(columns, "c")}});
    };
    const Json source = resolve("SELECT g.id, upper(g.n), * FROM " + q(kTable) + " AS g WHERE id > 1", 6);
    ASSERT_TRUE(source.is_object()) << source.dump();
    EXPECT_EQ(source["table"], kTable);
    EXPECT_EQ(source["schema"], engine == DbEngine::Postgres ? Json("public")
                                : engine == DbEngine::Mysql  ? Json(database_)
                                                             : Json(nullptr));
    EXPECT_EQ(source["columnMappings"], (Json{"id", nullptr, "id", kColumn, "n", "d"}));
    EXPECT_EQ(source["details"]["constraints"][0]["kind"], "primary key");
    EXPECT_TRUE(resolve("SELECT n FROM " + q(kTable), 1).is_null());
    EXPECT_TRUE(resolve("SELECT id FROM " + q(kTable) + " JOIN other ON true", 1).is_null());
    EXPECT_TRUE(resolve("SELECT id FROM " + q(kTable) + "; SELECT 1", 1).is_null());
    EXPECT_EQ(error("db_resolve_editable_source",
                    Json{{"profileId", id}, {"sql", "SELECT 1"}, {"columns", std::vector<std::string>(4097, "c")}})["message"],
              "O resultado contém colunas demais para edição.");
    EXPECT_TRUE(resolve("SELECT 1", 4096).is_null());
  }
}

// A page with bound filter values names its table as the request does. Given
// without its schema, the name is found through the search path afresh on
// every read: a table created meanwhile in a schema searched first is the one
// read, as the catalog check beside it finds it.
TEST_F(GridCommands, AFilteredPageOfABareNameReadsTheTableThatNowShadowsTheOneBefore) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = connected_profile(
      DbEngine::Postgres,
      {"CREATE SCHEMA front", "CREATE TABLE public.shadowed (id int PRIMARY KEY, v text)",
       "INSERT INTO public.shadowed VALUES (1, 'public')",
       "DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET search_path = front, public', current_database()); END $$"});
  const Json request{{"table", "shadowed"},
                     {"filters", {{{"column", "id"}, {"operator", "eq"}, {"value", {{"kind", "number"}, {"value", "1"}}}}}}};
  const auto shown = [&] {
    const Json read = page(id, request);
    return read["rows"].empty() ? Json("no row") : read["rows"][0][1];
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(shown(), "public") << i;
  auto other = other_connection();
  execute_statement(*other, "CREATE TABLE front.shadowed (id int PRIMARY KEY, v text)");
  execute_statement(*other, "INSERT INTO front.shadowed VALUES (1, 'front')");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(shown(), "front") << i;
}

// A page asks for one row past its size and no more, so a full page reads
// its statement to the end. A full page of a bound read (a filter's values)
// once stopped its statement at the limit, which on MariaDB sends a KILL
// QUERY on a connection of its own: one for every page.
TEST_F(GridCommands, AFullFilteredPageEndsWithoutStoppingItsStatement) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  const std::string id = grid_table(DbEngine::Mysql);
  seed({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}});
  auto other = other_connection();
  const auto kills = [&] {
    auto rows = other->query_text("SHOW GLOBAL STATUS LIKE 'Com_kill'");
    return rows->next() ? std::stoll(rows->get_text(1).value_or("0")) : -1;
  };
  const Json filtered{{"filters", {{{"column", "n"}, {"operator", "gte"}, {"value", {{"kind", "number"}, {"value", "0"}}}}}}};
  const std::int64_t before = kills();
  ASSERT_GE(before, 0);
  constexpr int kPages = 20;
  for (int i = 0; i < kPages; ++i) {
    const Json read = page(id, filtered);
    ASSERT_EQ(ids_of(read), (std::vector<std::string>{"1", "2"}));
    ASSERT_TRUE(read["hasNext"].get<bool>());
  }
  // Other tests on the same server may stop statements meanwhile; pages that
  // stopped their own would add one each.
  EXPECT_LT(kills() - before, kPages / 2);
}

// From its second or third page on, a table's page goes to the server along
// with its catalog check, its statement built from the columns the page
// before found. As the table changes behind the grid, every page answers as
// one read after the catalog alone does: the first page after a change
// (built from columns gone stale) and the pages after it, plans and
// refusals alike, the server's own among them.
TEST_F(GridCommands, PagesSentWithTheirCatalogCheckAnswerAsPagesReadAfterIt) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = grid_table(DbEngine::Postgres);
  seed({{1, "a"}, {2, "b"}, {3, std::nullopt}});
  const auto answer = [&](const Json& changes) {
    test::CallAnswer read = call("db_read_table_page", Json{{"profileId", id}, {"request", page_request(changes)}});
    if (read.value.is_object()) read.value.erase("elapsedMs");
    return std::pair(read.ok, read.value);
  };
  // What the grid remembers of the table's columns, taken and put back.
  using Remembered = decltype(manager().table_page_columns.tables);
  const auto remembered = [&](std::optional<Remembered> put = std::nullopt) {
    std::lock_guard lock(manager().table_page_columns.mutex);
    if (put) manager().table_page_columns.tables = *put;
    return manager().table_page_columns.tables;
  };
  const auto after_catalog = [&](const Json& changes) {
    remembered(Remembered{});
    return answer(changes);
  };
  const Json number_filter{{"filters", {{{"column", "n"}, {"operator", "gte"}, {"value", {{"kind", "number"}, {"value", "10"}}}}}}};
  const Json requests[] = {
      Json::object(),
      {{"sorts", {{{"column", "n"}, {"direction", "desc"}}}}, {"pageSize", 5}},
      {{"columns", Json::array({"n", "id"})}, {"offset", 1}},
      number_filter,
      {{"sorts", {{{"column", "extra"}, {"direction", "asc"}}}}},
  };
  // Each request first with the columns remembered from before the change,
  // then with those the page before it found.
  const auto pages_agree = [&](const std::string& state, const Remembered& before) {
    for (const Json& request : requests) {
      SCOPED_TRACE(state + ": " + request.dump());
      remembered(before);
      const auto from_before = answer(request);
      const auto expected = after_catalog(request);
      EXPECT_EQ(from_before, expected) << "from the columns before the change";
      for (int run = 0; run < 2; ++run) EXPECT_EQ(answer(request), expected) << "run " << run;
    }
  };
  for (int i = 0; i < 3; ++i) page(id);
  pages_agree("as made", remembered());
  auto other = other_connection();
  const std::string table = q(kTable);
  // Each change, and the request whose answer it turns (to a refusal or back).
  const struct {
    std::string change;
    std::string state;
    std::size_t request;
    bool answered;
  } changes[] = {
      {"ALTER TABLE " + table + " ADD COLUMN extra int DEFAULT 7", "a column added", 4, true},
      {"ALTER TABLE " + table + " RENAME COLUMN " + q(kColumn) + " TO renamed", "a column renamed", 0, true},
      {"ALTER TABLE " + table + " ALTER COLUMN n TYPE text", "a column's type changed", 3, true},
      // The number filter's cast now fails on the server.
      {"UPDATE " + table + " SET n = 'x' WHERE id = 3", "a value the filter cannot read", 3, false},
      {"ALTER TABLE " + table + " DROP COLUMN extra", "a column dropped", 4, false},
      {"DROP TABLE " + table, "the table dropped", 0, false},
      {"CREATE TABLE " + table + " (id text PRIMARY KEY, n int, extra int)", "the table made anew", 4, true},
  };
  EXPECT_FALSE(answer(requests[4]).first);
  for (const auto& c : changes) {
    const Remembered before = remembered();
    ASSERT_EQ(before.size(), 1u);
    execute_statement(*other, c.change);
    pages_agree(c.state, before);
    EXPECT_EQ(answer(requests[c.request]).first, c.answered) << c.state;
  }
  execute_statement(*other, "DROP TABLE " + table);
}

TEST_F(GridCommands, PostgresResolvesBareNamesThroughTheSearchPath) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = connected_profile(
      DbEngine::Postgres, {"CREATE TABLE users (id int PRIMARY KEY, name text)", "CREATE TABLE \"Mixed\"\"Q\" (k int UNIQUE)"});
  const auto resolve = [&](const std::string& sql, std::size_t columns) {
    return ok("db_resolve_editable_source",
              Json{{"profileId", id}, {"sql", sql}, {"columns", std::vector<std::string>(columns, "c")}});
  };
  const Json users = resolve("SELECT ID, Name FROM Users", 2);
  ASSERT_TRUE(users.is_object());
  EXPECT_EQ(users["schema"], "public");
  EXPECT_EQ(users["table"], "users");
  EXPECT_EQ(users["columnMappings"], Json::array({"id", "name"}));
  EXPECT_TRUE(resolve("SELECT * FROM \"Users\"", 2).is_null());
  EXPECT_TRUE(resolve("SELECT * FROM nowhere", 2).is_null());
  EXPECT_EQ(resolve("SELECT k FROM \"Mixed\"\"Q\"", 1)["table"], "Mixed\"Q");
}

}  // namespace
}  // namespace qv
