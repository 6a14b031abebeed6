// The catalog commands through the dispatcher against PostgreSQL, MariaDB
// and SQLite: listings, columns, table details and their cache, DDL, the
// completion catalog, the row key, hostile names, and the metadata queue
// against interactive work, time-outs and disconnects.
#include <atomic>
#include <future>
#include <set>

#include "database/catalog.h"
#include "database/metadata_queue.h"
#include "db_profile_fixture.h"
#include "performance/performance.h"
#include "state/app_state.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A hostile name every engine must take as a plain name.
const std::string kHostile = "we\"ird`;]名 x";

class CatalogCommands : public test::DbProfileFixture {
 protected:
  Json table_call(const std::string& command, const std::string& id, const Json& schema, const std::string& table,
                  bool expect_ok = true, const std::string& window = "main") {
    Json args{{"profileId", id}, {"table", table}};
    if (!schema.is_null()) args["schema"] = schema;
    return expect_ok ? ok(command, args, window) : error(command, args, window);
  }

  static std::vector<std::string> names_of(const Json& records) {
    std::vector<std::string> names;
    for (const Json& record : records) names.push_back(record.is_string() ? record.get<std::string>() : record["name"].get<std::string>());
    return names;
  }

  std::uint64_t span_count(const std::string& name) {
    for (const SpanStats& span : performance().snapshot()) {
      if (span.span == name) return span.count;
    }
    return 0;
  }

};

// ---- PostgreSQL -------------------------------------------------------------

const std::vector<std::string> kPostgresFixture = {
    "CREATE SCHEMA shop",
    "CREATE TYPE shop.mood AS ENUM ('sad', 'ok', 'happy')",
    "CREATE TABLE shop.customers (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, region text NOT NULL, "
    "mood shop.mood, moods shop.mood[], UNIQUE (id, region))",
    "CREATE TABLE public.orders (id int, line int, customer_id bigint, region text, total numeric(10,2) DEFAULT 0, "
    "doubled numeric GENERATED ALWAYS AS (total * 2) STORED, note text, PRIMARY KEY (id, line), CONSTRAINT "
    "orders_customer_fk FOREIGN KEY (customer_id, region) REFERENCES shop.customers (id, region), CONSTRAINT positive "
    "CHECK (total >= 0))",
    "CREATE INDEX orders_lower_note ON public.orders (lower(note))",
    "CREATE INDEX orders_partial ON public.orders (customer_id) WHERE note IS NOT NULL",
    "CREATE TABLE public.measurements (at date NOT NULL, v int) PARTITION BY RANGE (at)",
    "CREATE TABLE public.measurements_2026 PARTITION OF public.measurements FOR VALUES FROM ('2026-01-01') TO "
    "('2027-01-01')",
    "CREATE MATERIALIZED VIEW public.order_totals AS SELECT id, sum(total) AS total FROM public.orders GROUP BY id",
    "CREATE VIEW public.big_orders AS SELECT id, total FROM public.orders WHERE total > 100",
    "CREATE TABLE public.bookings (id int PRIMARY KEY, during tsrange, EXCLUDE USING gist (during WITH &&))",
    "CREATE SEQUENCE public.counter",
    "CREATE TABLE public.\"B\" (x int)",
    "CREATE TABLE public.\"A_1\" (x int)",
    "CREATE TABLE public.a (x int CONSTRAINT zz_pk PRIMARY KEY, y int CONSTRAINT aa_unique UNIQUE)",
    "CREATE TABLE shop.\"we\"\"ird`;]名 x\" (\"co\"\"l\" int PRIMARY KEY)",
    "CREATE FUNCTION shop.add1(i int) RETURNS int LANGUAGE sql AS 'SELECT i + 1'",
    "CREATE PROCEDURE public.noop() LANGUAGE sql AS 'SELECT 1'",
};

