// The conversation library on real files: loading with its repair and
// refusals, the conversation and project operations, the page query and the
// account key.
#include "codex/history_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "codex/codex_manager.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "json/parse.h"
#include "json/write.h"
#include "support/app_errors.h"
#include "support/temp_dir.h"
#include "text/digest.h"
#include "text/uuid.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

const std::string kAccount(64, 'a');
const std::string kOther(64, 'b');

std::string conversation_text(const std::string& thread_id, std::int64_t updated_at,
                              const std::string& project = "null", const std::string& title = "T") {
  return R"({"threadId":")" + thread_id + R"(","title":")" + title +
         R"(","contextLabel":"Local","profileId":null,"workspace":"/w","updatedAt":)" + std::to_string(updated_at) +
         R"(,"checkpointOf":null,"projectId":)" + project + R"(,"archived":false})";
}

class HistoryStoreTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir_ / "data"; }
  fs::path file() const { return data() / "codex-history.json"; }
  void put(std::string_view text) {
    fs::create_directories(data());
    write_file(file(), text);
  }
  std::shared_ptr<CodexHistoryStore> load() { return load_codex_history(data()); }
  Json on_disk() const { return json::parse(read_file(file())); }

  // A store holding `count` conversations of kAccount, updated at 1..count.
  std::shared_ptr<CodexHistoryStore> with_conversations(int count) {
    std::string list;
    for (int i = 1; i <= count; ++i) {
      if (!list.empty()) list += ",";
      list += conversation_text("t" + std::to_string(i), i);
    }
    put(R"({"schemaVersion":2,"accounts":{")" + kAccount + R"(":[)" + list + R"(]},"projects":{}})");
    return load();
  }

  TempDir dir_;
};

// ---- loading ----

