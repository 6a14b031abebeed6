// The store file: start-up load (migration, secrets moved out, stale accounts,
// body handles and files), the save and its failure, the read side and the
// active environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "apiclient/history.h"
#include "apiclient/records.h"
#include "runtime/sync.h"
#include "storage/store_notices.h"
#include "store_fixture.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

class ApiStoreLoad : public StoreFixture {};

TEST_F(ApiStoreLoad, NoFileStartsFromTheDefaultsAndWritesNothingUntilTheFirstChange) {
  ApiClientStore& store = load();
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(credentials_->calls, 0);
  const ApiClientSnapshot snapshot = snapshot_api_client_store(store);
  EXPECT_TRUE(snapshot.collections.empty());
  EXPECT_FALSE(snapshot.active_environment_id);
  EXPECT_EQ(snapshot.history_disk_bytes, 0u);
  EXPECT_EQ(snapshot.history_retention, HistoryRetention{});

  create_api_collection(store, "Primeira", std::nullopt);
  EXPECT_EQ(on_disk().collections.size(), 1u);
  EXPECT_EQ(on_disk().schema_version, 1u);
}

TEST_F(ApiStoreLoad, OldSchemaIsUpgradedOnceAndANewerOneRefused) {
  write_file(file(), R"({"collections": []})");
  load();
  EXPECT_EQ(on_disk().schema_version, 1u);
  const auto written = fs::last_write_time(file());
  const std::string bytes = read_file(file());
  load();
  EXPECT_EQ(read_file(file()), bytes);
  EXPECT_EQ(fs::last_write_time(file()), written);

  write_file(file(), R"({"schemaVersion": 2})");
  const AppError error = error_of([&] { load(); });
  EXPECT_EQ(error.kind, AppErrorKind::Validation);
  EXPECT_EQ(error.message, "O arquivo do cliente de API usa schemaVersion 2, mas esta versão suporta até 1.");
  EXPECT_EQ(read_file(file()), R"({"schemaVersion": 2})");
}

TEST_F(ApiStoreLoad, PlainSecretsMoveOutAndNoClearCopyStaysOnDisk) {
  ApiClientData data = default_api_client_data();
  ApiRequest request;
  request.id = "req-1";
  request.collection_id = "c";
  request.auth = bearer("token-em-claro");
  request.local_variables = {variable("var-1", "k", "valor-secreto", true)};
  data.requests.push_back(request);
  ApiFolder folder;
  folder.id = "folder-1";
  folder.auth = bearer("{{token}}");
  data.folders.push_back(folder);
  write_document(data);
  write_file(dir_.path() / "api_client.json.bak", serialize_api_client_data(data));

  load();
  EXPECT_EQ(credentials_->value("apiclient-auth:req-1:bearer_token"), "token-em-claro");
  EXPECT_EQ(credentials_->value("apiclient-var:var-1"), "valor-secreto");
  EXPECT_FALSE(credentials_->value("apiclient-auth:folder-1:bearer_token"));
  const ApiClientData written = on_disk();
  EXPECT_EQ(written.requests[0].auth, bearer(""));
  EXPECT_EQ(written.requests[0].local_variables[0].value, "");
  EXPECT_EQ(written.folders[0].auth, bearer("{{token}}"));
  EXPECT_EQ(written.known_secret_accounts,
            (std::vector<std::string>{"apiclient-auth:req-1:bearer_token", "apiclient-var:var-1"}));
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = read_file(entry.path());
    EXPECT_EQ(bytes.find("token-em-claro"), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find("valor-secreto"), std::string::npos) << entry.path();
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "api_client.json.tmp"));
}

TEST_F(ApiStoreLoad, StaleAccountsAreDeletedAndTheListRewritten) {
  credentials_->put("apiclient-var:gone", "old");
  credentials_->put("apiclient-var:kept", "kept");
  ApiClientData data = default_api_client_data();
  ApiEnvironment environment;
  environment.id = "e";
  environment.variables = {variable("kept", "k", "", true), variable("empty", "k2", "", true)};
  data.environments.push_back(environment);
  data.known_secret_accounts = {"apiclient-var:gone", "apiclient-var:kept"};
  write_document(data);

  load();
  EXPECT_FALSE(credentials_->value("apiclient-var:gone"));
  EXPECT_EQ(credentials_->value("apiclient-var:kept"), "kept");
  EXPECT_EQ(on_disk().known_secret_accounts,
            (std::vector<std::string>{"apiclient-var:empty", "apiclient-var:kept"}));
}

