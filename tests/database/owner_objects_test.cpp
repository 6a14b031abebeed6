// The application's own SQL on a database whose owner has put objects in
// its way: on PostgreSQL overloads in public that match closer than
// pg_catalog's (lower(name), !~~(name, name), = on oid and regclass, ...),
// domains named like the catalog's types and views named like its tables,
// with the role's search_path putting public first; on MariaDB stored
// functions of the current database named like the built-ins the
// application calls; on SQLite tables named like the pragma tables. Every
// catalog and grid command answers as it does without them, and none of
// them runs: each writes a row when called.
#include <functional>
#include <set>

#include "db_profile_fixture.h"

namespace qv {
namespace {

// One command as the UI sends it.
struct CommandCase {
  std::string label;
  std::string command;
  Json args;
};

// What an answer holds that differs from one call to the next.
Json without_timings(Json answer) {
  if (answer.is_object()) {
    answer.erase("elapsedMs");
    answer.erase("cellHandles");
    answer.erase("executionId");
    for (auto item : answer.items()) item.value() = without_timings(item.value());
  }
  return answer;
}

// The answer without the records of the owner's own objects (listings name
// them once they exist), nor the databases other tests make meanwhile.
Json without_names(const Json& answer, const std::set<std::string>& names, const std::string& own_database) {
  if (answer.is_object()) {
    Json out = Json::object();
    for (const auto& item : answer.items()) out[item.key()] = without_names(item.value(), names, own_database);
    return out;
  }
  if (!answer.is_array()) return answer;
  Json out = Json::array();
  for (const Json& element : answer) {
    const Json name = element.is_object() ? element.value("name", Json()) : element;
    if (name.is_string()) {
      const std::string text = name.get<std::string>();
      if (names.count(text) || (text.starts_with("qvcat_") && text != own_database)) continue;
    }
    out.push_back(without_names(element, names, own_database));
  }
  return out;
}

class OwnerObjects : public test::DbProfileFixture {
 protected:
  Json answer(const CommandCase& c, const std::string& id) {
    Json args = c.args;
    args["profileId"] = id;
    // Every case reads the server, none the table details' cache.
    ok("db_invalidate_metadata", Json{{"profileId", id}});
    const test::CallAnswer reply = call(c.command, std::move(args));
    EXPECT_TRUE(reply.ok) << c.label << ": " << reply.value.dump();
    return without_timings(reply.value);
  }

  // A connection to the profile's database, which takes the role's settings
  // of the moment it opens.
  std::shared_ptr<DbDriverConnection> owner() { return other_connection(); }

  // What of the owner's ran since the last call (each notes itself in
  // `log`), and nothing from now on.
  std::vector<std::string> calls_since(const std::string& log) {
    auto connection = owner();
    std::vector<std::string> calls;
    auto rows = connection->query("SELECT what FROM " + log, {});
    while (rows->next()) calls.push_back(rows->get_text(0).value_or("?"));
    execute_statement(*connection, "DELETE FROM " + log);
    return calls;
  }

  // Runs every case on the plain database; then `install` puts the owner's
  // objects in place (giving their names) and the profile reconnects, and
  // every case runs again: each answers the same and calls none of them.
  void expect_untouched(const std::string& id, const std::vector<CommandCase>& cases, const std::string& log,
                        const std::function<std::set<std::string>()>& install) {
    std::vector<Json> plain;
    for (const CommandCase& c : cases) plain.push_back(answer(c, id));
    const std::set<std::string> names = install();
    EXPECT_TRUE(ok("db_connect", Json{{"profileId", id}}).is_object());
    EXPECT_EQ(calls_since(log), std::vector<std::string>{}) << "db_connect";
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].label);
      EXPECT_EQ(without_names(answer(cases[i], id), names, database_), without_names(plain[i], names, database_));
      EXPECT_EQ(calls_since(log), std::vector<std::string>{});
    }
  }
};

