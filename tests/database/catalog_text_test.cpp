// The catalog's text rules that need no server: identifier quoting, MySQL
// enumeration labels, object kinds, the MySQL row-key choice and the
// rebuilt PostgreSQL CREATE TABLE text.
#include <gtest/gtest.h>

#include "database/catalog.h"
#include "database/catalog_query.h"
#include "database/identifiers.h"
#include "json/decode.h"
#include "json/json.h"

namespace qv {
namespace {

using Names = std::vector<std::string>;

std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const AppError& error) {
    return error.message;
  }
  return "(no error)";
}

TEST(CatalogText, IdentifierQuoting) {
  struct Case {
    IdentifierQuoting style;
    std::optional<std::string> schema;
    std::string table;
    std::string quoted;
  };
  const Case cases[] = {
      {IdentifierQuoting::Mysql, std::nullopt, "a`b", "`a``b`"},
      {IdentifierQuoting::Standard, std::nullopt, "a\"b", "\"a\"\"b\""},
      {IdentifierQuoting::Mysql, "  shop ", "t", "`shop`.`t`"},
      {IdentifierQuoting::Mysql, " \t ", "t", "`t`"},
      {IdentifierQuoting::Standard, "s\"]", "x;y", "\"s\"\"]\".\"x;y\""},
      {IdentifierQuoting::Standard, "", "名", "\"名\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote_qualified_table_name(c.style, c.schema, c.table), c.quoted) << c.table;
  }
  const std::string nul("a\0b", 3);
  for (const auto& [schema, table] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, ""}, {std::nullopt, nul}, {nul, "t"}}) {
    EXPECT_EQ(message_of([&] { quote_qualified_table_name(IdentifierQuoting::Mysql, schema, table); }),
              "Identificador de banco inválido.");
  }
  EXPECT_EQ(quote_sqlite_table_name(" "), "\" \"");
  EXPECT_EQ(quote_sqlite_table_name("we\"ird"), "\"we\"\"ird\"");
  EXPECT_EQ(message_of([] { quote_sqlite_table_name(""); }), "Nome de tabela inválido.");
  EXPECT_EQ(message_of([&] { quote_sqlite_table_name(nul); }), "Nome de tabela inválido.");
}

TEST(CatalogText, MysqlEnumerationLabels) {
  const std::pair<std::string, Names> cases[] = {
      {"ENUM('a','b')", {"a", "b"}},
      {"  enum('a', 'b' ,'c')  ", {"a", "b", "c"}},
      {"enum('it''s')", {"it's"}},
      {"enum('b\\'c')", {"b'c"}},
      {"enum('a,b')", {"a,b"}},
      {"enum('a' 'b')", {}},
      {"enum(a)", {}},
      {"enum('a)", {}},
      {"enum('a\\", {}},
      {"enum()", {}},
      {"set('a','b')", {}},
      {"enumeration('a')", {}},
      {"varchar(10)", {}},
  };
  for (const auto& [type, labels] : cases) EXPECT_EQ(parse_mysql_enum_values(type), labels) << type;
}

TEST(CatalogText, ObjectKindsAndJoinedNames) {
  EXPECT_EQ(classify_object_kind("BASE TABLE"), "table");
  EXPECT_EQ(classify_object_kind("SYSTEM VIEW"), "view");
  EXPECT_EQ(classify_object_kind("View"), "view");
  EXPECT_EQ(classify_object_kind(""), "table");
  EXPECT_EQ(classify_object_kind("SEQUENCE"), "table");
  EXPECT_EQ(split_unit_separated("a\x1f\x1f" "b\x1f"), (Names{"a", "b"}));
  EXPECT_EQ(split_unit_separated(""), Names{});
}

TEST(CatalogText, MysqlRowKeyChoice) {
  EXPECT_EQ(choose_mysql_row_key({}), std::nullopt);
  const MysqlIndexColumns with_primary{
      {"A_unique", {{1, "x"}}}, {"PRIMARY", {{2, "b"}, {1, "a"}}}, {"b_unique", {{1, "y"}}}};
  EXPECT_EQ(choose_mysql_row_key(with_primary), (DbConstraint{"PRIMARY", "primary key", {"a", "b"}, std::nullopt}));
  const MysqlIndexColumns uniques{{"b_key", {{1, "b"}, {2, "a"}}}, {"A_key", {{1, "c"}}}};
  EXPECT_EQ(choose_mysql_row_key(uniques), (DbConstraint{"A_key", "unique", {"c"}, std::nullopt}));
  const MysqlIndexColumns lower_primary{{"Primary", {{1, "id"}}}, {"A", {{1, "x"}}}};
  EXPECT_EQ(choose_mysql_row_key(lower_primary)->kind, "primary key");
}