TEST_F(ApiStoreLoad, CredentialStoreFailureUndoesTheMigrationAndLeavesTheFile) {
  credentials_->put("apiclient-auth:r1:bearer_token", "previous");
  ApiClientData data = default_api_client_data();
  for (const char* id : {"r1", "r2"}) {
    ApiRequest request;
    request.id = id;
    request.auth = bearer(std::string("plain-") + id);
    data.requests.push_back(request);
  }
  write_document(data);
  const std::string bytes = read_file(file());
  credentials_->fails = [](FaultyCredentialStore::Op op, std::string_view account) {
    return op == FaultyCredentialStore::Op::Write && account == "apiclient-auth:r2:bearer_token";
  };

  EXPECT_EQ(error_of([&] { load(); }).kind, AppErrorKind::CredentialStore);
  credentials_->fails = nullptr;
  EXPECT_EQ(read_file(file()), bytes);
  EXPECT_EQ(credentials_->value("apiclient-auth:r1:bearer_token"), "previous");
  EXPECT_FALSE(credentials_->value("apiclient-auth:r2:bearer_token"));
}

TEST_F(ApiStoreLoad, BadBodyHandlesAreDroppedAndOrphanBodyFilesRemoved) {
  ApiClientData data = default_api_client_data();
  HistoryPayload good;
  good.body_handle = "good.bin";
  good.body_sha256 = std::string(64, 'a');
  good.body_size = 3;
  HistoryPayload bad = good;
  bad.body_handle = "../escape.bin";
  HistoryPayload none;
  data.history_payloads = {{"good", good}, {"bad", bad}, {"none", none}};
  data.history_retention.save_response_bodies = false;  // the root copy wins
  write_document(data);
  fs::create_directories(bodies());
  for (const char* name : {"good.bin", "orphan.bin", "half-written.tmp"}) write_file(bodies() / name, "abc");
  write_file(dir_.path() / "escape.bin", "outside");

  load();
  const ApiClientData loaded = on_disk();
  EXPECT_EQ(loaded.history_payloads.at("good"), good);
  EXPECT_FALSE(loaded.history_payloads.at("bad").body_handle);
  EXPECT_FALSE(loaded.history_payloads.at("bad").body_sha256);
  EXPECT_EQ(loaded.history_payloads.at("bad").body_size, 0u);
  EXPECT_EQ(loaded.history_payloads.at("none"), none);
  EXPECT_TRUE(loaded.history_retention.save_response_bodies);
  EXPECT_TRUE(fs::exists(bodies() / "good.bin"));
  EXPECT_FALSE(fs::exists(bodies() / "orphan.bin"));
  EXPECT_FALSE(fs::exists(bodies() / "half-written.tmp"));
  EXPECT_TRUE(fs::exists(dir_.path() / "escape.bin"));
}

TEST_F(ApiStoreLoad, UnreadableFileFallsBackToItsBackupOrFails) {
  write_file(file(), "{ not json");
  EXPECT_EQ(error_of([&] { load(); }).kind, AppErrorKind::Internal);

  ApiClientData backup = default_api_client_data();
  ApiCollection collection;
  collection.id = "from-backup";
  backup.collections.push_back(collection);
  write_file(dir_.path() / "api_client.json.bak", serialize_api_client_data(backup));
  ApiClientStore& store = load();
  EXPECT_EQ(snapshot_api_client_store(store).collections.at(0).id, "from-backup");
  EXPECT_EQ(on_disk().collections.at(0).id, "from-backup");
}