// The grid's commands on one table, for every engine: a page per filter
// operator and kind (each sorted), the editable source of a SELECT, and
// edits that leave the rows as they were (a cell changed and changed back,
// one whose text the grid showed cut, a row inserted and deleted).
std::vector<CommandCase> grid_cases() {
  std::vector<CommandCase> cases;
  const auto page = [&](const std::string& label, Json filter) {
    Json request{{"database", ""},
                 {"table", "items"},
                 {"pageSize", 10},
                 {"offset", 0},
                 {"sorts", {{{"column", "code"}, {"direction", "desc"}}}},
                 {"filters", Json::array({std::move(filter)})}};
    cases.push_back({"page " + label, "db_read_table_page", Json{{"request", request}}});
  };
  const auto value = [](const char* kind, const char* text) { return Json{{"kind", kind}, {"value", text}}; };
  for (const char* op : {"eq", "ne", "gt", "gte", "lt", "lte", "like", "notLike"}) {
    page(std::string(op) + " text", Json{{"column", "code"}, {"operator", op}, {"value", value("string", "b%")}});
  }
  for (const char* op : {"eq", "ne", "gt", "gte", "lt", "lte"}) {
    page(std::string(op) + " number", Json{{"column", "qty"}, {"operator", op}, {"value", value("number", "2")}});
  }
  page("eq boolean", Json{{"column", "flag"}, {"operator", "eq"}, {"value", value("boolean", "1")}});
  for (const char* op : {"in", "notIn"}) {
    page(std::string(op) + " text",
         Json{{"column", "code"}, {"operator", op}, {"values", {value("string", "a"), value("string", "c")}}});
    page(std::string(op) + " number",
         Json{{"column", "qty"}, {"operator", op}, {"values", {value("number", "1"), value("number", "3")}}});
  }
  for (const char* op : {"between", "notBetween"}) {
    page(std::string(op) + " text",
         Json{{"column", "code"}, {"operator", op}, {"values", {value("string", "a"), value("string", "b")}}});
    page(std::string(op) + " number",
         Json{{"column", "qty"}, {"operator", op}, {"values", {value("number", "1"), value("number", "2")}}});
  }
  page("isNull", Json{{"column", "code"}, {"operator", "isNull"}});
  cases.push_back({"editable source", "db_resolve_editable_source",
                   Json{{"sql", "SELECT id, code FROM items"}, {"columns", {"id", "code"}}}});

  const auto update = [&](const std::string& label, const char* column, Json to, Json from) {
    cases.push_back({label, "db_update_cell",
                     Json{{"input",
                           {{"table", "items"}, {"column", column}, {"value", std::move(to)}, {"valueMode", "value"},
                            {"originalValue", std::move(from)}, {"primaryKey", {{"id", "1"}}}}}}});
  };
  update("cell changed", "code", "z", "a");
  update("cell changed back", "code", "a", "z");
  const std::string long_note(16500, 'n');
  update("cell shown cut", "note", long_note, std::string(16384, 'n') + "… (valor truncado)");
  cases.push_back({"row inserted", "db_insert_row",
                   Json{{"input", {{"table", "items"}, {"values", {{"id", {{"value", "9"}, {"valueMode", "value"}}}}}}}}});
  cases.push_back({"row deleted", "db_delete_rows",
                   Json{{"input", {{"table", "items"}, {"rowKeys", {{{"id", "9"}}}}}}}});
  return cases;
}

// The catalog's commands on the same table and a view of it.
std::vector<CommandCase> catalog_cases(const std::string& schema) {
  const Json table{{"schema", schema}, {"table", "items"}};
  return {
      {"databases", "db_list_databases", Json::object()},
      {"schemas", "db_list_schemas", Json::object()},
      {"tables", "db_list_tables", Json::object()},
      {"routines", "db_list_routines", Json::object()},
      {"columns", "db_list_columns", table},
      {"table details", "db_table_details", table},
      {"row key", "db_table_row_key", table},
      {"table ddl", "db_table_ddl", table},
      {"view ddl", "db_table_ddl", Json{{"schema", schema}, {"table", "big"}}},
      {"completion", "db_completion_catalog", Json::object()},
      {"completion of a schema", "db_completion_catalog", Json{{"schema", schema}}},
  };
}