TEST_F(CatalogCommands, PostgresListingsAndColumns) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = connected_profile(DbEngine::Postgres, kPostgresFixture);
  const Json databases = ok("db_list_databases", Json{{"profileId", id}});
  EXPECT_NE(std::find(databases.begin(), databases.end(), Json(database_)), databases.end());
  EXPECT_EQ(std::find(databases.begin(), databases.end(), Json("template0")), databases.end());
  EXPECT_TRUE(std::is_sorted(databases.begin(), databases.end()));
  EXPECT_EQ(ok("db_list_schemas", Json{{"profileId", id}}), (Json{"public", "shop"}));

  const Json tables = ok("db_list_tables", Json{{"profileId", id}});
  Json expected = Json::array();
  for (const auto& [schema, name, kind] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"public", "A_1", "table"},
           {"public", "B", "table"},
           {"public", "a", "table"},
           {"public", "big_orders", "view"},
           {"public", "bookings", "table"},
           {"public", "measurements", "table"},
           {"public", "measurements_2026", "table"},
           {"public", "order_totals", "view"},
           {"public", "orders", "table"},
           {"shop", "customers", "table"},
           {"shop", kHostile, "table"}}) {
    expected.push_back(Json{{"schema", schema}, {"name", name}, {"kind", kind}});
  }
  // The server's collation may order A_1, B and a otherwise; the records
  // themselves must be exactly these.
  Json sorted_tables = tables;
  std::sort(sorted_tables.begin(), sorted_tables.end(),
            [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
  std::sort(expected.begin(), expected.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
  EXPECT_EQ(sorted_tables, expected);
  EXPECT_EQ(ok("db_list_routines", Json{{"profileId", id}}),
            (Json{{{"schema", "public"}, {"name", "noop"}, {"kind", "procedure"}},
                  {{"schema", "shop"}, {"name", "add1"}, {"kind", "function"}}}));

  const Json customers = table_call("db_list_columns", id, "shop", "customers");
  ASSERT_EQ(customers.size(), 4u);
  EXPECT_EQ(customers[0], (Json{{"name", "id"}, {"dataType", "bigint"}, {"nullable", false}, {"default", nullptr},
                                {"allowedValues", Json::array()}}));
  EXPECT_EQ(customers[2]["allowedValues"], (Json{"sad", "ok", "happy"}));
  EXPECT_EQ(customers[3]["allowedValues"], Json::array());  // an array of the enum
  EXPECT_EQ(customers[3]["dataType"], "shop.mood[]");
  // No schema means public; an empty schema is a schema of its own.
  const Json orders = table_call("db_list_columns", id, nullptr, "orders");
  EXPECT_EQ(names_of(orders), (std::vector<std::string>{"id", "line", "customer_id", "region", "total", "doubled", "note"}));
  EXPECT_EQ(orders[4]["default"], "0");
  EXPECT_EQ(table_call("db_list_columns", id, "", "orders"), Json::array());
  EXPECT_EQ(table_call("db_list_columns", id, nullptr, "missing"), Json::array());
  // Hostile names are bound values, never SQL.
  EXPECT_EQ(names_of(table_call("db_list_columns", id, "shop", kHostile)), std::vector<std::string>{"co\"l"});
  EXPECT_EQ(table_call("db_table_details", id, "shop", kHostile)["constraints"][0]["columns"], Json{"co\"l"});
  // A NUL reaches the server as part of the bound value, which refuses it.
  EXPECT_EQ(table_call("db_list_columns", id, std::string("sh\0op", 5), "customers", false)["sqlState"], "22021");
}

TEST_F(CatalogCommands, PostgresTableDetailsAndTheirCache) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = connected_profile(DbEngine::Postgres, kPostgresFixture);
  performance().reset();
  const Json details = table_call("db_table_details", id, nullptr, "orders");
  EXPECT_EQ(names_of(details["columns"]).size(), 7u);
  const Json& constraints = details["constraints"];
  ASSERT_EQ(names_of(constraints), (std::vector<std::string>{"orders_customer_fk", "orders_pkey", "positive"}));
  EXPECT_EQ(constraints[0], (Json{{"name", "orders_customer_fk"}, {"kind", "foreign key"},
                                  {"columns", {"customer_id", "region"}}, {"reference", "shop.customers(id, region)"}}));
  EXPECT_EQ(constraints[1]["reference"], nullptr);
  EXPECT_EQ(constraints[1]["columns"], (Json{"id", "line"}));
  EXPECT_EQ(constraints[2]["kind"], "check");
  EXPECT_EQ(constraints[2]["reference"].get<std::string>().rfind("CHECK (total >= ", 0), 0u);
  const Json& indexes = details["indexes"];
  ASSERT_EQ(names_of(indexes), (std::vector<std::string>{"orders_lower_note", "orders_partial", "orders_pkey"}));
  EXPECT_EQ(indexes[0]["columns"], Json::array());  // made of an expression only
  EXPECT_NE(indexes[0]["definition"].get<std::string>().find("lower(note)"), std::string::npos);
  EXPECT_EQ(indexes[1]["columns"], Json{"customer_id"});
  EXPECT_EQ(indexes[2]["unique"], true);
  EXPECT_EQ(span_count("db.metadata.table_details"), 1u);

  // Asked again: from the cache, the same answer.
  EXPECT_EQ(table_call("db_table_details", id, nullptr, "orders"), details);
  EXPECT_EQ(span_count("db.metadata.table_details.cache_hit"), 1u);
  // "public" given is another key, read from the same schema.
  EXPECT_EQ(table_call("db_table_details", id, "public", "orders"), details);
  EXPECT_EQ(span_count("db.metadata.table_details"), 2u);

  // Another window keeps its own entries through this window's invalidation.
  ASSERT_TRUE(ok("db_connect", Json{{"profileId", id}}, "workspace-1").is_object());
  table_call("db_table_details", id, nullptr, "orders", true, "workspace-1");
  EXPECT_EQ(span_count("db.metadata.table_details"), 3u);
  EXPECT_EQ(ok("db_invalidate_metadata", Json{{"profileId", id}}), nullptr);
  table_call("db_table_details", id, nullptr, "orders");
  EXPECT_EQ(span_count("db.metadata.table_details"), 4u);
  table_call("db_table_details", id, nullptr, "orders", true, "workspace-1");
  EXPECT_EQ(span_count("db.metadata.table_details.cache_hit"), 2u);

  // A missing table: empty details, cached like any other.
  EXPECT_EQ(table_call("db_table_details", id, nullptr, "missing"),
            (Json{{"columns", Json::array()}, {"constraints", Json::array()}, {"indexes", Json::array()}}));
}

TEST_F(CatalogCommands, TableDetailsCacheStaysBounded) {
  std::vector<std::string> statements;
  for (std::size_t i = 0; i <= kTableDetailsCacheCapacity; ++i) statements.push_back("CREATE TABLE t" + std::to_string(i) + " (x int)");
  const std::string id = connected_profile(DbEngine::Sqlite, statements);
  const auto cached = [&] { return manager().table_details_cache.read([](const auto& cache) { return cache.size(); }); };
  for (std::size_t i = 0; i < kTableDetailsCacheCapacity; ++i) table_call("db_table_details", id, nullptr, "t" + std::to_string(i));
  EXPECT_EQ(cached(), kTableDetailsCacheCapacity);
  table_call("db_table_details", id, nullptr, "t0");  // a hit removes nothing
  EXPECT_EQ(cached(), kTableDetailsCacheCapacity);
  table_call("db_table_details", id, nullptr, "t" + std::to_string(kTableDetailsCacheCapacity));
  EXPECT_EQ(cached(), kTableDetailsCacheCapacity);
  // A generation that cannot grow any more stays where it is.
  const std::string key = database_connection_key("main", id);
  manager().metadata_generations.write([&](auto& generations) { generations[key] = UINT64_MAX; });
  EXPECT_EQ(ok("db_invalidate_metadata", Json{{"profileId", id}}), nullptr);
  EXPECT_EQ(manager().metadata_generations.read([&](const auto& generations) { return generations.at(key); }), UINT64_MAX);
  EXPECT_EQ(cached(), 0u);
}

TEST_F(CatalogCommands, PostgresDdl) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = connected_profile(DbEngine::Postgres, kPostgresFixture);
  const Json orders = table_call("db_table_ddl", id, "public", "orders");
  const std::string sql = orders["sql"].get<std::string>();
  EXPECT_EQ(sql.rfind("CREATE TABLE \"public\".\"orders\" (\n  \"id\" integer NOT NULL,\n", 0), 0u) << sql;
  EXPECT_NE(sql.find("  \"total\" numeric(10,2) DEFAULT 0,\n"), std::string::npos) << sql;
  const std::size_t generated = sql.find("  \"doubled\" numeric GENERATED ALWAYS AS (");
  ASSERT_NE(generated, std::string::npos) << sql;
  EXPECT_LT(sql.find(") STORED,\n", generated), sql.find("\"note\""));
  EXPECT_EQ(sql.find(" DEFAULT (total"), std::string::npos);
  EXPECT_NE(sql.find("  CONSTRAINT \"orders_customer_fk\" FOREIGN KEY"), std::string::npos);
  EXPECT_NE(sql.find(");\n\nCREATE INDEX orders_lower_note ON public.orders USING btree (lower(note));\n\nCREATE INDEX "
                     "orders_partial"),
            std::string::npos)
      << sql;
  EXPECT_EQ(sql.find("orders_pkey ON"), std::string::npos);  // backs the primary key
  EXPECT_EQ(orders["warnings"], Json::array());

  const Json customers = table_call("db_table_ddl", id, "shop", "customers");
  EXPECT_NE(customers["sql"].get<std::string>().find("\"id\" bigint GENERATED ALWAYS AS IDENTITY NOT NULL"),
            std::string::npos);
  EXPECT_EQ(table_call("db_table_ddl", id, "public", "bookings")["warnings"],
            Json{"Há constraints avançadas que não foram reconstruídas nesta visualização."});
  for (const char* view : {"big_orders", "order_totals"}) {
    const std::string text = table_call("db_table_ddl", id, "public", view)["sql"].get<std::string>();
    EXPECT_EQ(text.rfind(std::string("CREATE OR REPLACE VIEW \"public\".\"") + view + "\" AS\n", 0), 0u) << text;
    EXPECT_EQ(text.back(), ';');
    EXPECT_NE(text[text.size() - 2], ';');
  }
  EXPECT_EQ(table_call("db_table_ddl", id, "shop", kHostile)["sql"].get<std::string>().rfind(
                "CREATE TABLE \"shop\".\"we\"\"ird`;]名 x\" (\n  \"co\"\"l\" integer NOT NULL,", 0),
            0u);
  for (const auto& [schema, table] : std::vector<std::pair<Json, std::string>>{
           {nullptr, "orders"}, {"PUBLIC", "orders"}, {"public", "missing"}, {"public", "counter"}}) {
    EXPECT_EQ(table_call("db_table_ddl", id, schema, table, false)["message"], "A tabela selecionada não existe mais.");
  }
}