// A real store whose file is damaged, a way at a time: the file is kept
// beside it byte for byte, and so is the journal whose records were made on
// it, before the backup takes its place; the user is told of each copy by
// name, once. A damage found later keeps a copy of its own.
TEST(ApiStoreDamage, ADamagedStoreAndItsJournalAreKeptBesideItAndTold) {
  const auto entry = numbered_entry;
  const auto copies_of = [](const fs::path& dir, const std::string& name) {
    std::vector<fs::path> found;
    for (const auto& item : fs::directory_iterator(dir)) {
      if (item.path().filename().string().starts_with(name + ".damaged-")) found.push_back(item.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const auto flip_first = [](char c) {
    return [c](std::string bytes) {
      bytes[bytes.find(c)] ^= 0x01;
      return bytes;
    };
  };
  const std::vector<std::pair<std::string, std::function<std::string(std::string)>>> damages = {
      {"a value of the wrong kind",
       [](std::string bytes) {
         const std::string key = "\"saveResponseBodies\": true";
         return bytes.replace(bytes.find(key), key.size(), "\"saveResponseBodies\": \"true\"");
       }},
      {"the last byte cut", [](std::string bytes) { return bytes.substr(0, bytes.size() - 1); }},
      {"a byte-order mark", [](std::string bytes) { return "\xEF\xBB\xBF" + bytes; }},
      {"a byte flipped", flip_first(':')},
  };
  const auto credentials = std::make_shared<InMemoryCredentialStore>();
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    TempDir dir;
    const fs::path file = dir / "api_client.json";
    const fs::path journal = dir / "api_client.json.journal";
    {
      // Sixteen entries in the file, sixteen more in its journal; the
      // backup is the file as the collection's save left it.
      const auto store = load_api_client_store(dir.path(), credentials);
      create_api_collection(*store, "C", std::nullopt);
      for (int i = 0; i < 16; ++i) push_api_history_entry(*store, entry(i));
      store->with([&](ApiClientData& data) { save_api_client_store(*store, data); });
      for (int i = 16; i < 32; ++i) push_api_history_entry(*store, entry(i));
    }
    const std::string damaged = damage(read_file(file));
    write_file(file, damaged);
    const std::string journal_bytes = read_file(journal);
    const std::string backup_bytes = read_file(dir / "api_client.json.bak");

    const auto notices = std::make_shared<StoreNotices>();
    const auto store = load_api_client_store(dir.path(), credentials, notices);
    EXPECT_EQ(snapshot_api_client_store(*store).collections.size(), 1u);
    EXPECT_TRUE(list_api_history(*store).empty());
    const auto file_copies = copies_of(dir.path(), "api_client.json");
    const auto journal_copies = copies_of(dir.path(), "api_client.json.journal");
    ASSERT_EQ(file_copies.size(), 1u);
    ASSERT_EQ(journal_copies.size(), 1u);
    EXPECT_EQ(read_file(file_copies[0]), damaged);
    EXPECT_EQ(read_file(journal_copies[0]), journal_bytes);
    EXPECT_EQ(deserialize_api_client_data(read_file(dir / "api_client.json.bak")),
              deserialize_api_client_data(backup_bytes));

    const std::vector<StoreNotice> told = notices->take();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].message, "O arquivo \"" + file.string() +
                                   "\" estava danificado e foi substituído pela cópia de segurança \"" + file.string() +
                                   ".bak\". O arquivo danificado foi guardado em \"" + file_copies[0].string() + "\".");
    EXPECT_EQ(told[1].message, "O diário do histórico \"" + journal.string() +
                                   "\" registrava mudanças do arquivo danificado e não se aplica à cópia de segurança. "
                                   "Uma cópia do arquivo foi guardada em \"" +
                                   journal_copies[0].string() + "\".");
    EXPECT_EQ(told[1].path, journal);
    EXPECT_FALSE(told[1].backup);

    // Read again, nothing is damaged: no copy, nothing told.
    const auto again = std::make_shared<StoreNotices>();
    load_api_client_store(dir.path(), credentials, again);
    EXPECT_FALSE(again->pending());
    EXPECT_EQ(copies_of(dir.path(), "api_client.json").size(), 1u);

    // A second damage, the copy of the first still there.
    const std::string damaged_again = damage(read_file(file));
    write_file(file, damaged_again);
    load_api_client_store(dir.path(), credentials, again);
    const auto both = copies_of(dir.path(), "api_client.json");
    ASSERT_EQ(both.size(), 2u);
    std::vector<std::string> kept = {read_file(both[0]), read_file(both[1])};
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> expected = {damaged, damaged_again};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(again->take().size(), 1u);
  }
}

class ApiStoreSave : public StoreFixture {
 protected:
  // Makes the next saves fail: a folder where the temporary file goes.
  void break_saves() { fs::create_directories(dir_.path() / "api_client.json.tmp" / "x"); }
  void mend_saves() { fs::remove_all(dir_.path() / "api_client.json.tmp"); }
};

TEST_F(ApiStoreSave, FailedSaveRestoresMemoryAndCredentialsAndLeavesTheLockUsable) {
  ApiClientStore& store = load();
  const ApiCollection collection = create_api_collection(store, "API", std::nullopt);
  ApiRequestInput input = request_input(collection.id);
  input.auth = bearer("first");
  const ApiRequest request = create_api_request(store, input);
  const ApiClientData before = in_memory();

  break_saves();
  input.auth = bearer("second");
  input.name = "Renamed";
  EXPECT_NE(error_of([&] { update_api_request(store, request.id, input); }).kind, AppErrorKind::Validation);
  EXPECT_EQ(in_memory(), before);
  EXPECT_EQ(in_memory(), on_disk());
  EXPECT_EQ(credentials_->value("apiclient-auth:" + request.id + ":bearer_token"), "first");

  mend_saves();
  EXPECT_EQ(update_api_request(store, request.id, input).name, "Renamed");
  EXPECT_EQ(credentials_->value("apiclient-auth:" + request.id + ":bearer_token"), "second");
}