TEST_F(HistoryStoreTest, NoFileGivesAnEmptyCurrentLibraryWithoutWriting) {
  const auto store = load();
  EXPECT_EQ(store->snapshot().schema_version, 2u);
  EXPECT_TRUE(store->snapshot().accounts.empty());
  EXPECT_TRUE(fs::is_directory(data()));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(HistoryStoreTest, AnOldFormatIsRewrittenOnceInTheCurrentForm) {
  put("{}");
  load();
  const Json written = on_disk();
  EXPECT_EQ(written, Json::parse(R"({"schemaVersion":2,"accounts":{},"projects":{}})"));
  // The written form is indented by two spaces, members in their order.
  EXPECT_EQ(read_file(file()), "{\n  \"schemaVersion\": 2,\n  \"accounts\": {},\n  \"projects\": {}\n}");
  const auto first_write = fs::last_write_time(file());
  fs::remove(data() / "codex-history.json.bak");
  load();
  EXPECT_EQ(fs::last_write_time(file()), first_write);
  EXPECT_FALSE(fs::exists(data() / "codex-history.json.bak"));
}

TEST_F(HistoryStoreTest, RefusedFilesAreLeftUntouched) {
  struct Case {
    std::string name;
    std::string text;
    AppErrorKind kind;
    std::string message;
  };
  const std::string entry = conversation_text("t1", 5);
  const std::vector<Case> cases = {
      {"newer format", R"({"schemaVersion":3,"accounts":{},"projects":{}})", AppErrorKind::Validation,
       "O histórico do Codex usa schemaVersion 3, mas esta versão suporta até 2."},
      {"repeated root key", R"({"schemaVersion":2,"schemaVersion":2})", AppErrorKind::Internal, ""},
      {"repeated account key", R"({"schemaVersion":2,"accounts":{"k":[)" + entry + R"(],"k":[]}})",
       AppErrorKind::Internal, ""},
      {"repeated unknown key", R"({"schemaVersion":2,"extra":1,"extra":2})", AppErrorKind::Internal, ""},
      {"wrong type", R"({"schemaVersion":"2"})", AppErrorKind::Internal, ""},
      {"archived null",
       R"({"accounts":{"k":[)" +
           conversation_text("t1", 5).replace(conversation_text("t1", 5).find("false"), 5, "null") + "]}}",
       AppErrorKind::Internal, ""},
      {"missing contextLabel", R"({"accounts":{"k":[{"threadId":"t","title":"x","workspace":"/","updatedAt":1}]}})",
       AppErrorKind::Internal, ""},
      {"not JSON", "{", AppErrorKind::Internal, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    put(c.text);
    const AppError error = error_of([&] { load(); });
    EXPECT_EQ(error.kind, c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(error.message, c.message);
      EXPECT_FALSE(error.suggestion);
    }
    EXPECT_EQ(read_file(file()), c.text);
    EXPECT_FALSE(fs::exists(data() / "codex-history.json.bak"));
    // The agent manager is made (the library is read by its first use), and
    // that use reports the same refusal.
    const auto manager = create_codex_manager(data(), {});
    EXPECT_EQ(error_of([&] { codex_history_of(*manager).list_projects("k"); }), error);
    EXPECT_EQ(read_file(file()), c.text);
  }
}

TEST_F(HistoryStoreTest, AnInvalidFileIsRecoveredFromAValidBackup) {
  const std::string good = R"({"schemaVersion":2,"accounts":{"k":[)" + conversation_text("t1", 5) + R"(]}})";
  put(R"({"schemaVersion":2,"accounts":{"k":[{"threadId":"t1"}]}})");
  write_file(data() / "codex-history.json.bak", good);
  const auto store = load();
  ASSERT_TRUE(store->find_thread("k", "t1"));
  EXPECT_EQ(store->find_thread("k", "t1")->title, "T");
}

TEST_F(HistoryStoreTest, TheRepairDropsAndMendsEntries) {
  const std::string project_a = R"({"id":"pa","name":"Alpha","createdAt":1,"updatedAt":1,"archived":true})";
  const std::string project_blank = R"({"id":"pb","name":"   ","createdAt":1,"updatedAt":1})";
  const std::string project_dup = R"({"id":"pa","name":"Second","createdAt":2,"updatedAt":2})";
  const std::string project_other = R"({"id":"po","name":"Other","createdAt":1,"updatedAt":1})";
  put(R"({"schemaVersion":2,"accounts":{")" + kAccount + R"(":[)" + conversation_text("t1", 5, "\"pa\"") + "," +
      conversation_text("t1", 9) + "," + conversation_text(" ", 9) + "," +
      conversation_text("t2", -5, "\"pb\"", "   ") + "," + conversation_text("t3", 7, "\"po\"") + R"(],")" + kOther +
      R"(":[)" + conversation_text("t1", 3, "\"po\"") + R"(]},"projects":{")" + kAccount + R"(":[)" + project_a + "," +
      project_blank + "," + project_dup + R"(],")" + kOther + R"(":[)" + project_other + "]}}");
  const auto store = load();
  const HistoryFile repaired = store->snapshot();
  const auto& mine = repaired.accounts.at(kAccount);
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0].thread_id, "t1");
  EXPECT_EQ(mine[0].updated_at, 5);
  // The archived project still counts.
  EXPECT_EQ(mine[0].project_id, std::optional<std::string>("pa"));
  EXPECT_EQ(mine[1].thread_id, "t2");
  EXPECT_EQ(mine[1].title, "Nova conversa");
  EXPECT_EQ(mine[1].updated_at, 0);
  EXPECT_FALSE(mine[1].project_id);
  // A project of another account is no project here.
  EXPECT_FALSE(mine[2].project_id);
  ASSERT_EQ(repaired.projects.at(kAccount).size(), 1u);
  EXPECT_EQ(repaired.projects.at(kAccount)[0].name, "Alpha");
  // The same thread id under another account stays, with its own project.
  EXPECT_EQ(repaired.accounts.at(kOther)[0].project_id, std::optional<std::string>("po"));
  // And the file holds the repaired record.
  EXPECT_EQ(parse_codex_history(read_file(file())).accounts.at(kAccount), mine);
}

