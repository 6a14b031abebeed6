// The conversation library of one account with 10,000 conversations and 50
// projects. The history query (filter, project-name search, newest-first
// sort and one page) beside jq applying the same filter, sort and page to
// codex-history.json; a project update, which saves the whole file, beside a
// bare atomic write of the same bytes. The file's size is reported as a
// counter.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "codex/history_store.h"
#include "json/json.h"
#include "storage/json_store.h"

namespace qv {
namespace {

constexpr int kConversations = 10000;
constexpr int kProjects = 50;
const std::string kAccount(64, 'a');

struct Library {
  std::filesystem::path dir;
  std::shared_ptr<CodexHistoryStore> store;
  std::string first_project;
};

Library& library() {
  static Library made = [] {
    char pattern[] = "/tmp/codex-history-bench-XXXXXX";
    Library out;
    out.dir = std::filesystem::path(::mkdtemp(pattern));
    HistoryFile file;
    file.schema_version = kCodexHistorySchema;
    auto& projects = file.projects[kAccount];
    for (int i = 0; i < kProjects; ++i) {
      CodexProject project;
      project.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      project.name = "Projeto " + std::to_string(i) + (i % 10 == 0 ? " Faturamento" : " Geral");
      project.instructions = std::string(200, 'i');
      project.created_at = 1700000000 + i;
      project.updated_at = project.created_at;
      project.sort_order = i;
      projects.push_back(project);
    }
    auto& conversations = file.accounts[kAccount];
    for (int i = 0; i < kConversations; ++i) {
      CodexConversationSummary entry;
      entry.thread_id = "019a0000-0000-7000-8000-" + std::to_string(100000000000 + i);
      entry.title = "Conversa sobre o módulo " + std::to_string(i % 997) + (i % 7 == 0 ? " de relatórios" : "");
      entry.context_label = i % 3 == 0 ? "SSH produção" : "Local";
      entry.workspace = "/home/user/projetos/app-" + std::to_string(i % 40);
      entry.updated_at = 1700000000 + (i * 7919) % 100000;
      if (i % 2 == 0) entry.project_id = projects[i % kProjects].id;
      entry.archived = i % 11 == 0;
      conversations.push_back(entry);
    }
    write_file_atomically(out.dir / std::string(kCodexHistoryFile), codex_history_text(file), true);
    out.store = load_codex_history(out.dir);
    out.first_project = projects[0].id;
    return out;
  }();
  return made;
}

void add_file_size(benchmark::State& state) {
  state.counters["file_bytes"] =
      static_cast<double>(std::filesystem::file_size(library().dir / std::string(kCodexHistoryFile)));
}

void BM_HistoryQuery(benchmark::State& state) {
  Library& lib = library();
  CodexHistoryFilter filter;
  filter.query = "FATURAMENTO";
  for (auto _ : state) {
    const CodexHistoryPage page = lib.store->history_page(kAccount, std::string("40"), 40, filter);
    benchmark::DoNotOptimize(codex_history_page_json(page));
  }
  add_file_size(state);
}

// The same non-archived filter, case-folded search over title, context,
// workspace and project name, stable newest-first sort and page at 40.
void BM_HistoryQueryJq(benchmark::State& state) {
  Library& lib = library();
  const std::string command =
      "jq -c --arg a " + kAccount +
      " --arg q faturamento '(.projects[$a] // [] | map({(.id): (.name|ascii_downcase)}) | add // {}) as $names"
      " | [.accounts[$a][] | select(.archived == false)"
      " | select((.title|ascii_downcase|contains($q)) or (.contextLabel|ascii_downcase|contains($q))"
      " or (.workspace|ascii_downcase|contains($q)) or ((.projectId // \"\") as $p | ($names[$p] // \"\") | "
      "contains($q)))]"
      " | sort_by(-.updatedAt) | {total: length, items: .[40:80]}' " +
      (lib.dir / std::string(kCodexHistoryFile)).string() + " >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("jq failed");
  }
  add_file_size(state);
}

void BM_UpdateProject(benchmark::State& state) {
  Library& lib = library();
  std::int64_t order = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lib.store->update_project(
        kAccount, lib.first_project, {"Projeto 0 Faturamento", std::nullopt, "x", {}}, false, ++order));
  }
  add_file_size(state);
}

void BM_BareAtomicWrite(benchmark::State& state) {
  Library& lib = library();
  const std::string text = codex_history_text(lib.store->snapshot());
  const std::filesystem::path path = lib.dir / "bare.json";
  for (auto _ : state) write_file_atomically(path, text, true);
  add_file_size(state);
}

BENCHMARK(BM_HistoryQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryQueryJq)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateProject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareAtomicWrite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