TEST_F(CatalogCommands, PostgresRowKeyAndCompletion) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = connected_profile(DbEngine::Postgres, kPostgresFixture);
  EXPECT_EQ(table_call("db_table_row_key", id, nullptr, "orders"),
            (Json{{"name", "orders_pkey"}, {"kind", "primary key"}, {"columns", {"id", "line"}}, {"reference", nullptr}}));
  // Constraints come by name: the unique one sorts before the primary key.
  EXPECT_EQ(table_call("db_table_row_key", id, nullptr, "a")["name"], "aa_unique");
  EXPECT_EQ(table_call("db_table_row_key", id, nullptr, "B"), nullptr);
  EXPECT_EQ(table_call("db_table_row_key", id, "shop", kHostile)["columns"], Json{"co\"l"});

  performance().reset();
  const Json catalog = ok("db_completion_catalog", Json{{"profileId", id}, {"schema", "shop"}});
  EXPECT_EQ(catalog["engine"], "postgres");
  EXPECT_EQ(catalog["database"], database_);
  EXPECT_EQ(catalog["schema"], "shop");
  EXPECT_EQ(catalog["identifierQuote"], "\"");
  EXPECT_EQ(catalog["schemas"], Json{"shop"});
  EXPECT_EQ(catalog["routines"], (Json{{{"schema", "shop"}, {"name", "add1"}, {"kind", "function"}}}));
  ASSERT_EQ(names_of(catalog["objects"]), (std::vector<std::string>{"customers", kHostile}));
  EXPECT_EQ(catalog["objects"][0]["qualifiedName"], "shop.customers");
  EXPECT_EQ(catalog["objects"][0]["columns"][1],
            (Json{{"name", "region"}, {"dataType", "text"}, {"nullable", false}, {"default", nullptr},
                  {"allowedValues", Json::array()}}));
  for (const char* span : {"db.metadata.completion.schemas", "db.metadata.completion.routines",
                           "db.metadata.completion.objects", "db.metadata.completion.total"}) {
    EXPECT_EQ(span_count(span), 1u) << span;
  }
  EXPECT_EQ(span_count("db.metadata.wait"), 3u);

  // Without a schema: every object, in byte order of (schema, name).
  const Json all = ok("db_completion_catalog", Json{{"profileId", id}});
  std::vector<std::string> qualified;
  for (const Json& object : all["objects"]) qualified.push_back(object["qualifiedName"].get<std::string>());
  EXPECT_TRUE(std::is_sorted(qualified.begin(), qualified.end()));
  EXPECT_EQ(qualified.front(), "public.A_1");
  EXPECT_EQ(all["schema"], nullptr);
  EXPECT_EQ(ok("db_completion_catalog", Json{{"profileId", id}, {"schema", ""}})["objects"], Json::array());
}