TEST(CodexHistoryText, IsTheIndentedFormOfTheRecords) {
  HistoryFile file;
  file.schema_version = 2;
  CodexConversationSummary full{"t\"1", "Olá\n\u0001 “x”", "SSH", "p", "C:\\w", -7, "t0", "p1", true};
  CodexConversationSummary bare{"t2", "T", "L", std::nullopt, "/", 0, std::nullopt, std::nullopt, false};
  file.accounts["k1"] = {full, bare};
  file.accounts["k2"] = {};
  CodexProject project{"p1", "Nome", "d", 1, 2, true, -3, "linha\tum", {"/a", "/b"}};
  CodexProject plain{"p2", "N", std::nullopt, 0, 0, false, 0, "", {}};
  file.projects["k1"] = {project, plain};

  Json accounts = Json::object();
  accounts["k1"] = Json::array({codex_conversation_json(full), codex_conversation_json(bare)});
  accounts["k2"] = Json::array();
  Json projects = Json::object();
  projects["k1"] = Json::array({codex_project_json(project), codex_project_json(plain)});
  Json root = Json::object();
  root["schemaVersion"] = 2;
  root["accounts"] = accounts;
  root["projects"] = projects;
  EXPECT_EQ(codex_history_text(file), json::write_pretty(root));
  EXPECT_EQ(parse_codex_history(codex_history_text(file)).accounts, file.accounts);
  EXPECT_EQ(parse_codex_history(codex_history_text(file)).projects, file.projects);
}

// Libraries far larger than the writer's first buffer, and saves that grow
// past the size of the save before, come out in the same indented form.
TEST_F(HistoryStoreTest, LargeLibrariesAreWrittenInTheIndentedForm) {
  const auto expected_text = [](const HistoryFile& file) {
    Json accounts = Json::object();
    for (const auto& [account, list] : file.accounts) {
      Json items = Json::array();
      for (const auto& entry : list) items.push_back(codex_conversation_json(entry));
      accounts[account] = std::move(items);
    }
    Json root = Json::object();
    root["schemaVersion"] = file.schema_version;
    root["accounts"] = std::move(accounts);
    root["projects"] = Json::object();
    return json::write_pretty(root);
  };
  const auto store = load();
  for (const int count : {1, 30, 120}) {
    for (int i = 0; i < count; ++i) {
      const std::string id = "t" + std::to_string(count) + "-" + std::to_string(i);
      store->record_thread(kAccount, id, i % 3 ? "Local" : "SSH \"prod\"\n", std::nullopt,
                           i % 2 ? "/w" : "C:\\projeto\\ação", std::nullopt);
    }
    const HistoryFile current = store->snapshot();
    EXPECT_EQ(read_file(file()), expected_text(current)) << count;
    EXPECT_EQ(codex_history_text(current), expected_text(current)) << count;
  }
  store->remove_thread(kAccount, "t120-0");
  EXPECT_EQ(read_file(file()), expected_text(store->snapshot()));
}

// ---- conversations ----

TEST_F(HistoryStoreTest, RecordingAThreadReplacesAnEarlierEntry) {
  const auto store = load();
  store->record_thread(kAccount, "t1", "Local", std::string("p1"), "/one", std::nullopt);
  store->note_turn(kAccount, "t1", "primeira mensagem");
  store->record_thread(kAccount, "t2", "Local", std::nullopt, "/two", std::nullopt);
  store->record_thread(kAccount, "t1", "SSH", std::nullopt, "/three", std::nullopt);
  const auto list = store->snapshot().accounts.at(kAccount);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].thread_id, "t1");
  EXPECT_EQ(list[1].title, "Nova conversa");
  EXPECT_EQ(list[1].context_label, "SSH");
  EXPECT_EQ(list[1].workspace, "/three");
  EXPECT_FALSE(list[1].profile_id);
  EXPECT_EQ(load()->snapshot().accounts.at(kAccount), list);

  // Only an active project of the same account takes a new conversation.
  const CodexProject project = store->create_project(kAccount, {"P", std::nullopt, "", {}});
  const CodexProject other = store->create_project(kOther, {"Q", std::nullopt, "", {}});
  store->update_project(kAccount, project.id, {"P", std::nullopt, "", {}}, true, 0);
  for (const std::string& id : {project.id, other.id, std::string("missing")}) {
    const AppError refused = error_of([&] { store->record_thread(kAccount, "t9", "L", std::nullopt, "/", id); });
    EXPECT_EQ(refused.kind, AppErrorKind::NotFound);
    EXPECT_EQ(refused.message, "\"projeto ativo do Codex\" não foi encontrado.");
  }
  EXPECT_FALSE(store->find_thread(kAccount, "t9"));
}