TEST_F(ApiStoreSave, EveryChangeOfSecretsIsUndoneWhenItsSaveFails) {
  ApiClientStore& store = load();
  const ApiEnvironment environment = update_api_environment(
      store, create_api_environment(store, "Env").id, "Env", {variable("ev", "token", "env-secret", true)});
  const ApiCollection collection = update_api_collection(store, create_api_collection(store, "C", {}).id, "C", {},
                                                         bearer("collection-secret"), {},
                                                         {variable("cv", "key", "collection-var", true)});
  const ApiFolder folder = update_api_folder(store, create_api_folder(store, collection.id, {}, "F").id, "F",
                                             basic("user", "folder-secret"), {});
  ApiRequestInput input = request_input(collection.id);
  input.auth = bearer("request-secret");
  input.local_variables = {variable("rv", "k", "request-var", true)};
  const ApiRequest request = create_api_request(store, input);

  const std::vector<std::pair<std::string, std::string>> accounts = {
      {"apiclient-var:ev", "env-secret"},
      {"apiclient-var:cv", "collection-var"},
      {"apiclient-var:rv", "request-var"},
      {"apiclient-auth:" + collection.id + ":bearer_token", "collection-secret"},
      {"apiclient-auth:" + folder.id + ":basic_password", "folder-secret"},
      {"apiclient-auth:" + request.id + ":bearer_token", "request-secret"},
  };
  ASSERT_EQ(credentials_->size(), accounts.size());
  const ApiClientData before = in_memory();

  ApiRequestInput changed = input;
  changed.auth = bearer("changed-secret");
  changed.local_variables = {variable("rv2", "k", "other", true)};
  // Writes, deletes and copies of secrets, with an answer and without one.
  const struct {
    const char* name;
    std::function<void()> body;
  } operations[] = {
      {"update environment", [&] { update_api_environment(store, environment.id, "E", {variable("n", "k", "x", true)}); }},
      {"duplicate environment", [&] { duplicate_api_environment(store, environment.id); }},
      {"delete environment", [&] { delete_api_environment(store, environment.id); }},
      {"update collection", [&] { update_api_collection(store, collection.id, "C", {}, bearer("x"), {}, {}); }},
      {"delete collection", [&] { delete_api_collection(store, collection.id); }},
      {"update folder", [&] { update_api_folder(store, folder.id, "F", basic("user", "x"), {}); }},
      {"delete folder", [&] { delete_api_folder(store, folder.id); }},
      {"create request", [&] { create_api_request(store, changed); }},
      {"update request", [&] { update_api_request(store, request.id, changed); }},
      {"duplicate request", [&] { duplicate_api_request(store, request.id); }},
      {"delete request", [&] { delete_api_request(store, request.id); }},
  };
  for (const auto& operation : operations) {
    break_saves();
    EXPECT_NE(error_of(operation.body).kind, AppErrorKind::Validation) << operation.name;
    mend_saves();
    EXPECT_EQ(in_memory(), before) << operation.name;
    EXPECT_EQ(on_disk(), before) << operation.name;
    EXPECT_EQ(credentials_->size(), accounts.size()) << operation.name;
    for (const auto& [account, value] : accounts) EXPECT_EQ(credentials_->value(account), value) << operation.name;
  }
}

TEST_F(ApiStoreSave, RefusalsUnderTheLockLeaveItUsable) {
  ApiClientStore& store = load();
  const struct {
    const char* name;
    std::function<void()> body;
  } refusals[] = {
      {"not found", [&] { update_api_folder(store, "missing", "x", AuthConfig{}, {}); }},
      {"credential store",
       [&] {
         const std::string id = create_api_request(store, request_input(create_api_collection(store, "C", {}).id)).id;
         credentials_->fail_call(1);
         delete_api_request(store, id);
       }},
      {"failed save",
       [&] {
         credentials_->fails = nullptr;
         break_saves();
         create_api_environment(store, "Env");
       }},
  };
  for (const auto& refusal_case : refusals) {
    credentials_->fails = nullptr;
    EXPECT_THROW(refusal_case.body(), AppError) << refusal_case.name;
    credentials_->fails = nullptr;
    mend_saves();
    EXPECT_NO_THROW(create_api_environment(store, "Next")) << refusal_case.name;
  }
}