// ---- MariaDB -----------------------------------------------------------------

const std::vector<std::string> kMariadbFixture = {
    "CREATE TABLE customers (id INT, line INT, PRIMARY KEY (id, line))",
    "CREATE TABLE orders (order_id INT, line INT, code VARCHAR(10), mood ENUM('it''s', 'b\\'c') NULL DEFAULT "
    "'it''s', total INT NOT NULL, PRIMARY KEY (order_id, line), UNIQUE KEY uq_code (code), CONSTRAINT fk_orders "
    "FOREIGN KEY (order_id, line) REFERENCES customers (id, line), CONSTRAINT positive CHECK (total >= 0))",
    "CREATE TABLE nopk (a INT, b INT, c INT, UNIQUE KEY b_key (b, a), UNIQUE KEY A_key (c), KEY plain (a))",
    "CREATE TABLE loose (a INT, KEY plain (a))",
    "CREATE VIEW v AS SELECT 1 AS one",
    "CREATE SEQUENCE s",
    "CREATE FUNCTION f() RETURNS INT RETURN 1",
    "CREATE PROCEDURE p() BEGIN END",
    "CREATE TABLE `we\"ird``;]名 x` (`co\"l` INT PRIMARY KEY)",
};

TEST_F(CatalogCommands, MariadbCatalog) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  const std::string id = connected_profile(DbEngine::Mysql, kMariadbFixture);
  const Json databases = ok("db_list_databases", Json{{"profileId", id}});
  EXPECT_NE(std::find(databases.begin(), databases.end(), Json(database_)), databases.end());
  EXPECT_EQ(ok("db_list_schemas", Json{{"profileId", id}}), Json{database_});
  const Json tables = ok("db_list_tables", Json{{"profileId", id}});
  std::map<std::string, std::string> kinds;
  for (const Json& table : tables) {
    EXPECT_EQ(table["schema"], database_);
    kinds[table["name"].get<std::string>()] = table["kind"].get<std::string>();
  }
  // MariaDB lists a sequence with the type SEQUENCE, which holds no "view".
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"customers", "table"}, {"loose", "table"}, {"nopk", "table"},
                                                        {"orders", "table"}, {"s", "table"}, {"v", "view"},
                                                        {kHostile, "table"}}));
  EXPECT_EQ(ok("db_list_routines", Json{{"profileId", id}}),
            (Json{{{"schema", database_}, {"name", "f"}, {"kind", "function"}},
                  {{"schema", database_}, {"name", "p"}, {"kind", "procedure"}}}));

  const Json columns = table_call("db_list_columns", id, "ignored", "orders");
  ASSERT_EQ(columns.size(), 5u);
  EXPECT_EQ(columns[3]["allowedValues"], (Json{"it's", "b'c"}));
  EXPECT_EQ(columns[3]["nullable"], true);
  EXPECT_EQ(columns[4]["nullable"], false);
  EXPECT_EQ(columns[0]["default"], nullptr);

  const Json details = table_call("db_table_details", id, nullptr, "orders");
  EXPECT_EQ(details["constraints"],
            (Json{{{"name", "PRIMARY"}, {"kind", "primary key"}, {"columns", {"order_id", "line"}}, {"reference", nullptr}},
                  {{"name", "fk_orders"},
                   {"kind", "foreign key"},
                   {"columns", {"order_id", "line"}},
                   {"reference", database_ + ".customers(id)"}},
                  {{"name", "positive"}, {"kind", "check"}, {"columns", Json::array()}, {"reference", "`total` >= 0"}},
                  {{"name", "uq_code"}, {"kind", "unique"}, {"columns", {"code"}}, {"reference", nullptr}}}));
  const Json& indexes = details["indexes"];
  ASSERT_GE(indexes.size(), 2u);
  EXPECT_EQ(indexes[0], (Json{{"name", "PRIMARY"}, {"unique", true}, {"columns", {"order_id", "line"}}, {"definition", nullptr}}));
  EXPECT_EQ(indexes.back(), (Json{{"name", "uq_code"}, {"unique", true}, {"columns", {"code"}}, {"definition", nullptr}}));
  const Json loose = table_call("db_table_details", id, nullptr, "loose");
  EXPECT_EQ(loose["indexes"], (Json{{{"name", "plain"}, {"unique", false}, {"columns", {"a"}}, {"definition", nullptr}}}));

  EXPECT_EQ(table_call("db_table_row_key", id, nullptr, "orders")["name"], "PRIMARY");
  EXPECT_EQ(table_call("db_table_row_key", id, nullptr, "nopk"),
            (Json{{"name", "A_key"}, {"kind", "unique"}, {"columns", {"c"}}, {"reference", nullptr}}));
  EXPECT_EQ(table_call("db_table_row_key", id, database_, "loose"), nullptr);
  EXPECT_EQ(table_call("db_table_row_key", id, "  ", kHostile)["columns"], Json{"co\"l"});
  EXPECT_EQ(table_call("db_table_row_key", id, nullptr, std::string("a\0b", 3), false)["message"],
            "Identificador de banco inválido.");

  const Json ddl = table_call("db_table_ddl", id, database_, "orders");
  EXPECT_EQ(ddl["sql"].get<std::string>().rfind("CREATE TABLE `orders` (", 0), 0u);
  EXPECT_EQ(ddl["sql"].get<std::string>().back(), ';');
  EXPECT_EQ(table_call("db_table_ddl", id, database_, "v")["sql"].get<std::string>().find("CREATE"), 0u);
  EXPECT_EQ(table_call("db_table_ddl", id, database_, kHostile)["warnings"], Json::array());
  EXPECT_EQ(table_call("db_table_ddl", id, nullptr, "orders", false)["message"], "A tabela selecionada não existe mais.");

  const Json catalog = ok("db_completion_catalog", Json{{"profileId", id}, {"schema", "other"}});
  EXPECT_EQ(catalog["identifierQuote"], "`");
  EXPECT_EQ(catalog["schemas"], Json::array());
  EXPECT_EQ(catalog["routines"], Json::array());
  EXPECT_EQ(names_of(catalog["objects"]),
            (std::vector<std::string>{"customers", "loose", "nopk", "orders", "s", "v", kHostile}));
  EXPECT_EQ(catalog["objects"][3]["columns"][3]["allowedValues"], (Json{"it's", "b'c"}));
  EXPECT_EQ(catalog["objects"][3]["qualifiedName"], database_ + ".orders");
}