TEST_F(HistoryStoreTest, AFirstMessageNamesTheConversation) {
  const std::string seventy_two(72, 'x');
  const std::string accented_73 = std::string("é") + std::string(72, 'y');
  struct Case {
    std::string message;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"  olá\nmundo  ", "olá mundo"},
      {" \t\n ", "Nova conversa"},
      {seventy_two, seventy_two},
      {seventy_two + "z", seventy_two + "…"},
      {accented_73, std::string("é") + std::string(71, 'y') + "…"},
      {"a\u00a0\u2003b", "a b"},
  };
  const auto store = load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    store->record_thread(kAccount, "t", "L", std::nullopt, "/", std::nullopt);
    store->note_turn(kAccount, "t", c.message);
    EXPECT_EQ(store->find_thread(kAccount, "t")->title, c.title);
  }
  // A named conversation keeps its name.
  store->note_turn(kAccount, "t", "outra coisa");
  EXPECT_EQ(store->find_thread(kAccount, "t")->title, cases.back().title);
  // An unknown conversation changes nothing and writes nothing.
  const auto before = fs::last_write_time(file());
  store->note_turn(kAccount, "nope", "x");
  store->update_thread_context(kAccount, "nope", "x", std::nullopt, "/");
  EXPECT_EQ(fs::last_write_time(file()), before);
}

TEST_F(HistoryStoreTest, ProjectInstructionsReachOnlyANewConversationOfAnActiveProject) {
  const auto store = load();
  const CodexProject project = store->create_project(kAccount, {"P", std::nullopt, "  siga o guia  ", {}});
  const CodexProject empty = store->create_project(kAccount, {"E", std::nullopt, "   ", {}});
  store->record_thread(kAccount, "t1", "L", std::nullopt, "/", project.id);
  store->record_thread(kAccount, "t2", "L", std::nullopt, "/", empty.id);
  store->record_thread(kAccount, "t3", "L", std::nullopt, "/", std::nullopt);
  EXPECT_EQ(store->new_thread_project_instructions(kAccount, "t1"), std::optional<std::string>("siga o guia"));
  EXPECT_FALSE(store->new_thread_project_instructions(kAccount, "t2"));
  EXPECT_FALSE(store->new_thread_project_instructions(kAccount, "t3"));
  EXPECT_FALSE(store->new_thread_project_instructions(kOther, "t1"));
  store->note_turn(kAccount, "t1", "   ");
  EXPECT_TRUE(store->new_thread_project_instructions(kAccount, "t1"));
  store->update_project(kAccount, project.id, {"P", std::nullopt, "siga o guia", {}}, true, 0);
  EXPECT_FALSE(store->new_thread_project_instructions(kAccount, "t1"));
  store->update_project(kAccount, project.id, {"P", std::nullopt, "siga o guia", {}}, false, 0);
  store->note_turn(kAccount, "t1", "oi");
  EXPECT_FALSE(store->new_thread_project_instructions(kAccount, "t1"));
}

