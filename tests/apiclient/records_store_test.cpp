// Environments, collections, folders and requests in the store: what each
// operation writes, what it refuses, and where their secrets go.
#include <gtest/gtest.h>

#include "apiclient/records.h"
#include "store_fixture.h"
#include "text/uuid.h"

namespace qv::test {
namespace {

class ApiStoreRecords : public StoreFixture {
 protected:
  void SetUp() override { load(); }
  ApiClientStore& store() { return *store_; }

  // Every credential account is as it was: compares all values read.
  std::optional<std::string> secret(const std::string& account) { return credentials_->value(account); }
};

TEST_F(ApiStoreRecords, BlankNamesAreRefusedAndNothingChanges) {
  const ApiCollection collection = create_api_collection(store(), "C", std::nullopt);
  const ApiClientData before = in_memory();
  ApiRequestInput blank_name = request_input(collection.id, " \t ");
  blank_name.method = "";
  ApiRequestInput blank_method = request_input(collection.id);
  blank_method.method = "\u3000";
  const struct {
    const char* message;
    std::function<void()> body;
  } cases[] = {
      {"Informe um nome para o ambiente.", [&] { create_api_environment(store(), "  "); }},
      {"Informe um nome para o ambiente.", [&] { update_api_environment(store(), "x", "\u3000", {}); }},
      {"Informe um nome para a collection.", [&] { create_api_collection(store(), "\t", std::nullopt); }},
      {"Informe um nome para a collection.",
       [&] { update_api_collection(store(), collection.id, " ", std::nullopt, AuthConfig{}, {}, {}); }},
      {"Informe um nome para a pasta.", [&] { create_api_folder(store(), collection.id, std::nullopt, " "); }},
      {"Informe um nome para a pasta.", [&] { update_api_folder(store(), "x", "", AuthConfig{}, {}); }},
      {"Informe um nome para a requisição.", [&] { create_api_request(store(), blank_name); }},
      {"Informe o método HTTP.", [&] { update_api_request(store(), "x", blank_method); }},
  };
  for (const auto& c : cases) {
    const AppError error = error_of(c.body);
    EXPECT_EQ(error.kind, AppErrorKind::Validation) << c.message;
    EXPECT_EQ(error.message, c.message);
    EXPECT_FALSE(error.suggestion);
  }
  EXPECT_EQ(in_memory(), before);
  EXPECT_EQ(credentials_->size(), 0u);
}

TEST_F(ApiStoreRecords, UnknownIdsAreRefusedWithTheirWord) {
  const ApiCollection collection = create_api_collection(store(), "C", std::nullopt);
  const ApiFolder folder = create_api_folder(store(), collection.id, std::nullopt, "F");
  const struct {
    const char* word;
    std::function<void()> body;
  } cases[] = {
      {"ambiente", [&] { update_api_environment(store(), "x", "E", {}); }},
      {"ambiente", [&] { duplicate_api_environment(store(), "x"); }},
      {"ambiente", [&] { delete_api_environment(store(), "x"); }},
      {"collection", [&] { update_api_collection(store(), "x", "C", std::nullopt, AuthConfig{}, {}, {}); }},
      {"collection", [&] { delete_api_collection(store(), "x"); }},
      {"collection", [&] { create_api_folder(store(), "x", std::nullopt, "F"); }},
      {"pasta pai", [&] { create_api_folder(store(), collection.id, std::string(""), "F"); }},
      {"pasta", [&] { update_api_folder(store(), "x", "F", AuthConfig{}, {}); }},
      {"pasta", [&] { move_api_folder(store(), "x", std::nullopt); }},
      {"pasta de destino", [&] { move_api_folder(store(), folder.id, std::string("x")); }},
      {"pasta", [&] { delete_api_folder(store(), "x"); }},
      {"collection", [&] { create_api_request(store(), request_input("x")); }},
      {"requisição", [&] { update_api_request(store(), "x", request_input(collection.id)); }},
      {"requisição", [&] { duplicate_api_request(store(), "x"); }},
      {"collection", [&] { move_api_request(store(), "x", "y", std::nullopt); }},
      {"pasta", [&] { move_api_request(store(), "x", collection.id, std::string("x")); }},
      {"requisição", [&] { move_api_request(store(), "x", collection.id, std::nullopt); }},
      {"requisição", [&] { delete_api_request(store(), "x"); }},
  };
  const ApiClientData before = in_memory();
  for (const auto& c : cases) {
    const AppError error = error_of(c.body);
    EXPECT_EQ(error.kind, AppErrorKind::NotFound) << c.word;
    EXPECT_EQ(error.message, std::string("\"") + c.word + "\" não foi encontrado.");
  }
  EXPECT_EQ(in_memory(), before);
}

TEST_F(ApiStoreRecords, NotFoundAfterSecretStepsLeavesNoAccountBehind) {
  ApiRequestInput input = request_input("missing-collection");
  input.auth = bearer("token");
  input.local_variables = {variable("v", "k", "secret", true)};
  EXPECT_EQ(error_of([&] { create_api_request(store(), input); }).kind, AppErrorKind::NotFound);
  EXPECT_EQ(error_of([&] {
              update_api_environment(store(), "x", "E", {variable("v2", "k", "s", true)});
            }).kind,
            AppErrorKind::NotFound);
  credentials_->put("apiclient-auth:x:bearer_token", "kept");
  EXPECT_EQ(error_of([&] {
              update_api_collection(store(), "x", "C", std::nullopt, bearer("new"), {}, {});
            }).kind,
            AppErrorKind::NotFound);
  EXPECT_EQ(credentials_->size(), 1u);
  EXPECT_EQ(secret("apiclient-auth:x:bearer_token"), "kept");
}

TEST_F(ApiStoreRecords, EnvironmentLifecycleKeepsSecretsApart) {
  const ApiEnvironment created = create_api_environment(store(), "  Staging  ");
  EXPECT_EQ(created.name, "Staging");
  EXPECT_TRUE(text::is_uuid_v4_text(created.id));
  EXPECT_EQ(created.created_at, created.updated_at);
  EXPECT_TRUE(created.variables.empty());

  const ApiEnvironment updated = update_api_environment(
      store(), created.id, "Staging",
      {variable("s", "token", "abc", true), variable("p", "base", "https://x", false),
       variable("e", "empty", "", true)});
  EXPECT_EQ(updated.variables[0].value, "");
  EXPECT_EQ(secret("apiclient-var:s"), "abc");
  EXPECT_FALSE(secret("apiclient-var:e"));

  const ApiEnvironment copy = duplicate_api_environment(store(), created.id);
  EXPECT_EQ(copy.name, "Staging (cópia)");
  EXPECT_EQ(duplicate_api_environment(store(), copy.id).name, "Staging (cópia) (cópia)");
  ASSERT_EQ(copy.variables.size(), 3u);
  EXPECT_NE(copy.variables[0].id, "s");
  EXPECT_EQ(secret("apiclient-var:" + copy.variables[0].id), "abc");
  EXPECT_FALSE(secret("apiclient-var:" + copy.variables[2].id));
  EXPECT_EQ(copy.variables[1].value, "https://x");

  // Dropping the secret variable removes its account.
  update_api_environment(store(), created.id, "Staging", {variable("p", "base", "https://x", false)});
  EXPECT_FALSE(secret("apiclient-var:s"));

  set_active_api_environment(store(), copy.id);
  delete_api_environment(store(), copy.id);
  EXPECT_FALSE(secret("apiclient-var:" + copy.variables[0].id));
  EXPECT_FALSE(in_memory().active_environment_id);
  EXPECT_EQ(in_memory(), on_disk());
}

TEST_F(ApiStoreRecords, CollectionUpdateAndDeleteTakeTheWholeTree) {
  const ApiCollection collection = create_api_collection(store(), " API ", std::string("  desc "));
  EXPECT_EQ(collection.name, "API");
  EXPECT_EQ(collection.description, "  desc ");
  EXPECT_EQ(collection.auth, AuthConfig{AuthConfig::None{}});
  const ApiCollection other = create_api_collection(store(), "Other", std::nullopt);

  const ApiCollection updated = update_api_collection(store(), collection.id, "API", std::nullopt, bearer("col-token"),
                                                      {}, {variable("cv", "k", "cval", true)});
  EXPECT_FALSE(updated.description);
  EXPECT_EQ(updated.created_at, collection.created_at);
  EXPECT_EQ(updated.auth, bearer(""));

  const ApiFolder top = create_api_folder(store(), collection.id, std::nullopt, "Top");
  const ApiFolder inner = create_api_folder(store(), collection.id, top.id, "Inner");
  update_api_folder(store(), inner.id, "Inner", basic("u", "folder-pass"), {});
  ApiRequestInput input = request_input(collection.id);
  input.folder_id = inner.id;
  input.auth = bearer("req-token");
  input.local_variables = {variable("rv", "k", "rval", true)};
  const ApiRequest request = create_api_request(store(), input);
  const ApiRequest kept = create_api_request(store(), request_input(other.id, "Kept"));
  store_->with([&](ApiClientData& data) {
    data.history = {HistoryEntry{.id = "h1", .request_id = request.id}, HistoryEntry{.id = "h2", .request_id = kept.id}};
  });

  delete_api_collection(store(), collection.id);
  const ApiClientData data = on_disk();
  ASSERT_EQ(data.collections.size(), 1u);
  EXPECT_EQ(data.collections[0].id, other.id);
  EXPECT_TRUE(data.folders.empty());
  ASSERT_EQ(data.requests.size(), 1u);
  EXPECT_FALSE(data.history[0].request_id);
  EXPECT_EQ(data.history[1].request_id, kept.id);
  EXPECT_EQ(credentials_->size(), 0u);
}

TEST_F(ApiStoreRecords, FolderOrderMovesAndDeletion) {
  const ApiCollection first = create_api_collection(store(), "A", std::nullopt);
  const ApiCollection second = create_api_collection(store(), "B", std::nullopt);
  const ApiFolder a = create_api_folder(store(), first.id, std::nullopt, "a");
  const ApiFolder b = create_api_folder(store(), first.id, a.id, "b");
  const ApiFolder c = create_api_folder(store(), first.id, b.id, "c");
  const ApiFolder x = create_api_folder(store(), second.id, std::nullopt, "x");
  EXPECT_EQ(std::vector<std::int64_t>({a.order, b.order, c.order, x.order}), std::vector<std::int64_t>({0, 1, 2, 3}));
  EXPECT_EQ(a.auth, AuthConfig{AuthConfig::Inherit{}});
  EXPECT_EQ(error_of([&] { create_api_folder(store(), second.id, a.id, "n"); }).message,
            "\"pasta pai\" não foi encontrado.");

  const struct {
    std::string target;
    const char* message;
  } refused[] = {{a.id, "Uma pasta não pode ser movida para dentro dela mesma."},
                 {b.id, "Uma pasta não pode ser movida para dentro de uma subpasta dela."},
                 {c.id, "Uma pasta não pode ser movida para dentro de uma subpasta dela."},
                 {x.id, "Não é possível mover uma pasta para outra collection."}};
  for (const auto& r : refused) {
    const AppError error = error_of([&] { move_api_folder(store(), a.id, r.target); });
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    EXPECT_EQ(error.message, r.message);
  }
  EXPECT_EQ(move_api_folder(store(), c.id, std::nullopt).parent_id, std::nullopt);
  EXPECT_EQ(move_api_folder(store(), c.id, a.id).order, 2);

  // Deleting b: its requests and subfolders go up to a; its secrets go.
  const ApiFolder under_b = create_api_folder(store(), first.id, b.id, "under b");
  ApiRequestInput input = request_input(first.id);
  input.folder_id = b.id;
  const ApiRequest request = create_api_request(store(), input);
  update_api_folder(store(), b.id, "b", bearer("folder-token"), {});
  EXPECT_TRUE(secret("apiclient-auth:" + b.id + ":bearer_token"));
  delete_api_folder(store(), b.id);
  const ApiClientData data = on_disk();
  EXPECT_EQ(data.folders.size(), 4u);
  for (const ApiFolder& folder : data.folders) {
    if (folder.id == under_b.id) EXPECT_EQ(folder.parent_id, a.id);
  }
  EXPECT_EQ(data.requests.at(0).folder_id, a.id);
  EXPECT_FALSE(secret("apiclient-auth:" + b.id + ":bearer_token"));
  EXPECT_EQ(create_api_folder(store(), first.id, std::nullopt, "new").order, 4);
}

TEST_F(ApiStoreRecords, FolderDeleteRemovesSecretsBeforeChangingMemory) {
  const ApiCollection collection = create_api_collection(store(), "A", std::nullopt);
  const ApiFolder parent = create_api_folder(store(), collection.id, std::nullopt, "p");
  const ApiFolder folder = create_api_folder(store(), collection.id, parent.id, "f");
  create_api_folder(store(), collection.id, folder.id, "child");
  credentials_->fail_call(1);
  EXPECT_EQ(error_of([&] { delete_api_folder(store(), folder.id); }).kind, AppErrorKind::CredentialStore);
  credentials_->fails = nullptr;
  EXPECT_EQ(in_memory(), on_disk());
}

TEST_F(ApiStoreRecords, MoveFolderStopsOnAParentCycleInTheFile) {
  const ApiCollection collection = create_api_collection(store(), "A", std::nullopt);
  const ApiFolder moving = create_api_folder(store(), collection.id, std::nullopt, "moving");
  const ApiFolder l1 = create_api_folder(store(), collection.id, std::nullopt, "l1");
  const ApiFolder l2 = create_api_folder(store(), collection.id, l1.id, "l2");
  store_->with([&](ApiClientData& data) { data.folders[1].parent_id = l2.id; });  // l1 <-> l2
  EXPECT_EQ(error_of([&] { move_api_folder(store(), moving.id, l1.id); }).message,
            "Uma pasta não pode ser movida para dentro de uma subpasta dela.");
}

TEST_F(ApiStoreRecords, RequestLifecycle) {
  const ApiCollection collection = create_api_collection(store(), "C", std::nullopt);
  const ApiCollection other = create_api_collection(store(), "D", std::nullopt);
  ApiRequestInput input = request_input(collection.id, "  Login  ");
  input.method = " post ";
  input.folder_id = "not-looked-up";
  input.order = -3;
  input.auth = bearer("tok");
  input.local_variables = {variable("lv", "k", "secret-value", true)};
  const ApiRequest created = create_api_request(store(), input);
  EXPECT_EQ(created.name, "Login");
  EXPECT_EQ(created.method, "POST");
  EXPECT_EQ(created.folder_id, "not-looked-up");
  EXPECT_EQ(created.order, -3);
  EXPECT_EQ(created.auth, bearer(""));
  EXPECT_EQ(created.created_at, created.updated_at);
  EXPECT_EQ(secret("apiclient-auth:" + created.id + ":bearer_token"), "tok");

  input.method = "straße";
  input.auth = bearer("");
  input.folder_id.reset();
  input.order = 0;
  const ApiRequest updated = update_api_request(store(), created.id, input);
  EXPECT_EQ(updated.method, "STRASSE");
  EXPECT_FALSE(updated.folder_id);
  EXPECT_EQ(updated.created_at, created.created_at);
  EXPECT_EQ(secret("apiclient-auth:" + created.id + ":bearer_token"), "tok");

  const ApiRequest copy = duplicate_api_request(store(), created.id);
  EXPECT_EQ(copy.name, "Login (cópia)");
  EXPECT_EQ(copy.collection_id, collection.id);
  EXPECT_EQ(secret("apiclient-auth:" + copy.id + ":bearer_token"), "tok");
  ASSERT_EQ(copy.local_variables.size(), 1u);
  EXPECT_NE(copy.local_variables[0].id, "lv");
  EXPECT_EQ(secret("apiclient-var:" + copy.local_variables[0].id), "secret-value");
  EXPECT_EQ(duplicate_api_request(store(), copy.id).name, "Login (cópia) (cópia)");

  const ApiFolder folder = create_api_folder(store(), other.id, std::nullopt, "F");
  EXPECT_EQ(error_of([&] { move_api_request(store(), copy.id, collection.id, folder.id); }).message,
            "\"pasta\" não foi encontrado.");
  const ApiRequest moved = move_api_request(store(), copy.id, other.id, folder.id);
  EXPECT_EQ(moved.collection_id, other.id);
  EXPECT_EQ(moved.folder_id, folder.id);

  store_->with([&](ApiClientData& data) { data.history = {HistoryEntry{.id = "h", .request_id = created.id}}; });
  delete_api_request(store(), created.id);
  EXPECT_FALSE(secret("apiclient-auth:" + created.id + ":bearer_token"));
  EXPECT_FALSE(secret("apiclient-var:lv"));
  EXPECT_EQ(secret("apiclient-var:" + copy.local_variables[0].id), "secret-value");
  EXPECT_FALSE(on_disk().history.at(0).request_id);
  EXPECT_EQ(error_of([&] { delete_api_request(store(), created.id); }).kind, AppErrorKind::NotFound);
}

TEST_F(ApiStoreRecords, CredentialFailureDuringAnOperationRollsBackAndChangesNothing) {
  const ApiCollection collection = create_api_collection(store(), "C", std::nullopt);
  ApiRequestInput input = request_input(collection.id);
  input.local_variables = {variable("a", "k", "one", true), variable("b", "k", "two", true)};
  const ApiRequest request = create_api_request(store(), input);
  const ApiClientData before = in_memory();
  for (int n = 1; n <= 6; ++n) {
    credentials_->fail_call(n);
    EXPECT_THROW(duplicate_api_request(store(), request.id), AppError) << n;
    credentials_->fails = nullptr;
    EXPECT_EQ(in_memory(), before) << n;
    EXPECT_EQ(credentials_->size(), 2u) << n;
    EXPECT_EQ(secret("apiclient-var:a"), "one");
  }
}

}  // namespace
}  // namespace qv::test