// ---- SQLite ------------------------------------------------------------------

TEST_F(CatalogCommands, SqliteCatalog) {
  const std::string id = connected_profile(
      DbEngine::Sqlite,
      {"CREATE TABLE customers (id INTEGER PRIMARY KEY, code TEXT UNIQUE)",
       "CREATE TABLE items (b INT, a INT, cust INT REFERENCES customers (id), other TEXT REFERENCES customers (code), "
       "note, PRIMARY KEY (b, a))",
       "CREATE UNIQUE INDEX items_note ON items (note)", "CREATE TABLE \"we\"\"ird`;]名 x\" (x INT NOT NULL DEFAULT 3)",
       "CREATE VIEW v AS SELECT 1 AS one", "CREATE TABLE sqlite (x)", "CREATE TABLE sqliteX (x)",
       "CREATE TABLE auto (id INTEGER PRIMARY KEY AUTOINCREMENT)"});
  EXPECT_EQ(ok("db_list_databases", Json{{"profileId", id}}), Json{database_});
  EXPECT_EQ(ok("db_list_schemas", Json{{"profileId", id}}), Json{"main"});
  EXPECT_EQ(ok("db_list_routines", Json{{"profileId", id}}), Json::array());
  const Json tables = ok("db_list_tables", Json{{"profileId", id}});
  EXPECT_EQ(names_of(tables), (std::vector<std::string>{"auto", "customers", "items", "sqlite", "v", kHostile}));
  EXPECT_EQ(tables[4], (Json{{"schema", nullptr}, {"name", "v"}, {"kind", "view"}}));

  EXPECT_EQ(table_call("db_list_columns", id, "whatever", kHostile),
            (Json{{{"name", "x"}, {"dataType", "INT"}, {"nullable", false}, {"default", "3"}, {"allowedValues", Json::array()}}}));
  EXPECT_EQ(table_call("db_list_columns", id, nullptr, "items")[4]["dataType"], "");
  for (const std::string& bad : {std::string(), std::string("a\0b", 3)}) {
    EXPECT_EQ(table_call("db_list_columns", id, nullptr, bad, false)["message"], "Nome de tabela inválido.");
    EXPECT_EQ(table_call("db_table_details", id, nullptr, bad, false)["message"], "Nome de tabela inválido.");
  }

  const Json details = table_call("db_table_details", id, nullptr, "items");
  const Json& constraints = details["constraints"];
  // The primary key's automatic index and a CREATE UNIQUE INDEX are indexes
  // only, not unique constraints.
  ASSERT_EQ(names_of(constraints), (std::vector<std::string>{"PRIMARY", "fk_items_0", "fk_items_1"}));
  EXPECT_EQ(constraints[0]["columns"], (Json{"b", "a"}));
  std::set<std::string> references;
  for (const Json& key : {constraints[1], constraints[2]}) {
    EXPECT_EQ(key["kind"], "foreign key");
    EXPECT_EQ(key["columns"].size(), 1u);
    references.insert(key["reference"].get<std::string>());
  }
  EXPECT_EQ(references, (std::set<std::string>{"customers(id)", "customers(code)"}));
  EXPECT_EQ(names_of(details["indexes"]), (std::vector<std::string>{"items_note", "sqlite_autoindex_items_1"}));
  EXPECT_EQ(details["indexes"][0]["definition"], "CREATE UNIQUE INDEX items_note ON items (note)");
  EXPECT_EQ(details["indexes"][1]["columns"], (Json{"b", "a"}));
  const Json customer_details = table_call("db_table_details", id, nullptr, "customers");
  EXPECT_EQ(customer_details["constraints"],
            (Json{{{"name", "PRIMARY"}, {"kind", "primary key"}, {"columns", {"id"}}, {"reference", nullptr}},
                  {{"name", "sqlite_autoindex_customers_1"}, {"kind", "unique"}, {"columns", {"code"}}, {"reference", nullptr}}}));
  EXPECT_EQ(customer_details["indexes"],
            (Json{{{"name", "sqlite_autoindex_customers_1"}, {"unique", true}, {"columns", {"code"}}, {"definition", nullptr}}}));

  EXPECT_EQ(table_call("db_table_row_key", id, nullptr, "items")["name"], "PRIMARY");
  EXPECT_EQ(table_call("db_table_row_key", id, nullptr, "v"), nullptr);
  EXPECT_EQ(table_call("db_table_row_key", id, nullptr, kHostile), nullptr);

  EXPECT_EQ(table_call("db_table_ddl", id, nullptr, "customers"),
            (Json{{"sql", "CREATE TABLE customers (id INTEGER PRIMARY KEY, code TEXT UNIQUE);"}, {"warnings", Json::array()}}));
  EXPECT_EQ(table_call("db_table_ddl", id, "main", kHostile)["sql"],
            "CREATE TABLE \"we\"\"ird`;]名 x\" (x INT NOT NULL DEFAULT 3);");
  for (const auto& [schema, table] : std::vector<std::pair<Json, std::string>>{
           {"other", "customers"}, {nullptr, "sqlite_sequence"}, {nullptr, "missing"}}) {
    EXPECT_EQ(table_call("db_table_ddl", id, schema, table, false)["message"], "A tabela selecionada não existe mais.");
  }

  const Json catalog = ok("db_completion_catalog", Json{{"profileId", id}});
  EXPECT_EQ(catalog["schemas"], Json{"main"});
  EXPECT_EQ(catalog["objects"][0],
            (Json{{"schema", nullptr}, {"name", "auto"}, {"kind", "table"}, {"qualifiedName", "auto"},
                  {"columns", {{{"name", "id"}, {"dataType", "INTEGER"}, {"nullable", true}, {"default", nullptr}, {"allowedValues", Json::array()}}}}}));
}