TEST_F(HistoryStoreTest, ContextArchiveMoveCheckpointAndRemoval) {
  const auto store = load();
  const CodexProject project = store->create_project(kAccount, {"P", std::nullopt, "", {}});
  store->record_thread(kAccount, "t1", "L", std::string("prof"), "/w", project.id);
  store->note_turn(kAccount, "t1", std::string(100, 'm'));
  const auto original = *store->find_thread(kAccount, "t1");

  store->update_thread_context(kAccount, "t1", "SSH", std::nullopt, "/remote");
  auto moved = *store->find_thread(kAccount, "t1");
  EXPECT_EQ(moved.context_label, "SSH");
  EXPECT_FALSE(moved.profile_id);
  EXPECT_EQ(moved.title, original.title);
  EXPECT_EQ(moved.project_id, original.project_id);

  store->set_thread_archived(kAccount, "t1", true);
  EXPECT_TRUE(store->find_thread(kAccount, "t1")->archived);
  store->move_thread_to_project(kAccount, "t1", std::nullopt);
  EXPECT_FALSE(store->find_thread(kAccount, "t1")->project_id);
  struct Refusal {
    std::function<void()> body;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {[&] { store->set_thread_archived(kAccount, "nope", true); }, "\"conversa do Codex\" não foi encontrado."},
      {[&] { store->set_thread_archived(kOther, "t1", true); }, "\"conversa do Codex\" não foi encontrado."},
      {[&] { store->move_thread_to_project(kAccount, "t1", std::string("nope")); },
       "\"projeto do Codex\" não foi encontrado."},
      {[&] { store->move_thread_to_project(kAccount, "nope", project.id); },
       "\"conversa do Codex\" não foi encontrado."},
  };
  for (const Refusal& refusal : refusals) {
    const AppError error = error_of(refusal.body);
    EXPECT_EQ(error.kind, AppErrorKind::NotFound);
    EXPECT_EQ(error.message, refusal.message);
  }

  // A checkpoint of a checkpoint carries the prefix twice, cut to 67 characters.
  store->move_thread_to_project(kAccount, "t1", project.id);
  const auto source = *store->find_thread(kAccount, "t1");
  const CodexConversationSummary first = store->record_checkpoint(kAccount, source, "c1");
  EXPECT_EQ(first.title, "Checkpoint · " + std::string(67, 'm'));
  EXPECT_EQ(first.checkpoint_of, std::optional<std::string>("t1"));
  EXPECT_EQ(first.project_id, project.id);
  EXPECT_FALSE(first.archived);
  const CodexConversationSummary second = store->record_checkpoint(kAccount, first, "c2");
  EXPECT_EQ(second.title, "Checkpoint · Checkpoint · " + std::string(54, 'm'));
  CodexConversationSummary blank_source = source;
  blank_source.title = "  ";
  EXPECT_EQ(store->record_checkpoint(kOther, blank_source, "c3").title, "Checkpoint · Nova conversa");

  // Removal keeps checkpoints of the removed conversation and always writes.
  store->remove_thread(kAccount, "t1");
  EXPECT_FALSE(store->find_thread(kAccount, "t1"));
  EXPECT_TRUE(store->find_thread(kAccount, "c1"));
  fs::remove(file());
  store->remove_thread("unknown-account", "x");
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_EQ(load()->snapshot().accounts.at(kAccount).size(), 2u);
}

// ---- the page query ----

TEST_F(HistoryStoreTest, PagesAreCutByCursorAndLimit) {
  const auto store = with_conversations(45);
  struct Case {
    std::optional<std::string> cursor;
    std::uint64_t limit;
    std::size_t items;
    std::string first;
    std::optional<std::string> next;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, 40, "t45", "40"},
      {"40", 0, 5, "t5", std::nullopt},
      {"+10", 0, 35, "t35", std::nullopt},
      {"abc", 0, 40, "t45", "40"},
      {"", 0, 40, "t45", "40"},
      {"+", 0, 40, "t45", "40"},
      {"-1", 0, 40, "t45", "40"},
      {" 5", 0, 40, "t45", "40"},
      {"18446744073709551616", 0, 40, "t45", "40"},
      {"500", 0, 0, "", std::nullopt},
      {std::nullopt, 250, 45, "t45", std::nullopt},
      {std::nullopt, 1, 1, "t45", "1"},
      {"1", 1, 1, "t44", "2"},
      {"44", 1, 1, "t1", std::nullopt},
      {"18446744073709551615", 100, 0, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor.value_or("(none)") + " / " + std::to_string(c.limit));
    const CodexHistoryPage page = store->history_page(kAccount, c.cursor, c.limit, {});
    EXPECT_EQ(page.total, 45u);
    ASSERT_EQ(page.items.size(), c.items);
    if (c.items > 0) {
      EXPECT_EQ(page.items[0].thread_id, c.first);
    }
    EXPECT_EQ(page.next_cursor, c.next);
  }
  // 250 is brought down to 100.
  const auto big = with_conversations(120);
  EXPECT_EQ(big->history_page(kAccount, std::nullopt, 250, {}).items.size(), 100u);
  const auto exact = with_conversations(40);
  EXPECT_FALSE(exact->history_page(kAccount, std::nullopt, 0, {}).next_cursor);
  const CodexHistoryPage none = exact->history_page(kOther, std::nullopt, 0, {});
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.total, 0u);
  EXPECT_EQ(json::write_compact(codex_history_page_json(none)), R"({"items":[],"nextCursor":null,"total":0})");
}

