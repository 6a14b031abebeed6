// tokenize_sql on a 10 MB SQL dump beside sqlite3_complete() on the same
// text (SQLite's own statement-boundary scanner): the lexer should stay
// within twice its time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "database/sql/lexer.h"

namespace {

// A dump of the usual kind: DDL, comments, multi-row INSERTs with quoted
// strings holding escapes and semicolons, and a dollar-quoted function.
const std::string& dump() {
  static const std::string text = [] {
    std::string out;
    out.reserve(11 * 1024 * 1024);
    out += "-- dump\nCREATE TABLE items (id bigint PRIMARY KEY, name text, note text, price numeric(10,2));\n";
    out += "CREATE FUNCTION touch() RETURNS trigger AS $body$ BEGIN NEW.note := 'x;y'; RETURN NEW; END $body$ "
           "LANGUAGE plpgsql;\n";
    long id = 0;
    while (out.size() < 10 * 1024 * 1024) {
      out += "INSERT INTO items (id, name, note, price) VALUES ";
      for (int row = 0; row < 50; ++row, ++id) {
        out += row ? ", (" : "(";
        out += std::to_string(id);
        out += ", 'Item ''";
        out += std::to_string(id);
        out += "'' \\' caf\xC3\xA9', 'a; b /* not a comment */ -- nor this', ";
        out += std::to_string(id % 1000);
        out += ".50)";
      }
      out += ";\n/* block */\n";
    }
    return out;
  }();
  return text;
}

void BM_TokenizeSql(benchmark::State& state) {
  const std::string& text = dump();
  for (auto _ : state) {
    qv::LexedSql lexed = qv::tokenize_sql(text);
    benchmark::DoNotOptimize(lexed.statements.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenizeSql)->Unit(benchmark::kMillisecond);

// The same dump read as PostgreSQL reads it on a connection, where strings
// are checked for continuations and prefixes.
void BM_TokenizeSqlPostgres(benchmark::State& state) {
  const std::string& text = dump();
  for (auto _ : state) {
    qv::LexedSql lexed = qv::tokenize_sql(text, qv::SqlDialect::postgres());
    benchmark::DoNotOptimize(lexed.statements.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenizeSqlPostgres)->Unit(benchmark::kMillisecond);

void BM_Sqlite3Complete(benchmark::State& state) {
  const std::string& text = dump();
  for (auto _ : state) benchmark::DoNotOptimize(sqlite3_complete(text.c_str()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Sqlite3Complete)->Unit(benchmark::kMillisecond);

}  // namespace