// ---- the queue against interactive work -------------------------------------

TEST_F(CatalogCommands, CatalogWaitsForInteractiveWorkAndEveryPathFreesTheQueue) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  const std::string id = connected_profile(DbEngine::Mysql, kMariadbFixture);
  const std::string key = database_connection_key("main", id);
  const auto runs_at_once = [&](const std::string& after) {
    std::future<test::CallAnswer> answer = start("db_list_tables", Json{{"profileId", id}});
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the queue stayed blocked after " << after;
    EXPECT_TRUE(answer.get().ok) << after;
  };

  // A catalog request held back by a table page, answered once it ends.
  {
    std::optional<InteractiveMark> page(raise_interactive_mark(manager(), key));
    std::future<test::CallAnswer> held = start("db_list_tables", Json{{"profileId", id}});
    EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
    page.reset();
    ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(held.get().ok);
  }

  // The row key on a missing table fails and lowers its mark.
  EXPECT_EQ(table_call("db_table_row_key", id, nullptr, "missing", false)["sqlState"], "42S02");
  runs_at_once("a failed row key");

  // A request queued behind interactive work while the profile disconnects.
  {
    std::optional<InteractiveMark> page(raise_interactive_mark(manager(), key));
    std::future<test::CallAnswer> queued = start("db_list_schemas", Json{{"profileId", id}});
    EXPECT_EQ(queued.wait_for(100ms), std::future_status::timeout);
    ok("db_disconnect", Json{{"profileId", id}});
    page.reset();
    ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
    const test::CallAnswer answer = queued.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["message"], "Conecte este perfil de banco de dados antes de usá-lo.");
  }
  ASSERT_TRUE(ok("db_connect", Json{{"profileId", id}}).is_object());
  runs_at_once("a disconnect while queued");
}