TEST_F(HistoryStoreTest, FiltersAndQueries) {
  put(R"({"schemaVersion":2,"accounts":{")" + kAccount + R"(":[)" +
      R"({"threadId":"a","title":"Ajuste do ÍNDICE","contextLabel":"Local","profileId":null,"workspace":"/srv/app","updatedAt":5,"checkpointOf":null,"projectId":"p1","archived":false},)" +
      R"({"threadId":"b","title":"Outro","contextLabel":"SSH prod","profileId":null,"workspace":"/home","updatedAt":5,"checkpointOf":null,"projectId":null,"archived":false},)" +
      R"({"threadId":"c","title":"Velho","contextLabel":"Local","profileId":null,"workspace":"/x","updatedAt":9,"checkpointOf":null,"projectId":"p1","archived":true},)" +
      R"({"threadId":"d","title":"Sem nome","contextLabel":"Local","profileId":null,"workspace":"/y","updatedAt":7,"checkpointOf":null,"projectId":"p2","archived":false})" +
      R"(]},"projects":{")" + kAccount +
      R"(":[{"id":"p1","name":"  ΟΔΟΣ Central ","createdAt":1,"updatedAt":1,"archived":true},{"id":"p2","name":"Beta","createdAt":1,"updatedAt":1}]}})");
  const auto store = load();
  const auto ids = [&](const CodexHistoryFilter& filter) {
    std::vector<std::string> out;
    for (const auto& item : store->history_page(kAccount, std::nullopt, 0, filter).items) out.push_back(item.thread_id);
    return out;
  };
  using V = std::vector<std::string>;
  // Equal times keep the stored order.
  EXPECT_EQ(ids({}), (V{"d", "a", "b"}));
  EXPECT_EQ(ids({.archived = true}), V{"c"});
  EXPECT_EQ(ids({.unassigned = true}), V{"b"});
  EXPECT_EQ(ids({.project_id = "p1"}), V{"a"});
  EXPECT_EQ(ids({.project_id = "p1", .unassigned = true}), V{});
  EXPECT_EQ(ids({.query = "   "}), (V{"d", "a", "b"}));
  EXPECT_EQ(ids({.query = "  índice "}), V{"a"});
  EXPECT_EQ(ids({.query = "prod"}), V{"b"});
  EXPECT_EQ(ids({.query = "SRV/APP"}), V{"a"});
  // The project's name, final sigma and all, also for an archived project.
  EXPECT_EQ(ids({.query = "οδος"}), V{"a"});
  EXPECT_EQ(ids({.archived = true, .query = "ΟΔΟΣ CENTRAL"}), V{"c"});
  EXPECT_EQ(ids({.query = "beta"}), V{"d"});
  EXPECT_EQ(ids({.query = "zzz"}), V{});
}

TEST(CodexHistoryFilterForm, ObjectsAndArraysDecode) {
  struct Case {
    std::string text;
    bool ok;
    bool archived;
    bool unassigned;
  };
  const std::vector<Case> cases = {
      {R"({})", true, false, false},
      {R"({"archived":true,"other":1})", true, true, false},
      {R"([null,false,true])", true, true, false},
      {R"([])", true, false, false},
      {R"([null,true])", true, false, true},
      {R"([null,false,true,"q"])", true, true, false},
      {R"([null,false,true,"q",1])", false, false, false},
      {R"({"archived":null})", false, false, false},
      {R"({"unassigned":"yes"})", false, false, false},
      {R"({"query":5})", false, false, false},
      {R"("all")", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.ok) {
      EXPECT_THROW(decode_codex_history_filter(json::parse(c.text)), json::Error);
      continue;
    }
    const CodexHistoryFilter filter = decode_codex_history_filter(json::parse(c.text));
    EXPECT_EQ(filter.archived, c.archived);
    EXPECT_EQ(filter.unassigned, c.unassigned);
  }
}