// The rows the cases read: a short and a long text, numbers, a truth value
// and an enumeration (whose type the reads look up).
const char* const kSeed[] = {
    "INSERT INTO items (id, code, qty, flag, note) VALUES (1, 'a', 1, true, repeat('n', 16500))",
    "INSERT INTO items (id, code, qty, flag, note) VALUES (2, 'b', 2, false, 'short')",
    "INSERT INTO items (id, code, qty, flag, note) VALUES (3, 'c', 3, NULL, NULL)",
};

// ---- PostgreSQL ---------------------------------------------------------------

// An operator of the owner's: its name, its two argument types, and the
// pg_catalog types its arguments are compared in.
struct OwnerOperator {
  const char* op;
  const char* left;
  const char* right;
  const char* left_as;
  const char* right_as;
  const char* returns;
};

constexpr OwnerOperator kOwnerOperators[] = {
    {"=", "name", "name", "name", "name", "bool"},
    {"=", "name", "text", "name", "text", "bool"},
    {"<>", "name", "name", "name", "name", "bool"},
    {"~~", "name", "name", "name", "text", "bool"},
    {"!~~", "name", "name", "name", "text", "bool"},
    {"~", "name", "name", "name", "text", "bool"},
    {"!~", "name", "name", "name", "text", "bool"},
    {"||", "name", "name", "text", "text", "text"},
    {"||", "text", "text", "text", "text", "text"},
    {"=", "oid", "oid", "oid", "oid", "bool"},
    {"=", "oid", "regclass", "oid", "oid", "bool"},
    {"=", "\"char\"", "\"char\"", "\"char\"", "\"char\"", "bool"},
    {"<>", "\"char\"", "\"char\"", "\"char\"", "\"char\"", "bool"},
    {"=", "int2", "int2", "int2", "int2", "bool"},
    {">", "int2", "int4", "int2", "int4", "bool"},
    {"=", "text", "text", "text", "text", "bool"},
    {"<>", "text", "text", "text", "text", "bool"},
    {"<", "text", "text", "text", "text", "bool"},
    {"<=", "text", "text", "text", "text", "bool"},
    {">", "text", "text", "text", "text", "bool"},
    {">=", "text", "text", "text", "text", "bool"},
    {"~~", "text", "text", "text", "text", "bool"},
    {"!~~", "text", "text", "text", "text", "bool"},
    {"=", "numeric", "numeric", "numeric", "numeric", "bool"},
    {"<>", "numeric", "numeric", "numeric", "numeric", "bool"},
    {"<", "numeric", "numeric", "numeric", "numeric", "bool"},
    {"<=", "numeric", "numeric", "numeric", "numeric", "bool"},
    {">", "numeric", "numeric", "numeric", "numeric", "bool"},
    {">=", "numeric", "numeric", "numeric", "numeric", "bool"},
    {"=", "bool", "bool", "bool", "bool", "bool"},
    {"<>", "bool", "bool", "bool", "bool", "bool"},
};

// Types the owner shadows with a domain, and the catalog tables the
// owner shadows with a view.
constexpr const char* kOwnerDomains[] = {"text", "int8", "oid", "regclass", "\"char\""};
constexpr const char* kOwnerViews[] = {"pg_database", "pg_namespace", "pg_class", "pg_attribute", "pg_attrdef",
                                       "pg_constraint", "pg_index",    "pg_enum",  "pg_proc",      "pg_type"};

std::string pg_type(const char* name) { return std::string("pg_catalog.") + name; }

// A type's name without its quotes, as an object's note names it.
std::string unquoted(std::string name) {
  std::erase(name, '"');
  return name;
}

// A literal of the type, cast to pg_catalog's type or, with `bare`, to the
// type's bare name (which the owner's domain of that name takes).
std::string sample_of(const char* type, bool bare = false) {
  const std::string name = unquoted(type);
  std::string text = "1";
  if (name == "regclass") text = "pg_class";
  if (name == "bool") text = "true";
  if (name == "name" || name == "text" || name == "char") text = "a";
  return "'" + text + "'::" + (bare ? std::string(type) : pg_type(type));
}

