// db_prepare_script's work on a 2 MiB script of 500 statements with
// dollar-quoted function bodies and nested comments, beside
// sqlite3_complete() on the same text (SQLite's statement-boundary scanner).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "database/script/sql_script.h"

namespace {

const std::string& script() {
  static const std::string text = [] {
    std::string out;
    out.reserve(qv::kSqlScriptMaxBytes);
    // 250 functions and 250 INSERTs, each pair about 4 KiB, filling 2 MiB.
    const std::size_t pair_bytes = qv::kSqlScriptMaxBytes / 250 - 300;
    for (int i = 0; i < 250; ++i) {
      std::string body = "CREATE FUNCTION f" + std::to_string(i) +
                         "() RETURNS int AS $body$\nBEGIN\n  /* outer /* nested; */ still; */\n";
      while (body.size() < pair_bytes / 2) body += "  PERFORM 'x;y', $$z;$$; -- step; done\n";
      body += "  RETURN 1;\nEND\n$body$ LANGUAGE plpgsql;\n";
      std::string insert = "INSERT INTO items (id, note) VALUES ";
      for (int row = 0; insert.size() < pair_bytes / 2; ++row) {
        insert += row ? ", (" : "(";
        insert += std::to_string(row) + ", 'caf\xC3\xA9 ''a;b'' /* no */')";
      }
      insert += ";\n";
      out += body;
      out += insert;
    }
    return out;
  }();
  return text;
}

void BM_PrepareSqlScript(benchmark::State& state) {
  const std::string& text = script();
  for (auto _ : state) {
    qv::DbScriptPlan plan = qv::prepare_sql_script(text);
    benchmark::DoNotOptimize(plan.statements.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PrepareSqlScript)->Unit(benchmark::kMillisecond);

void BM_Sqlite3CompleteScript(benchmark::State& state) {
  const std::string& text = script();
  for (auto _ : state) benchmark::DoNotOptimize(sqlite3_complete(text.c_str()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Sqlite3CompleteScript)->Unit(benchmark::kMillisecond);

}  // namespace