TEST_F(CatalogCommands, StatementPastItsLimitIsStoppedOnTheServer) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = connected_profile(DbEngine::Postgres, kPostgresFixture);
  DbConnectSettings settings = test::server_settings(DbEngine::Postgres);
  settings.database = database_;
  auto locker = test::open_connection(settings);
  const auto catalog_reads_running = [&] {
    return query_first_text(*locker, "SELECT COUNT(*) FROM pg_catalog.pg_stat_activity WHERE state = 'active' AND "
                                     "query LIKE 'SELECT n.nspname, c.relname%'") != "0";
  };
  // Every read of the class catalog waits behind this lock.
  locker->begin();
  execute_statement(*locker, "LOCK TABLE pg_catalog.pg_class IN ACCESS EXCLUSIVE MODE");
  override_wait("db.catalog.statement_limit", 300ms);
  const Json timed_out = error("db_list_tables", Json{{"profileId", id}});
  EXPECT_EQ(timed_out["kind"], "timeout");
  EXPECT_EQ(timed_out["message"], "O servidor não respondeu a tempo.");
  EXPECT_EQ(timed_out["suggestion"], "Verifique sua conexão de rede ou tente novamente em instantes.");
  EXPECT_TRUE(eventually([&] { return !catalog_reads_running(); }, 5s));
  locker->rollback();
  clear_wait_overrides();
  // The next request of the key runs at once, on a clean connection.
  std::future<test::CallAnswer> next = start("db_list_tables", Json{{"profileId", id}});
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  const test::CallAnswer answer = next.get();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value.size(), 11u);
}