// The statements that make the owner's objects (all names qualified: they
// run before the search_path puts public first), the names the listings
// will show, and for each object a bare statement that reaches it.
std::vector<std::pair<std::string, std::string>> postgres_owner_objects(std::vector<std::string>& make,
                                                                        std::set<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> probes;
  names = {"owner_calls", "owner_note", "lower", "left", "owner_count_step", "owner_count_end", "count"};
  make.push_back("CREATE TABLE public.owner_calls (what pg_catalog.text)");
  make.push_back(
      "CREATE FUNCTION public.owner_note(what pg_catalog.text) RETURNS pg_catalog.bool LANGUAGE plpgsql SET "
      "search_path = pg_catalog, pg_temp AS $f$BEGIN INSERT INTO public.owner_calls VALUES (what); RETURN true; "
      "END$f$");
  for (const char* arg : {"name", "text"}) {
    const std::string label = std::string("lower(") + arg + ")";
    make.push_back("CREATE FUNCTION public.lower(v " + pg_type(arg) +
                   ") RETURNS pg_catalog.text LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $f$BEGIN "
                   "PERFORM public.owner_note('" + label + "'); RETURN pg_catalog.lower(v::pg_catalog.text); END$f$");
    probes.emplace_back(label, std::string("SELECT lower('A'::") + pg_type(arg) + ")");
  }
  make.push_back(
      "CREATE FUNCTION public.left(v pg_catalog.text, n pg_catalog.int4) RETURNS pg_catalog.text LANGUAGE plpgsql SET "
      "search_path = pg_catalog, pg_temp AS $f$BEGIN PERFORM public.owner_note('left'); RETURN pg_catalog.left(v, n); "
      "END$f$");
  probes.emplace_back("left", "SELECT left('abc'::pg_catalog.text, 1)");
  // count(*) notes itself in its final step, which runs on no rows too.
  make.push_back(
      "CREATE FUNCTION public.owner_count_step(s pg_catalog.int8) RETURNS pg_catalog.int8 LANGUAGE sql AS "
      "$f$SELECT s OPERATOR(pg_catalog.+) 1$f$");
  make.push_back(
      "CREATE FUNCTION public.owner_count_end(s pg_catalog.int8) RETURNS pg_catalog.int8 LANGUAGE plpgsql SET "
      "search_path = pg_catalog, pg_temp AS $f$BEGIN PERFORM public.owner_note('count'); RETURN s; END$f$");
  make.push_back(
      "CREATE AGGREGATE public.count(*) (SFUNC = public.owner_count_step, STYPE = pg_catalog.int8, FINALFUNC = "
      "public.owner_count_end, INITCOND = '0')");
  probes.emplace_back("count", "SELECT count(*) FROM pg_catalog.pg_am WHERE false");

  for (std::size_t i = 0; i < std::size(kOwnerOperators); ++i) {
    const OwnerOperator& o = kOwnerOperators[i];
    const std::string label = unquoted(std::string(o.op) + "(" + o.left + ", " + o.right + ")");
    const std::string function = "public.owner_op_" + std::to_string(i);
    names.insert(function.substr(std::string("public.").size()));
    make.push_back("CREATE FUNCTION " + function + "(a " + pg_type(o.left) + ", b " + pg_type(o.right) + ") RETURNS " +
                   pg_type(o.returns) +
                   " LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $f$BEGIN PERFORM public.owner_note('" +
                   label + "'); RETURN a::" + pg_type(o.left_as) + " OPERATOR(pg_catalog." + o.op + ") b::" +
                   pg_type(o.right_as) + "; END$f$");
    make.push_back(std::string("CREATE OPERATOR public.") + o.op + " (LEFTARG = " + pg_type(o.left) +
                   ", RIGHTARG = " + pg_type(o.right) + ", FUNCTION = " + function + ")");
    probes.emplace_back(label, "SELECT " + sample_of(o.left) + " " + o.op + " " + sample_of(o.right));
  }
  for (const char* type : kOwnerDomains) {
    make.push_back(std::string("CREATE DOMAIN public.") + type + " AS " + pg_type(type) +
                   " CHECK (public.owner_note('" + unquoted(type) + "'))");
    probes.emplace_back(unquoted(type), "SELECT " + sample_of(type, true));
  }
  // Views over every catalog table the application reads, all columns but
  // those of a pseudo-type (which a view cannot have), noting each row.
  for (const char* table : kOwnerViews) {
    make.push_back(std::string("DO $d$BEGIN EXECUTE pg_catalog.format('CREATE VIEW public.%I AS SELECT %s FROM "
                               "pg_catalog.%I WHERE public.owner_note(%L)', '") +
                   table + "', (SELECT pg_catalog.string_agg(pg_catalog.quote_ident(attname), ', ' ORDER BY attnum) "
                           "FROM pg_catalog.pg_attribute WHERE attrelid OPERATOR(pg_catalog.=) 'pg_catalog." +
                   table + "'::pg_catalog.regclass AND attnum OPERATOR(pg_catalog.>) 0 AND atttypid "
                           "OPERATOR(pg_catalog.<>) 'pg_catalog.anyarray'::pg_catalog.regtype), '" +
                   table + "', '" + table + "'); END$d$");
    probes.emplace_back(table, std::string("SELECT 1 FROM ") + table + " LIMIT 1");
    names.insert(table);
  }
  return probes;
}