TEST(CatalogText, RebuiltCreateTable) {
  const std::vector<DbDdlColumn> columns{
      {"id", "bigint", true, "nextval('x')", "a", ""},
      {"status", "text", true, "'new'::text", "", ""},
      {"note", "text", false, std::nullopt, "", ""},
  };
  const DbTableDdl ddl = render_create_table("shop", "orders", columns, {{"orders_pkey", "PRIMARY KEY (id)"}},
                                             {"CREATE INDEX orders_status_idx ON shop.orders USING btree (status)"},
                                             false);
  EXPECT_EQ(ddl.sql,
            "CREATE TABLE \"shop\".\"orders\" (\n"
            "  \"id\" bigint GENERATED ALWAYS AS IDENTITY NOT NULL,\n"
            "  \"status\" text DEFAULT 'new'::text NOT NULL,\n"
            "  \"note\" text,\n"
            "  CONSTRAINT \"orders_pkey\" PRIMARY KEY (id)\n"
            ");\n\n"
            "CREATE INDEX orders_status_idx ON shop.orders USING btree (status);");
  EXPECT_TRUE(ddl.warnings.empty());

  const std::vector<DbDdlColumn> clauses{
      {"g", "numeric", true, "(a * 2)", "", "s"},
      {"g2", "numeric", false, std::nullopt, "a", "s"},
      {"d", "int", false, "1", "d", ""},
      {"q\"", "int", false, std::nullopt, "", ""},
  };
  const DbTableDdl other = render_create_table("", "t", clauses, {}, {"CREATE INDEX i ON t (g);;"}, true);
  EXPECT_EQ(other.sql,
            "CREATE TABLE \"t\" (\n"
            "  \"g\" numeric GENERATED ALWAYS AS ((a * 2)) STORED NOT NULL,\n"
            "  \"g2\" numeric,\n"
            "  \"d\" int GENERATED BY DEFAULT AS IDENTITY,\n"
            "  \"q\"\"\" int\n"
            ");\n\nCREATE INDEX i ON t (g);");
  EXPECT_EQ(other.warnings, Names{"Há constraints avançadas que não foram reconstruídas nesta visualização."});
  EXPECT_EQ(render_create_table("public", "empty", {}, {}, {}, false).sql, "CREATE TABLE \"public\".\"empty\" (\n\n);");
  EXPECT_EQ(message_of([] { render_create_table("public", "t", {{"", "int", false, std::nullopt, "", ""}}, {}, {}, false); }),
            "Identificador de banco inválido.");
}

TEST(CatalogText, TrailingSemicolon) {
  const std::pair<std::string, std::string> cases[] = {
      {"CREATE TABLE t (x)", "CREATE TABLE t (x);"},
      {"CREATE TABLE t (x);", "CREATE TABLE t (x);"},
      {"CREATE TABLE t (x);  \n", "CREATE TABLE t (x);  \n"},
      {"CREATE TABLE t (x)\n", "CREATE TABLE t (x)\n;"},
      {"", ";"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ensure_trailing_semicolon(text), expected);
}

TEST(CatalogText, RecordsKeepTheirKeyOrder) {
  const DbTableDetails details{{{"id", "int", false, std::nullopt, {}}},
                               {{"pk", "primary key", {"id"}, std::nullopt}},
                               {{"pk", true, {"id"}, "CREATE UNIQUE INDEX pk ON t (id)"}}};
  EXPECT_EQ(json::encode(details).dump(),
            R"j({"columns":[{"name":"id","dataType":"int","nullable":false,"default":null,"allowedValues":[]}],)j"
            R"j("constraints":[{"name":"pk","kind":"primary key","columns":["id"],"reference":null}],)j"
            R"j("indexes":[{"name":"pk","unique":true,"columns":["id"],"definition":"CREATE UNIQUE INDEX pk ON t (id)"}]})j");
  EXPECT_EQ(json::encode(std::optional<DbConstraint>()).dump(), "null");
  EXPECT_EQ(json::encode(DbTableDdl{"x;", {}}).dump(), R"j({"sql":"x;","warnings":[]})j");
  DbCompletionCatalog catalog;
  catalog.engine = DbEngine::Mysql;
  catalog.identifier_quote = "`";
  catalog.objects.push_back({"db", "t", "table", "db.t", {}});
  catalog.routines.push_back({std::nullopt, "f", "function"});
  EXPECT_EQ(json::encode(catalog).dump(),
            R"j({"engine":"mysql","database":"","schema":null,"identifierQuote":"`","schemas":[],)j"
            R"j("objects":[{"schema":"db","name":"t","kind":"table","qualifiedName":"db.t","columns":[]}],)j"
            R"j("routines":[{"schema":null,"name":"f","kind":"function"}]})j");
}

}  // namespace
}  // namespace qv