TEST_F(CatalogCommands, RequestsOfAnotherWindowOrWithoutConnectionAreRefused) {
  const std::string id = connected_profile(DbEngine::Sqlite, {"CREATE TABLE t (x)"});
  for (const char* command : {"db_list_databases", "db_list_schemas", "db_list_tables", "db_list_routines",
                              "db_completion_catalog"}) {
    EXPECT_EQ(error(command, Json{{"profileId", id}}, "workspace-1")["message"],
              "Conecte este perfil de banco de dados antes de usá-lo.")
        << command;
  }
  for (const char* command : {"db_list_columns", "db_table_details", "db_table_ddl", "db_table_row_key"}) {
    EXPECT_EQ(table_call(command, id, nullptr, "t", false, "workspace-1")["message"],
              "Conecte este perfil de banco de dados antes de usá-lo.")
        << command;
  }
  EXPECT_EQ(error("db_list_schemas", Json::object()),
            "invalid args `profileId` for command `db_list_schemas`: command db_list_schemas missing required key "
            "profileId");
  // Invalidation needs no connection: the key's generation starts at 1.
  EXPECT_EQ(ok("db_invalidate_metadata", Json{{"profileId", "nobody"}}), nullptr);
  EXPECT_EQ(manager().metadata_generations.read(
                [](const auto& generations) { return generations.at(database_connection_key("main", "nobody")); }),
            1u);
}

}  // namespace
}  // namespace qv