class ApiStoreRead : public StoreFixture {
 protected:
  void SetUp() override {
    ApiClientData data = default_api_client_data();
    for (const char* id : {"col-1", "col-2"}) {
      ApiCollection collection;
      collection.id = id;
      data.collections.push_back(collection);
    }
    // a <- b <- c in col-1; x in col-2; loop1 <-> loop2 as a hand edit left them.
    const std::vector<std::tuple<const char*, const char*, std::optional<std::string>>> folders = {
        {"c", "col-1", "b"}, {"a", "col-1", std::nullopt}, {"b", "col-1", "a"}, {"x", "col-2", std::nullopt},
        {"loop1", "col-1", "loop2"}, {"loop2", "col-1", "loop1"}, {"orphan", "col-1", "gone"}};
    for (const auto& [id, collection, parent] : folders) {
      ApiFolder folder;
      folder.id = id;
      folder.collection_id = collection;
      folder.parent_id = parent;
      data.folders.push_back(folder);
    }
    for (const char* id : {"env-1", "env-2"}) {
      ApiEnvironment environment;
      environment.id = id;
      data.environments.push_back(environment);
    }
    data.active_environment_id = "env-1";
    HistoryPayload payload;
    payload.body_size = 10;
    data.history_payloads["h1"] = payload;
    payload.body_size = 32;
    data.history_payloads["h2"] = payload;
    write_document(data);
    load();
  }

  static std::vector<std::string> chain(const ApiRequestContext& context) {
    std::vector<std::string> ids;
    for (const ApiFolder& folder : context.folders) ids.push_back(folder.id);
    return ids;
  }
};

TEST_F(ApiStoreRead, ContextBuildsTheFolderChainTopFirst) {
  const struct {
    std::optional<std::string> folder;
    std::vector<std::string> chain;
  } cases[] = {{std::nullopt, {}}, {"c", {"a", "b", "c"}}, {"a", {"a"}}, {"x", {"x"}}};
  for (const auto& c : cases) {
    EXPECT_EQ(chain(resolve_api_request_context(*store_, "col-1", c.folder, std::nullopt)), c.chain)
        << c.folder.value_or("(none)");
  }
}

TEST_F(ApiStoreRead, ContextRefusesMissingRecordsAndStopsOnACycle) {
  const struct {
    const char* collection;
    std::optional<std::string> folder;
    const char* message;
  } cases[] = {{"missing", "c", "\"collection\" não foi encontrado."},
               {"col-1", "missing", "\"pasta\" não foi encontrado."},
               {"col-1", "orphan", "\"pasta\" não foi encontrado."},
               {"col-1", "loop1", "\"pasta\" não foi encontrado."}};
  for (const auto& c : cases) {
    const AppError error =
        error_of([&] { resolve_api_request_context(*store_, c.collection, c.folder, std::string("env-1")); });
    EXPECT_EQ(error.kind, AppErrorKind::NotFound) << c.message;
    EXPECT_EQ(error.message, c.message);
  }
}

TEST_F(ApiStoreRead, ContextChoosesTheGivenThenTheActiveEnvironment) {
  const auto environment = [&](std::optional<std::string> id) {
    const auto context = resolve_api_request_context(*store_, "col-2", std::nullopt, id);
    return context.environment ? std::optional<std::string>(context.environment->id) : std::nullopt;
  };
  EXPECT_EQ(environment("env-2"), "env-2");
  EXPECT_EQ(environment(std::nullopt), "env-1");
  EXPECT_EQ(environment("missing"), std::nullopt);
  EXPECT_EQ(environment(""), std::nullopt);
  set_active_api_environment(*store_, std::nullopt);
  EXPECT_EQ(environment(std::nullopt), std::nullopt);
}

TEST_F(ApiStoreRead, SnapshotAndActiveEnvironment) {
  const ApiClientSnapshot snapshot = snapshot_api_client_store(*store_);
  EXPECT_EQ(snapshot.history_disk_bytes, 42u);
  EXPECT_EQ(snapshot.folders.size(), 7u);
  EXPECT_EQ(snapshot.active_environment_id, "env-1");

  set_active_api_environment(*store_, std::string("env-2"));
  EXPECT_EQ(on_disk().active_environment_id, "env-2");
  const AppError error = error_of([&] { set_active_api_environment(*store_, std::string("missing")); });
  EXPECT_EQ(error.message, "\"ambiente\" não foi encontrado.");
  EXPECT_EQ(snapshot_api_client_store(*store_).active_environment_id, "env-2");
  set_active_api_environment(*store_, std::nullopt);
  EXPECT_FALSE(on_disk().active_environment_id);
}

}  // namespace
}  // namespace qv::test
