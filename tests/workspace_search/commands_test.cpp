#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "commands/workspace_search/workspace_search_commands.h"
#include "local/local_paths.h"
#include "local/local_registry.h"
#include "logging/log.h"
#include "search_fixture.h"
#include "support/app_harness.h"
#include "text/digest.h"

namespace qv {
namespace {

using Answer = test::CallAnswer;

// The application's commands on the fake host; the test may hold back the
// delivery of search events to stage a race.
class SearchCommands : public ::testing::Test, public test::AppHarness {
 protected:
  SearchCommands() {
    on_event_ = [this](const FakeHost::Event& event) { on_event(event); };
    start_app(dir_.path(), {"main"});
    root_ = std::filesystem::canonical(work_.path()).string();
    authorize_local_root(*app_->state->get<LocalRegistry>()->roots, root_);
  }

  ~SearchCommands() override {
    // No search may outlive the application it sends to.
    for (int i = 0; i < 2000 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // What this fixture's members see of events ends before they go.
    on_event_ = nullptr;
  }

  Json start_args(std::string request, std::uint64_t generation, std::string query, Json options = Json::object()) {
    return Json{{"requestId", request}, {"generation", generation}, {"contextId", "ctx"}, {"queryId", "q"},
                {"root", root_}, {"query", query}, {"options", options}, {"buffers", Json::array()}};
  }

  static bool terminal(const std::string& kind) {
    return kind == "completed" || kind == "no_match" || kind == "partial" || kind == "canceled" || kind == "error";
  }

  // The search events of one request, once `count` terminal events arrived.
  std::vector<Json> wait_for_terminals(const std::string& request, std::size_t count) {
    std::vector<Json> events;
    for (int i = 0; i < 2000; ++i) {
      events.clear();
      std::size_t terminals = 0;
      for (const auto& event : host_.events()) {
        if (event.name != "workspace-search://event" || event.payload["requestId"] != request) continue;
        events.push_back(event.payload);
        if (terminal(event.payload["kind"].get<std::string>())) ++terminals;
      }
      if (terminals >= count) return events;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no terminal event for " << request;
    return events;
  }

  bool running() {
    std::lock_guard lock(mutex_);
    return started_ > finished_;
  }

  void on_event(const FakeHost::Event& event) {
    if (event.name != "workspace-search://event") return;
    const std::string kind = event.payload["kind"].get<std::string>();
    std::unique_lock lock(mutex_);
    if (kind == "started") ++started_;
    if (terminal(kind) && kind != "error") ++finished_;
    if (kind == "started" && hold_generation_ && event.payload["generation"] == *hold_generation_) {
      held_ = true;
      released_.notify_all();
      released_.wait(lock, [&] { return !hold_generation_; });
    }
  }

  test::TempDir work_;
  std::string root_;
  std::mutex mutex_;
  std::condition_variable released_;
  std::optional<std::uint64_t> hold_generation_;
  bool held_ = false;
  int started_ = 0;
  int finished_ = 0;
};

TEST_F(SearchCommands, LocalSearchAnswersNullAndStreamsToTheWindow) {
  test::put(work_.path() / "a.txt", "needle\nneedle\n");
  const Answer answer = call("workspace_search_local_start", start_args("r1", 3, "needle"));
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_TRUE(answer.value.is_null());
  const auto events = wait_for_terminals("r1", 1);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["kind"], "started");
  EXPECT_EQ(events[1]["kind"], "batch");
  EXPECT_EQ(events[1]["matches"].size(), 2u);
  EXPECT_EQ(events[1]["matches"][0]["path"], root_ + "/a.txt");
  EXPECT_EQ(events[2]["kind"], "completed");
  EXPECT_EQ(events[2]["generation"], 3);
  EXPECT_EQ(events[2]["workspaceRoot"], root_);
  for (const auto& event : host_.events()) EXPECT_EQ(event.window, "main");
  // The finished search leaves the registry right after its last event: then
  // there is nothing left to cancel.
  bool cancelled = true;
  for (int i = 0; i < 400 && cancelled; ++i) {
    cancelled = call("workspace_search_cancel", Json{{"requestId", "r1"}}).value.get<bool>();
    if (cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(cancelled);
}

TEST_F(SearchCommands, RestartUnderTheSameIdCancelsTheOlderSearch) {
  test::put(work_.path() / "a.txt", "needle\n");
  {
    std::lock_guard lock(mutex_);
    hold_generation_ = 1;
  }
  ASSERT_TRUE(call("workspace_search_local_start", start_args("same", 1, "needle")).ok);
  {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return held_; });
  }
  // The older search is held right after "started"; the newer one replaces it.
  ASSERT_TRUE(call("workspace_search_local_start", start_args("same", 2, "needle")).ok);
  {
    std::lock_guard lock(mutex_);
    hold_generation_.reset();
    released_.notify_all();
  }
  const auto events = wait_for_terminals("same", 2);
  std::map<std::uint64_t, std::vector<std::string>> kinds;
  for (const auto& event : events) kinds[event["generation"].get<std::uint64_t>()].push_back(event["kind"]);
  EXPECT_EQ(kinds[1], (std::vector<std::string>{"started", "canceled"}));
  EXPECT_EQ(kinds[2].front(), "started");
  EXPECT_EQ(kinds[2].back(), "completed");
  EXPECT_EQ(std::count(kinds[2].begin(), kinds[2].end(), "completed"), 1);
}

TEST_F(SearchCommands, CancelStopsARunningSearch) {
  test::put(work_.path() / "a.txt", "needle\n");
  {
    std::lock_guard lock(mutex_);
    hold_generation_ = 5;
  }
  ASSERT_TRUE(call("workspace_search_local_start", start_args("c1", 5, "needle")).ok);
  {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return held_; });
  }
  EXPECT_TRUE(call("workspace_search_cancel", Json{{"requestId", "c1"}}).value.get<bool>());
  EXPECT_FALSE(call("workspace_search_cancel", Json{{"requestId", "c1"}}).value.get<bool>());
  {
    std::lock_guard lock(mutex_);
    hold_generation_.reset();
    released_.notify_all();
  }
  const auto events = wait_for_terminals("c1", 1);
  EXPECT_EQ(events.back()["kind"], "canceled");
  EXPECT_TRUE(events.back().contains("stats"));
}

TEST_F(SearchCommands, BadGlobIsReportedAsOneErrorEvent) {
  const Answer answer =
      call("workspace_search_local_start", start_args("g1", 1, "x", Json{{"include", Json::array({"src/[a"})}}));
  ASSERT_TRUE(answer.ok);
  EXPECT_TRUE(answer.value.is_null());
  const auto events = wait_for_terminals("g1", 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "error");
  EXPECT_EQ(events[0]["message"],
            "Glob de include invalido (src/[a): error parsing glob 'src/[a': unclosed character class; missing ']'");
  EXPECT_EQ(events[0]["errorCategory"], "UNKNOWN");
  EXPECT_EQ(events[0]["diagnostic"], "Detalhes internos e conteúdo sensível foram omitidos.");
}

TEST_F(SearchCommands, BadStartsAreRefusedAndStartNothing) {
  struct Case {
    const char* name;
    Json args;
    const char* kind;  // AppError kind, or "" for the shell's own text
    const char* text;
  };
  test::TempDir other;
  auto no_buffers = start_args("b1", 1, "x");
  no_buffers.erase("buffers");
  auto negative = start_args("b2", 1, "x");
  negative["generation"] = -1;
  auto big_limit = start_args("b3", 1, "x", Json{{"maxResults", -5}});
  const Case cases[] = {
      {"empty query", start_args("b4", 1, ""), "validation", "Digite um termo para pesquisar."},
      {"look-around", start_args("b5", 1, "a(?<=b)", Json{{"regex", true}}), "validation",
       "Regex invalida: look-around, including look-ahead and look-behind, is not supported"},
      {"bad regex", start_args("b6", 1, "(", Json{{"regex", true}}), "validation", "Regex invalida: "},
      {"missing buffers", no_buffers, "", "invalid args `buffers` for command `workspace_search_local_start`"},
      {"negative generation", negative, "", "invalid args `generation`"},
      {"negative limit", big_limit, "", "invalid args `options`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = call("workspace_search_local_start", c.args);
    ASSERT_FALSE(answer.ok);
    if (*c.kind) {
      EXPECT_EQ(answer.value["kind"], c.kind);
      EXPECT_EQ(answer.value["message"].get<std::string>().rfind(c.text, 0), 0u) << answer.value;
    } else {
      ASSERT_TRUE(answer.value.is_string()) << answer.value;
      EXPECT_EQ(answer.value.get<std::string>().rfind(c.text, 0), 0u) << answer.value;
    }
  }
  auto unauthorised = start_args("b7", 1, "x");
  unauthorised["root"] = std::filesystem::canonical(other.path()).string();
  const Answer refused = call("workspace_search_local_start", unauthorised);
  EXPECT_EQ(refused.value["kind"], "permission_denied");
  for (const auto& event : host_.events()) EXPECT_NE(event.name, "workspace-search://event");
}

TEST_F(SearchCommands, FileListHonoursOptions) {
  test::put(work_.path() / "src/a.ts", "12345");
  test::put(work_.path() / "src/b.md", "");
  test::put(work_.path() / ".env", "x");
  test::put(work_.path() / "ignored/x.ts", "");
  test::put(work_.path() / ".gitignore", "ignored/\n");
  const Answer listed = call("workspace_files_local",
                             Json{{"root", root_}, {"options", Json{{"include", Json::array({"src/**"})}, {"maxResults", 0}}}});
  ASSERT_TRUE(listed.ok) << listed.value;
  EXPECT_EQ(listed.value.size(), 2u);
  for (const auto& entry : listed.value) {
    if (entry["relativePath"] == "src/a.ts") {
      EXPECT_EQ(entry, (Json{{"path", root_ + "/src/a.ts"}, {"relativePath", "src/a.ts"}, {"size", 5}, {"hidden", false},
                             {"source", "local"}}));
    }
  }
  const Answer hidden = call("workspace_files_local", Json{{"root", root_}, {"options", Json{{"searchHidden", true}}}});
  std::set<std::pair<std::string, bool>> seen;
  for (const auto& entry : hidden.value) seen.emplace(entry["relativePath"], entry["hidden"]);
  EXPECT_EQ(seen, (std::set<std::pair<std::string, bool>>{
                      {".env", true}, {".gitignore", true}, {"src/a.ts", false}, {"src/b.md", false}}));
  const Answer no_ignore =
      call("workspace_files_local", Json{{"root", root_}, {"options", Json{{"useIgnoreFiles", false}}}});
  EXPECT_EQ(no_ignore.value.size(), 3u);

  const Answer bad = call("workspace_files_local", Json{{"root", root_}, {"options", Json{{"exclude", Json::array({"}"})}}}});
  EXPECT_EQ(bad.value["kind"], "validation");
}

TEST_F(SearchCommands, ReplaceAnswersItsCounts) {
  test::put(work_.path() / "a.txt", "foo foo");
  const std::string path = root_ + "/a.txt";
  const Json range0 = {{"startLine", 1}, {"startColumn", 1}, {"endLine", 1}, {"endColumn", 4}, {"startByte", 0}, {"endByte", 3}};
  Json range1 = range0;
  range1["startByte"] = 4;
  range1["endByte"] = 7;
  const Json files = Json::array({Json{{"path", path},
                                       {"snapshotHash", text::sha256_hex("foo foo")},
                                       {"ranges", Json::array({range0, range1})}}});
  const Answer replaced = call("workspace_replace_local", Json{{"root", root_}, {"files", files}, {"replacement", "bar"}});
  ASSERT_TRUE(replaced.ok) << replaced.value;
  EXPECT_EQ(replaced.value.dump(), R"({"filesChanged":1,"replacements":2})");
  EXPECT_EQ(test::read_file(work_.path() / "a.txt"), "bar bar");

  // The same request again: the file changed since that snapshot.
  const Answer stale = call("workspace_replace_local", Json{{"root", root_}, {"files", files}, {"replacement", "baz"}});
  EXPECT_EQ(stale.value["kind"], "file_changed");
  EXPECT_EQ(test::read_file(work_.path() / "a.txt"), "bar bar");

  const Answer empty = call("workspace_replace_local", Json{{"root", root_}, {"files", Json::array()}, {"replacement", ""}});
  EXPECT_EQ(empty.value.dump(), R"({"filesChanged":0,"replacements":0})");
}

// Trades each pair of names (renameat2 with RENAME_EXCHANGE) over and over,
// as fast as it can, until it goes.
class NameSwapper {
 public:
  explicit NameSwapper(std::vector<std::pair<std::filesystem::path, std::filesystem::path>> pairs)
      : pairs_(std::move(pairs)), thread_([this] { run(); }) {}
  ~NameSwapper() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t swaps() const { return swaps_.load(); }

 private:
  void run() {
    while (!stop_) {
      for (const auto& [a, b] : pairs_) {
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
      }
    }
  }

  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> pairs_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> swaps_{0};
  std::thread thread_;
};

// The root holds a folder "sub" and a link ".swap" to a folder outside it;
// the two names trade places without pause while every local command that
// reads below the root runs. Whatever an answer says, nothing from outside
// may be in it, and nothing may be created outside.
TEST_F(SearchCommands, AFolderSwappedForALinkNeverLeadsOutsideTheRoot) {
  namespace fs = std::filesystem;
  constexpr std::string_view kSecret = "segredo_externo";
  test::TempDir outside_dir;
  const fs::path outside = fs::canonical(outside_dir.path());
  test::put(outside / "dentro.txt", "agulha segredo_externo\n");
  test::put(outside / "segredo_externo.txt", "agulha segredo_externo\n");
  test::put(work_.path() / "sub/dentro.txt", "agulha\n");
  fs::create_directory_symlink(outside, work_.path() / ".swap");
  const std::string sub = root_ + "/sub";
  const auto leaks = [&](const Json& value) { return value.dump().find(kSecret) != std::string::npos; };

  const Json option_sets[] = {Json{{"searchHidden", true}}, Json{{"searchHidden", true}, {"followSymlinks", true}}};
  const std::pair<const char*, Json> local_calls[] = {
      {"local_list_dir", Json{{"root", root_}, {"path", sub}}},
      {"local_read_file", Json{{"root", root_}, {"path", sub + "/dentro.txt"}}},
      {"local_read_binary_file", Json{{"root", root_}, {"path", sub + "/dentro.txt"}}},
      {"local_search", Json{{"root", root_}, {"query", "agulha"}, {"contents", true}}},
      {"local_search", Json{{"root", root_}, {"query", "txt"}, {"contents", false}}},
  };
  NameSwapper swapper({{work_.path() / "sub", work_.path() / ".swap"}});
  int searches = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    for (const Json& options : option_sets) {
      const std::string request = "race-" + std::to_string(searches++);
      ASSERT_TRUE(call("workspace_search_local_start", start_args(request, 1, "agulha", options)).ok);
      for (const Json& event : wait_for_terminals(request, 1)) EXPECT_FALSE(leaks(event)) << event;
      const Answer files = call("workspace_files_local", Json{{"root", root_}, {"options", options}});
      EXPECT_FALSE(leaks(files.value)) << files.value;
    }
    for (const auto& [command, args] : local_calls) {
      const Answer answer = call(command, args);
      EXPECT_FALSE(leaks(answer.value)) << command << ": " << answer.value;
    }
    const Answer sizes = call("local_path_sizes", Json{{"paths", Json::array({sub + "/dentro.txt"})}});
    EXPECT_TRUE(sizes.value == Json::array({7}) || sizes.value == Json::array({nullptr})) << sizes.value;
    call("local_create_file", Json{{"root", root_}, {"parent", sub}, {"name", "novo-" + std::to_string(round)}});
    call("local_create_dir", Json{{"root", root_}, {"parent", sub}, {"name", "pasta-" + std::to_string(round)}});
  }
  EXPECT_GT(swapper.swaps(), 0u);
  std::set<std::string> outside_names;
  for (const auto& entry : fs::directory_iterator(outside)) outside_names.insert(entry.path().filename());
  EXPECT_EQ(outside_names, (std::set<std::string>{"dentro.txt", "segredo_externo.txt"}));
}

// Files trade places with FIFOs while searches run: a search that meets a
// FIFO where a file was listed passes over it, ends, and honours a cancel.
TEST_F(SearchCommands, AFileSwappedForAFifoNeverHoldsTheSearch) {
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> pairs;
  for (int i = 0; i < 16; ++i) {
    const auto file = work_.path() / ("f" + std::to_string(i) + ".txt");
    const auto fifo = work_.path() / ("f" + std::to_string(i) + ".fifo");
    test::put(file, "needle\n");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    pairs.emplace_back(file, fifo);
  }
  NameSwapper swapper(pairs);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::string request = "fifo-" + std::to_string(round);
    ASSERT_TRUE(call("workspace_search_local_start", start_args(request, 1, "needle")).ok);
    if (round % 2 == 1) call("workspace_search_cancel", Json{{"requestId", request}});
    const auto events = wait_for_terminals(request, 1);
    ASSERT_FALSE(events.empty());
    const std::string kind = events.back()["kind"];
    ASSERT_TRUE(terminal(kind) && kind != "error") << events.back();
  }
  EXPECT_GT(swapper.swaps(), 0u);
}

TEST_F(SearchCommands, EventsToAClosedWindowAreDropped) {
  log::Capture capture;
  emit_workspace_search_event(*app_, "gone", new_workspace_search_event({}, "r", 1, WorkspaceSearchEventKind::Started));
  EXPECT_EQ(capture.with_message("listener de pesquisa indisponivel").size(), 1u);
}

}  // namespace
}  // namespace qv