// ---- projects ----

TEST_F(HistoryStoreTest, ProjectChecksRefuseBeforeAnythingChanges) {
  const std::string eighty_accented = [] {
    std::string out;
    for (int i = 0; i < 80; ++i) out += "é";
    return out;
  }();
  struct Case {
    std::string name;
    CodexProjectFields fields;
    std::string message;  // empty: accepted
  };
  const std::vector<std::string> twenty_one(21, "/same");
  std::vector<std::string> twenty_with_duplicates;
  for (int i = 0; i < 20; ++i) twenty_with_duplicates.push_back(i % 2 ? " /b " : "/a");
  const std::vector<Case> cases = {
      {"80 letters and spaces", {std::string(80, 'n') + "   ", std::nullopt, "", {}}, ""},
      {"80 accented letters", {eighty_accented, std::nullopt, "", {}}, ""},
      {"81 letters",
       {std::string(81, 'n'), std::nullopt, "", {}},
       "O nome do projeto deve ter entre 1 e 80 caracteres."},
      {"spaces only", {" \u3000 ", std::nullopt, "", {}}, "O nome do projeto deve ter entre 1 e 80 caracteres."},
      {"long description",
       {"P", std::string(501, 'd'), "", {}},
       "A descrição do projeto deve ter no máximo 500 caracteres."},
      {"instructions over the limit before trimming",
       {"P", std::nullopt, std::string(19990, 'i') + std::string(20, ' '), {}},
       "As instruções do projeto devem ter no máximo 20.000 caracteres."},
      {"21 bindings", {"P", std::nullopt, "", twenty_one}, "Cada projeto pode ter no máximo 20 workspaces vinculados."},
      {"blank binding", {"P", std::nullopt, "", {"/a", "  "}}, "Workspace vinculado inválido."},
      {"long binding", {"P", std::nullopt, "", {std::string(1025, 'w')}}, "Workspace vinculado inválido."},
      {"name first",
       {"", std::string(501, 'd'), std::string(20001, 'i'), twenty_one},
       "O nome do projeto deve ter entre 1 e 80 caracteres."},
  };
  const auto store = load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = store->snapshot().projects;
    const bool existed = fs::exists(file());
    const std::string bytes = existed ? read_file(file()) : "";
    if (c.message.empty()) {
      EXPECT_NO_THROW(store->create_project(kAccount, c.fields));
      continue;
    }
    const AppError error = error_of([&] { store->create_project(kAccount, c.fields); });
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(store->snapshot().projects, before);
    EXPECT_EQ(fs::exists(file()), existed);
    if (existed) {
      EXPECT_EQ(read_file(file()), bytes);
    }
  }
  const auto projects = store->list_projects(kAccount);
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0].name, std::string(80, 'n'));
  EXPECT_EQ(projects[1].name, eighty_accented);

  const CodexProject cleaned =
      store->create_project(kAccount, {" P ", std::string("   "), "   ", twenty_with_duplicates});
  EXPECT_EQ(cleaned.name, "P");
  EXPECT_FALSE(cleaned.description);
  EXPECT_EQ(cleaned.instructions, "");
  EXPECT_EQ(cleaned.workspace_bindings, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(text::is_uuid_v4_text(cleaned.id));
  EXPECT_EQ(cleaned.created_at, cleaned.updated_at);
  EXPECT_EQ(cleaned.sort_order, 2);
  // The stored form carries every key, null for an absent description.
  const Json stored = on_disk()["projects"][kAccount][2];
  EXPECT_EQ(stored["description"], Json(nullptr));
  EXPECT_EQ(stored.size(), 9u);
}

