// The calls a statement makes, as the lexer's tokens show them, and the list
// of built-ins the agent may call without asking: every spelling that can
// name another function than the listed built-in (quoted, qualified, glued
// to more name bytes, separated from its parenthesis by comments or strings)
// counts as an unlisted call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/sql/functions.h"
#include "database/sql/lexer.h"

namespace qv::sql_functions_test {
namespace {

using Engine = SqlDialect::Engine;

SqlDialect dialect_of(Engine engine) {
  switch (engine) {
    case Engine::Postgres: return SqlDialect::postgres();
    case Engine::Mysql: return SqlDialect::mysql();
    case Engine::Sqlite: return SqlDialect::sqlite();
    case Engine::Generic: break;
  }
  return SqlDialect::generic();
}

bool only_listed(Engine engine, const std::string& sql) {
  return sql_calls_only_listed_functions(tokenize_sql(sql, dialect_of(engine)), engine);
}

// The words a reading takes as called, qualified ones with their qualifier.
std::vector<std::string> calls(const std::string& sql, const SqlDialect& dialect) {
  const LexedSql lexed = tokenize_sql(sql, dialect);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lexed.tokens.size(); ++i) {
    const SqlToken& token = lexed.tokens[i];
    if (!token.call) continue;
    std::string name(token.text);
    if (token.qualified) name = (token.qualifier_before ? std::string(lexed.tokens[i - 1].text) : "?") + "." + name;
    if (token.partial) name += "~";
    out.push_back(name);
  }
  return out;
}

TEST(SqlFunctionCalls, TheLexerMarksEveryWordAParenthesisFollows) {
  const SqlDialect pg = SqlDialect::postgres();
  const struct {
    const char* sql;
    std::vector<std::string> calls;
  } cases[] = {
      {"SELECT lower(name) FROM t", {"lower"}},
      {"SELECT count(*), now() FROM t", {"count", "now"}},
      {"SELECT lower /* c */ (name), upper\n(name) -- x\n", {"lower", "upper"}},
      {"SELECT f -- comment\n (1)", {"f"}},
      {"SELECT pg_catalog.lower(x), pg_catalog . upper (x), s./**/f(1)", {"pg_catalog.lower", "pg_catalog.upper", "s.f"}},
      {"SELECT \"pg_catalog\".\"lower\"(x)", {"pg_catalog.lower"}},
      // A quoted schema that is no word leaves the qualifier unknown.
      {"SELECT \"my schema\".lower(x)", {"?.lower"}},
      // A string between a name and `(` still leaves a call.
      {"SELECT f 'x' (1)", {"f"}},
      {"SELECT x$lower(1), éupper('a'), upperé('a')", {"lower~", "upper~", "upper~"}},
      {"SELECT a + (b), x IN (1, 2), 'lower' (1)", {"in"}},
      {"SELECT 1; (SELECT 2)", {}},
      // A string continued on the next line keeps its E escapes: the call
      // stands after it, not inside it.
      {"SELECT E'a'\n'\\' , ' AS x, f(1) --'", {"f"}},
      // A UESCAPE clause belongs to its name, after comments and with any
      // plain constant: the `(` after it calls the decoded name.
      {"SELECT U&\"l!006F_open\" /**/ UESCAPE E'!' (1), U&\"f!0031\" UESCAPE $$!$$ (2)", {"lo_open", "f1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(calls(c.sql, pg), c.calls) << c.sql;
  // SQLite: a parameter's `(...)` part is no call, a name before it may
  // still be one, and a `$` inside a name is part of it.
  const struct {
    const char* sql;
    std::vector<std::string> calls;
  } sqlite_cases[] = {
      {"SELECT :a(x), @b(y) + $c::d(z), f(1)", {"f"}},
      {"SELECT f /* c */ $a(1) (2)", {"f"}},
      {"SELECT abs$a(1)", {"a~"}},
  };
  for (const auto& c : sqlite_cases) EXPECT_EQ(calls(c.sql, SqlDialect::sqlite()), c.calls) << c.sql;
  EXPECT_TRUE(tokenize_sql("SELECT \"a b\"(1)", pg).has_unreadable_call);
  EXPECT_FALSE(tokenize_sql("SELECT \"a b\" FROM t WHERE x IN (1)", pg).has_unreadable_call);
}

// Spellings that may call something else than the built-in, and functions
// off the list, are unlisted: each must ask. Words that take parentheses
// without calling anything, and listed built-ins however their calls are
// spaced, are listed.
TEST(SqlFunctionCalls, OnlyCallsCertainlyOfListedBuiltInsAreListed) {
  const struct {
    Engine engine;
    const char* sql;
    bool listed;
  } cases[] = {
      {Engine::Postgres, "SELECT my_function(1)", false},
      {Engine::Postgres, "SELECT public.lower('a')", false},
      {Engine::Postgres, "SELECT \"lower\"('a')", false},
      {Engine::Postgres, "SELECT \"PG_CATALOG\".lower('a')", false},
      {Engine::Postgres, "SELECT \"my schema\".lower('a')", false},
      {Engine::Postgres, "SELECT \"a b\"(1)", false},
      {Engine::Postgres, "SELECT éupper('a')", false},
      {Engine::Postgres, "SELECT upper$x('a')", false},
      {Engine::Postgres, "SELECT f /* c */ (1)", false},
      {Engine::Postgres, "SELECT U&\"f\" UESCAPE '!' (1)", false},
      {Engine::Postgres, "SELECT pg_sleep(1)", false},
      {Engine::Postgres, "SELECT * FROM ts_stat('SELECT 1')", false},
      {Engine::Postgres, "SELECT pg_terminate_backend(1)", false},
      {Engine::Postgres, "SELECT 1 AS x; SELECT as_well(1)", false},
      {Engine::Mysql, "SELECT GET_LOCK('n', 0)", false},
      {Engine::Mysql, "SELECT `get_lock`('n', 0)", false},
      {Engine::Mysql, "SELECT `lower`('a')", false},
      {Engine::Mysql, "SELECT qvtest.lower('a')", false},
      {Engine::Mysql, "SELECT SLEEP(1)", false},
      {Engine::Sqlite, "SELECT load_extension('x')", false},
      {Engine::Sqlite, "SELECT main.lower('a')", false},
      {Engine::Generic, "SELECT lower('a')", false},
      {Engine::Postgres, "SELECT CAST(x AS numeric(10, 2)), x::varchar(10), 1 IN (1, 2) FROM t", true},
      {Engine::Postgres, "SELECT * FROM t WHERE EXISTS (SELECT 1) AND x = ANY (ARRAY[1])", true},
      {Engine::Postgres, "SELECT rank() OVER (PARTITION BY a ORDER BY b) FROM t", true},
      {Engine::Postgres, "SELECT pg_catalog.lower(name), LOWER (name), count(*) FILTER (WHERE x) FROM t", true},
      {Engine::Postgres, "WITH RECURSIVE r(n) AS (VALUES (1)) SELECT * FROM r AS q(m)", true},
      {Engine::Postgres, "SELECT * FROM t TABLESAMPLE SYSTEM (10)", true},
      {Engine::Mysql, "SELECT CAST(x AS DECIMAL(10, 2)), CONVERT(x, CHAR(10)) FROM t USE INDEX (i)", true},
      {Engine::Sqlite, "SELECT CAST(x AS VARCHAR(10)), iif(a, 1, 2) FROM t", true},
  };
  for (const auto& c : cases) EXPECT_EQ(only_listed(c.engine, c.sql), c.listed) << c.sql;
  // MySQL may run an executable comment's body: that reading calls `_x`.
  const std::string sql = "SELECT lower/*!50000 _x*/('a')";
  EXPECT_FALSE(sql_calls_only_listed_functions(
      tokenize_sql(sql, SqlDialect::mysql(), SqlCommentBodies::Executable), Engine::Mysql));
}

TEST(SqlFunctionCalls, DeniedNamesAreFoundAsCallsInAnySpelling) {
  const std::vector<std::string> denied = {"pg_notify", "pg_read_file"};
  const SqlDialect pg = SqlDialect::postgres();
  for (const char* sql : {"SELECT pg_read_file('/etc/hostname')", "SELECT \"pg_notify\" ('c', 'x')",
                          "SELECT pg_catalog.PG_NOTIFY /**/ ('c', 'x')", "SELECT ARRAY[pg_read_file('x')]"}) {
    EXPECT_TRUE(sql_calls_function_in(tokenize_sql(sql, pg), denied)) << sql;
  }
  // PostgreSQL runs an attribute as a call of the function of that name.
  for (const char* sql : {"SELECT (x).pg_notify FROM t x", "SELECT x.pg_read_file FROM t x"}) {
    EXPECT_TRUE(sql_calls_function_in(tokenize_sql(sql, pg), denied)) << sql;
  }
  // A column of that name is no call.
  EXPECT_FALSE(sql_calls_function_in(tokenize_sql("SELECT pg_notify FROM t", pg), denied));
}

// A word is a keyword only in the engine whose grammar has it: the same
// word before `(` elsewhere calls a function of that name.
TEST(SqlFunctionCalls, KeywordsBeforeParenthesesAreEachEnginesOwn) {
  const struct {
    Engine engine;
    const char* sql;
    bool listed;
  } cases[] = {
      {Engine::Postgres, "SELECT bytea('a'), money(1), jsonb('{}'), zone(1)", false},
      {Engine::Mysql, "SELECT bytea(1)", false},
      {Engine::Mysql, "SELECT money(1)", false},
      {Engine::Mysql, "SELECT zone(1)", false},
      {Engine::Mysql, "SELECT jsonb(1)", false},
      {Engine::Postgres, "SELECT first(1)", false},
      {Engine::Postgres, "SELECT nested(1)", false},
      {Engine::Postgres, "SELECT zone(1)", false},
      {Engine::Sqlite, "SELECT money(1)", false},
      {Engine::Postgres, "SELECT x::bytea, CAST(y AS money), 'a'::jsonb FROM t", true},
      {Engine::Postgres, "SELECT * FROM t ORDER BY a FETCH FIRST (2) ROWS ONLY", true},
      {Engine::Postgres, "SELECT now() AT TIME ZONE ('UTC')", true},
      {Engine::Postgres, "SELECT replace(name, 'a', 'b') FROM t", true},
      {Engine::Mysql, "SELECT * FROM JSON_TABLE('[]', '$[*]' COLUMNS (NESTED PATH '$' COLUMNS (n INT PATH '$'))) t", true},
      {Engine::Mysql, "SELECT DATABASE(), REPLACE(name, 'a', 'b') FROM t", true},
      {Engine::Sqlite, "SELECT replace(name, 'a', 'b') FROM t", true},
  };
  for (const auto& c : cases) EXPECT_EQ(only_listed(c.engine, c.sql), c.listed) << c.sql;
}

// What the catalog is asked about: every word before `(` and, on
// PostgreSQL, every word after a dot; a word whose name runs on past the
// lexer's word cannot be looked up.
TEST(SqlFunctionCalls, TheWordsThatMayRunAFunctionAreLookedUp) {
  const auto words = [](Engine engine, const std::string& sql) {
    SqlFunctionWords out;
    add_sql_function_words(tokenize_sql(sql, dialect_of(engine)), engine, out);
    return out;
  };
  // `(` after SELECT: the grammar's keyword, asked about all the same.
  EXPECT_EQ(words(Engine::Postgres, "SELECT (y.t).f, r.g, first(1), a FROM t r WHERE Lower(a) = 'x'").words,
            (std::vector<std::string>{"f", "first", "g", "lower", "select", "t"}));
  EXPECT_EQ(words(Engine::Mysql, "SELECT r.g, BYTEA(1), a FROM t r").words, (std::vector<std::string>{"bytea"}));
  EXPECT_TRUE(words(Engine::Postgres, "SELECT r.\"G\" FROM t r").quoted);
  EXPECT_TRUE(words(Engine::Postgres, "SELECT r.fé FROM t r").unreadable);
  EXPECT_TRUE(words(Engine::Postgres, "SELECT \"a b\"(1)").unreadable);
  EXPECT_TRUE(words(Engine::Postgres, "SELECT a FROM t").words.empty());
}

// A quoted name after a dot that is no word is looked up as PostgreSQL
// names it: decoded, its case kept, cut to 63 bytes on a character's
// boundary; one it cannot decode with certainty leaves nothing to look up.
TEST(SqlFunctionCalls, QuotedNamesAfterADotAreLookedUpAsTheServerNamesThem) {
  const std::string long_name = std::string(62, 'a') + "é" + "b";
  const struct {
    std::string sql;
    std::vector<std::string> exact;
    bool unreadable;
  } cases[] = {
      {"SELECT (y.t).\"fé\" FROM y", {"fé"}, false},
      {"SELECT (y.t). /* c */ \"f b\", r.\"Preço\", r.\"a\"\"b\" FROM y, r", {"Preço", "a\"b", "f b"}, false},
      {"SELECT (y.t).U&\"f\\00e9x\", (y.t).U&\"g!+0000E9\" UESCAPE '!' FROM y", {"féx", "gé"}, false},
      {"SELECT r.\"" + long_name + "\" FROM r", {std::string(62, 'a')}, false},
      {"SELECT r.U&\"\\D800\" FROM r", {}, true},
      {"SELECT r.U&\"\\0000\" FROM r", {}, true},
      // Not after a dot: a column or a table, no call.
      {"SELECT \"fé\" FROM \"t b\"", {}, false},
  };
  for (const auto& c : cases) {
    SqlFunctionWords out;
    add_sql_function_words(tokenize_sql(c.sql, SqlDialect::postgres()), Engine::Postgres, out);
    EXPECT_EQ(out.exact, c.exact) << c.sql;
    EXPECT_EQ(out.unreadable, c.unreadable) << c.sql;
  }
}

// What a PostgreSQL text may reach the database's relations, types,
// collations and operators by: every name as the server reads it (a
// quoted name decoded with its case, a name with a byte past ASCII or `$`
// whole, ASCII letters lowered, cut to 63 bytes), but the reserved words
// where they cannot be names; and every run of operator characters (in
// strings and comments too) once, with the operators its keywords stand
// for, sorted.
TEST(SqlFunctionCalls, APostgresTextsNamesAndOperatorsAreAllLookedUp) {
  const std::string long_name = std::string(62, 'a') + "é" + "b";
  const struct {
    std::string sql;
    std::vector<std::string> names;
    std::string operators;
    bool unreadable;
  } cases[] = {
      {"SELECT o.id, c.name FROM ord o JOIN cus c ON c.id = o.customer_id ORDER BY o.id",
       {"c", "cus", "customer_id", "id", "join", "name", "o", "ord", "by"}, "=", false},
      // After a dot a reserved word is a name; digits alone are none.
      {"SELECT 1::public.order, t.select FROM t", {"order", "public", "select", "t"}, "", false},
      {"SELECT \"Preço\".v FROM \"Preço\" WHERE \"Preço\".\"A b\" > 2", {"A b", "Preço", "v"}, ">", false},
      {"SELECT preço, x$1, Ação FROM produtos", {"ação", "produtos", "preço", "x$1"}, "", false},
      // The U of U& is a word of its own, the & an operator's character.
      {"SELECT U&\"t\\00e9\" FROM x", {"té", "u", "x"}, "&", false},
      {"SELECT \"" + long_name + "\" FROM x", {std::string(62, 'a'), "x"}, "", false},
      {"SELECT U&\"\\D800\" FROM x", {"u", "x"}, "&", true},
      {"SELECT a->>'k', b @> '{}' FROM t -- c\n WHERE x !~~* 'a%' OR y ~ '^a+$'",
       {"a", "b", "t", "x", "y"}, "!~~* % + -- ->> @> ^ ~", false},
      {"SELECT 1 WHERE 'a' LIKE 'b' AND 2 BETWEEN 1 AND 3 AND 4 IN (4) AND NULLIF(1, 1) IS NULL",
       {"between", "is", "like", "nullif"}, "< > <= >= = <> ~~ !~~", false},
      {"SELECT * FROM a JOIN b USING (id) WHERE x ILIKE 'y' OR x SIMILAR TO 'z' COLLATE \"C\"",
       {"C", "a", "b", "id", "ilike", "join", "similar", "x"}, "* = <> ~ !~ ~~* !~~*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    SqlObjectNames out;
    add_sql_object_names(tokenize_sql(c.sql, SqlDialect::postgres()), out);
    std::vector<std::string> sorted = c.names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(out.names, sorted);
    EXPECT_EQ(out.operators, c.operators);
    EXPECT_EQ(out.unreadable, c.unreadable);
  }
}

// MySQL and MariaDB read NOW, COUNT and their kind as the built-in only
// when the `(` comes right after the name; with anything between (a blank,
// a comment, an executable comment's marks) the name calls the current
// database's stored function, so the catalog is asked about it. Under
// IGNORE_SPACE white space is allowed there, a comment is not.
TEST(SqlFunctionCalls, MariadbBuiltInNamesApartFromTheirParenthesisAreLookedUp) {
  const auto words = [](const SqlDialect& dialect, const std::string& sql) {
    SqlFunctionWords out;
    add_sql_function_words(tokenize_sql(sql, dialect), Engine::Mysql, out);
    if (dialect.engine == Engine::Mysql && sql.find("/*") != std::string::npos) {
      add_sql_function_words(tokenize_sql(sql, dialect, SqlCommentBodies::Executable), Engine::Mysql, out);
    }
    return out.words;
  };
  const std::vector<std::string> now = {"now"};
  const std::vector<std::string> none;
  const struct {
    const char* sql;
    std::vector<std::string> plain;
    std::vector<std::string> spaces_ignored;
  } cases[] = {
      {"SELECT now()", none, none},
      {"SELECT NOW(), lower('a')", none, none},
      {"SELECT now ()", now, none},
      {"SELECT now\t()", now, none},
      {"SELECT now\n()", now, none},
      {"SELECT now/**/()", now, now},
      {"SELECT now-- c\n()", now, now},
      {"SELECT now# c\n()", now, now},
      {"SELECT now/*! */()", now, now},
      {"SELECT now/*M! */()", now, now},
      {"SELECT /*!now*/()", now, now},
  };
  SqlDialect spaces_ignored = SqlDialect::mysql();
  spaces_ignored.ignore_space = true;
  for (const auto& c : cases) {
    EXPECT_EQ(words(SqlDialect::mysql(), c.sql), c.plain) << c.sql;
    EXPECT_EQ(words(spaces_ignored, c.sql), c.spaces_ignored) << c.sql;
  }
}

TEST(SqlFunctionCalls, HarmlessVolatileFunctionsStayCallable) {
  for (const char* name : {"random", "clock_timestamp", "pg_database_size", "pg_current_wal_lsn", "system"}) {
    EXPECT_TRUE(postgres_volatile_function_is_harmless(name)) << name;
  }
  for (const char* name : {"pg_advisory_lock", "pg_notify", "setseed", "pg_read_file", "ts_stat", "lo_get"}) {
    EXPECT_FALSE(postgres_volatile_function_is_harmless(name)) << name;
  }
}

}  // namespace
}  // namespace qv::sql_functions_test