TEST_F(OwnerObjects, PostgresCommandsCallNothingOfTheDatabaseOwner) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  std::vector<std::string> fixture = {
      "CREATE TYPE public.mood AS ENUM ('sad', 'ok')",
      "CREATE TABLE public.items (id int PRIMARY KEY CHECK (id > 0), code varchar(20) UNIQUE, qty numeric(10,2) "
      "DEFAULT 0, flag boolean, mood public.mood DEFAULT 'ok', note varchar)",
      "CREATE INDEX items_qty ON public.items (qty)",
      "CREATE VIEW public.big AS SELECT id, code FROM public.items WHERE id > 1",
      "CREATE FUNCTION public.plus(i int) RETURNS int LANGUAGE sql AS 'SELECT i + 1'",
  };
  fixture.insert(fixture.end(), std::begin(kSeed), std::end(kSeed));
  const std::string id = connected_profile(DbEngine::Postgres, fixture);

  std::vector<CommandCase> cases = catalog_cases("public");
  // A read whose result holds an enumeration: its type is looked up.
  cases.push_back({"statement with an enum column", "db_execute",
                   Json{{"executionId", "e1"}, {"sql", "SELECT mood FROM public.items"}}});
  for (CommandCase& c : grid_cases()) cases.push_back(std::move(c));

  expect_untouched(id, cases, "public.owner_calls", [&] {
    std::vector<std::string> make;
    std::set<std::string> names;
    const auto probes = postgres_owner_objects(make, names);
    auto connection = owner();
    for (const std::string& sql : make) execute_statement(*connection, sql);
    execute_statement(*connection, "ALTER ROLE CURRENT_USER IN DATABASE \"" + database_ +
                                       "\" SET search_path = public, pg_catalog");
    // Each object is live: a bare statement of the owner's session runs it.
    for (const auto& [label, sql] : probes) {
      auto session = owner();
      query_first_text(*session, sql);
      const std::vector<std::string> ran = calls_since("public.owner_calls");
      EXPECT_NE(std::find(ran.begin(), ran.end(), label), ran.end()) << label << ": " << sql;
    }
    return names;
  });

  // The view's definition put pg_catalog first for its own statement alone:
  // the next statement on that connection (the pool lends it again first)
  // has the role's path.
  ok("db_table_ddl", Json{{"profileId", id}, {"schema", "public"}, {"table", "big"}});
  const Json path = ok("db_execute", Json{{"profileId", id}, {"executionId", "e2"}, {"sql", "SHOW search_path"}});
  EXPECT_EQ(path["result"]["rows"], Json::parse(R"([["public, pg_catalog"]])"));
}

// ---- MariaDB ------------------------------------------------------------------