TEST_F(HistoryStoreTest, ProjectsAreUpdatedDeletedAndListedInOrder) {
  const auto store = load();
  const CodexProject first = store->create_project(kAccount, {"Um", std::string("desc"), "", {}});
  const CodexProject second = store->create_project(kAccount, {"Dois", std::nullopt, "", {}});
  EXPECT_EQ(first.sort_order, 0);
  EXPECT_EQ(second.sort_order, 1);
  store->delete_project(kAccount, first.id);
  const CodexProject third = store->create_project(kAccount, {"Três", std::nullopt, "", {}});
  EXPECT_EQ(third.sort_order, 1);

  // Same sortOrder: the older first; archived after every active one.
  const CodexProject archived = store->create_project(kAccount, {"Arquivado", std::nullopt, "", {}});
  const CodexProject late = store->create_project(kAccount, {"Tarde", std::nullopt, "", {}});
  store->update_project(kAccount, archived.id, {"Arquivado", std::nullopt, "", {}}, true, -5);
  store->update_project(kAccount, late.id, {"Tarde", std::nullopt, "", {}}, false, 99);
  std::vector<std::string> names;
  for (const auto& project : store->list_projects(kAccount)) names.push_back(project.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Dois", "Três", "Tarde", "Arquivado"}));
  EXPECT_TRUE(store->list_projects(kOther).empty());

  // An update replaces every field; an absent description clears it.
  const CodexProject described = store->create_project(kAccount, {"D", std::string("x"), "", {"/w"}});
  const CodexProject updated =
      store->update_project(kAccount, described.id, {" E ", std::nullopt, " i ", {}}, false, 3);
  EXPECT_EQ(updated.id, described.id);
  EXPECT_EQ(updated.created_at, described.created_at);
  EXPECT_EQ(updated.name, "E");
  EXPECT_FALSE(updated.description);
  EXPECT_EQ(updated.instructions, "i");
  EXPECT_TRUE(updated.workspace_bindings.empty());
  EXPECT_EQ(updated.sort_order, 3);
  EXPECT_GE(updated.updated_at, described.updated_at);

  // Another account's project is not found, and nothing is written.
  const std::string bytes = read_file(file());
  for (const auto& body : std::vector<std::function<void()>>{
           [&] {
             store->update_project(kOther, second.id, {"X", std::nullopt, "", {}}, false, 0);
           },
           [&] { store->delete_project(kOther, second.id); }, [&] { store->delete_project(kAccount, first.id); }}) {
    const AppError error = error_of(body);
    EXPECT_EQ(error.kind, AppErrorKind::NotFound);
    EXPECT_EQ(error.message, "\"projeto do Codex\" não foi encontrado.");
  }
  EXPECT_EQ(read_file(file()), bytes);
  // A check still comes before the lookup.
  EXPECT_EQ(error_of([&] {
              store->update_project(kOther, "nope", {"", std::nullopt, "", {}}, false, 0);
            }).kind,
            AppErrorKind::Validation);

  // Deleting detaches the project's conversations and keeps them.
  for (const char* id : {"t1", "t2", "t3"}) store->record_thread(kAccount, id, "L", std::nullopt, "/", second.id);
  store->delete_project(kAccount, second.id);
  const CodexHistoryPage page = store->history_page(kAccount, std::nullopt, 0, {.unassigned = true});
  EXPECT_EQ(page.total, 3u);
  for (const auto& item : page.items) EXPECT_FALSE(item.project_id);
  EXPECT_EQ(load()->snapshot().accounts.at(kAccount), store->snapshot().accounts.at(kAccount));
}

TEST(CodexAccountKey, FoldsCaseAndSpaceOnly) {
  const std::string base = codex_account_key("chatgpt", std::string("user@example.com"));
  EXPECT_EQ(base, text::sha256_hex("chatgpt|user@example.com"));
  EXPECT_EQ(codex_account_key("  ChatGPT\t", std::string(" USER@Example.COM ")), base);
  EXPECT_EQ(codex_account_key("chatgpt", std::nullopt), text::sha256_hex("chatgpt|sem-email"));
  EXPECT_NE(codex_account_key("chatgpt", std::string("")), codex_account_key("chatgpt", std::nullopt));
  EXPECT_EQ(codex_account_key("chatgpt", std::string("")), text::sha256_hex("chatgpt|"));
  // Full lower-casing: "İ" becomes "i" and a combining dot.
  EXPECT_EQ(codex_account_key("İ", std::nullopt), text::sha256_hex("i\xcc\x87|sem-email"));
  EXPECT_EQ(base.size(), 64u);
}

}  // namespace
}  // namespace qv::test
