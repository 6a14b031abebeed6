// Stores that grow with use (the API client's history, the agent's
// conversation library) are read by their first use rather than while the
// application starts; what every command sees of them stays the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/data.h"
#include "apiclient/history.h"
#include "apiclient/records.h"
#include "apiclient/store.h"
#include "app/application.h"
#include "codex/codex_manager.h"
#include "codex/history_store.h"
#include "errors/app_error.h"
#include "state/app_state.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 300;
constexpr int kConversations = 500;
const std::string kAccount = codex_account_key("chatgpt", std::string("usuario@example.com"));

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A data folder whose API history and conversation library are long.
void write_long_history(const fs::path& dir) {
  ApiClientData api = default_api_client_data();
  api.history_retention.max_entries = kEntries;
  for (int i = 0; i < kEntries; ++i) {
    HistoryEntry entry;
    entry.id = "entry-" + std::to_string(i);
    entry.name = "Pedido " + std::to_string(i);
    entry.method = "GET";
    entry.url = "https://api.example.test/pedidos/" + std::to_string(i);
    entry.status = 200;
    entry.executed_at = "2026-01-01T00:00:00.000+00:00";
    api.history.push_back(entry);
  }
  test::write_file(dir / "api_client.json", serialize_api_client_data(api));

  HistoryFile library;
  library.schema_version = kCodexHistorySchema;
  for (int i = 0; i < kConversations; ++i) {
    CodexConversationSummary summary;
    summary.thread_id = "thread-" + std::to_string(i);
    summary.title = "Conversa " + std::to_string(i);
    summary.context_label = "Local";
    summary.workspace = "/home/user/projeto";
    summary.updated_at = 1700000000 + i;
    library.accounts[kAccount].push_back(summary);
  }
  test::write_file(dir / "codex-history.json", codex_history_text(library));
}

struct Loaded {
  AppState state;
  ApiClientStore& api() const { return *state.get<ApiClientStore>(); }
  CodexHistoryStore& library() const { return codex_history_of(*state.get<CodexManager>()); }
};

TEST(GrowingStores, FirstUseSeesEveryEntry) {
  test::TempDir dir;
  write_long_history(dir.path());
  Loaded loaded{load_application_state(dir.path())};
  EXPECT_FALSE(loaded.api().load_tried()) << "the history is not read while the application starts";

  EXPECT_EQ(list_api_history(loaded.api()).size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(loaded.library().history_page(kAccount, std::nullopt, 1000, {}).total,
            static_cast<std::uint64_t>(kConversations));
}

// The first uses arrive together, writes among them: each waits for the one
// read, and every write lands on the whole record.
TEST(GrowingStores, WritesAtTheFirstUseKeepEverything) {
  test::TempDir dir;
  write_long_history(dir.path());
  {
    Loaded loaded{load_application_state(dir.path())};
    std::vector<std::thread> users;
    std::vector<std::size_t> listed(4);
    for (int i = 0; i < 4; ++i) {
      users.emplace_back([&, i] {
        create_api_collection(loaded.api(), "Coleção " + std::to_string(i), std::nullopt);
        listed[i] = list_api_history(loaded.api()).size();
        loaded.library().create_project(kAccount, CodexProjectFields{"Projeto " + std::to_string(i), {}, {}, {}});
      });
    }
    for (std::thread& user : users) user.join();
    for (const std::size_t count : listed) EXPECT_EQ(count, static_cast<std::size_t>(kEntries));
  }
  const ApiClientData api = read_api_client_files(dir.path());
  EXPECT_EQ(api.collections.size(), 4u);
  EXPECT_EQ(api.history.size(), static_cast<std::size_t>(kEntries));
  const HistoryFile library = parse_codex_history(read_bytes(dir / "codex-history.json"));
  EXPECT_EQ(library.projects.at(kAccount).size(), 4u);
  EXPECT_EQ(library.accounts.at(kAccount).size(), static_cast<std::size_t>(kConversations));
}

// A store that cannot be read fails its first use, and every later one,
// with the error its read at start-up gave, and the file stays untouched.
TEST(GrowingStores, UnreadableStoreReportsItsErrorAtEveryUse) {
  struct Case {
    const char* name;
    const char* file;
    std::string text;
  };
  const std::vector<Case> cases{
      {"API store not JSON", "api_client.json", "{"},
      {"API store of a newer version", "api_client.json", R"({"schemaVersion": 2})"},
      {"library not JSON", "codex-history.json", "["},
      {"library of a newer version", "codex-history.json", R"({"schemaVersion": 9})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_file(dir / c.file, c.text);
    const bool api = std::string(c.file) == "api_client.json";
    AppError expected = internal_error("");
    try {
      if (api) {
        load_api_client_store(dir.path(), std::make_shared<InMemoryCredentialStore>());
      } else {
        load_codex_history(dir.path());
      }
      FAIL() << "the store read";
    } catch (const AppError& error) {
      expected = error;
    }

    Loaded loaded{load_application_state(dir.path())};
    for (int use = 0; use < 2; ++use) {
      try {
        if (api) {
          list_api_history(loaded.api());
        } else {
          loaded.library().list_projects(kAccount);
        }
        ADD_FAILURE() << "use " << use << " succeeded";
      } catch (const AppError& error) {
        EXPECT_EQ(error.kind, expected.kind);
        EXPECT_EQ(error.message, expected.message);
      }
    }
    EXPECT_EQ(read_bytes(dir / c.file), c.text);
  }
}

}  // namespace
}  // namespace qv