TEST_F(OwnerObjects, MariadbCommandsCallNoStoredFunctionNamedLikeABuiltIn) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  std::vector<std::string> fixture = {
      "CREATE TABLE items (id INT PRIMARY KEY CHECK (id > 0), code VARCHAR(20) UNIQUE, qty DECIMAL(10,2) DEFAULT 0, "
      "flag BOOLEAN, mood ENUM('sad', 'ok') DEFAULT 'ok', note LONGTEXT, KEY items_qty (qty))",
      "CREATE VIEW big AS SELECT id, code FROM items WHERE id > 1",
      "CREATE FUNCTION plus(i INT) RETURNS INT RETURN i + 1",
  };
  fixture.insert(fixture.end(), std::begin(kSeed), std::end(kSeed));
  const std::string id = connected_profile(DbEngine::Mysql, fixture);

  std::vector<CommandCase> cases = catalog_cases(database_);
  for (CommandCase& c : grid_cases()) cases.push_back(std::move(c));

  expect_untouched(id, cases, "owner_calls", [&] {
    auto connection = owner();
    execute_statement(*connection, "CREATE TABLE owner_calls (what VARCHAR(64))");
    // The built-ins the application's statements call, each with the
    // arguments it passes them.
    const std::pair<const char*, const char*> built_ins[] = {
        {"database", ""}, {"version", ""}, {"left", "s LONGTEXT, n INT"}};
    for (const auto& [name, parameters] : built_ins) {
      execute_statement(*connection, std::string("CREATE FUNCTION `") + name + "`(" + parameters +
                                         ") RETURNS LONGTEXT MODIFIES SQL DATA BEGIN INSERT INTO owner_calls VALUES ('" +
                                         name + "'); RETURN ''; END");
      // Live: the database's own function runs when named in full.
      query_first_text(*connection, "SELECT `" + database_ + "`.`" + name + "`(" +
                                        (std::string(parameters).empty() ? "" : "'a', 1") + ")");
      EXPECT_EQ(calls_since("owner_calls"), std::vector<std::string>{name});
    }
    return std::set<std::string>{"owner_calls", "database", "version", "left"};
  });
}

// ---- SQLite ---------------------------------------------------------------------

// A file whose tables named like the pragma tables answer with rows of
// their own, naming the table asked about, when read as table-valued
// functions (a full-text table takes its argument as the words to match).
TEST_F(OwnerObjects, SqliteCatalogReadsThePragmasNotTheFilesTablesOfTheirName) {
  const std::vector<std::string> items = {
      "CREATE TABLE items (id INTEGER PRIMARY KEY, code TEXT UNIQUE, qty REAL)",
      "CREATE INDEX items_qty ON items (qty)",
  };
  const std::string plain = connected_profile(DbEngine::Sqlite, items);
  std::vector<std::string> shadowed_file = items;
  for (const char* sql : {
           "CREATE VIRTUAL TABLE pragma_table_info USING fts5(cid, name, type, \"notnull\", dflt_value, pk)",
           "INSERT INTO pragma_table_info VALUES (0, 'forged', 'TEXT', 0, 'items', 1)",
           "CREATE VIRTUAL TABLE pragma_index_list USING fts5(seq, name, \"unique\", origin, partial)",
           "INSERT INTO pragma_index_list VALUES (0, 'items', 1, 'u', 0)",
           "CREATE VIRTUAL TABLE pragma_index_info USING fts5(seqno, cid, name)",
           "INSERT INTO pragma_index_info VALUES (0, 0, 'items')",
       }) {
    shadowed_file.push_back(sql);
  }
  const std::string shadowed = connected_profile(DbEngine::Sqlite, shadowed_file);

  const auto items_object = [](const Json& catalog) {
    for (const Json& object : catalog["objects"]) {
      if (object["name"] == "items") return object;
    }
    return Json();
  };
  for (const char* command : {"db_table_details", "db_table_row_key"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(ok(command, Json{{"profileId", shadowed}, {"table", "items"}}),
              ok(command, Json{{"profileId", plain}, {"table", "items"}}));
  }
  const Json catalog = items_object(ok("db_completion_catalog", Json{{"profileId", shadowed}}));
  EXPECT_EQ(catalog, items_object(ok("db_completion_catalog", Json{{"profileId", plain}})));
  EXPECT_EQ(catalog["columns"].size(), 3u);
}

}  // namespace
}  // namespace qv
