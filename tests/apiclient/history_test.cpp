// The request history: what a recording keeps (and never keeps), retention,
// the push cut, reading entries back and the panel's management.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "apiclient/history.h"
#include "runtime/unique_fd.h"
#include "storage/json_store.h"
#include "store_fixture.h"
#include "text/base64.h"
#include "text/digest.h"
#include "text/time_text.h"
#include "text/uuid.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

std::string stamp_ago(std::chrono::seconds age) { return text::rfc3339_auto(text::now_utc() - age); }

HistoryEntry entry(std::string id, std::string executed_at = stamp_ago(std::chrono::seconds(0))) {
  HistoryEntry e;
  e.id = std::move(id);
  e.name = "Login";
  e.method = "GET";
  e.url = "https://api.example.test/login";
  e.status = 200;
  e.duration_ms = 12;
  e.response_size = 5;
  e.executed_at = std::move(executed_at);
  e.response_headers = {{"content-type", "application/json"}};
  e.response_body_snippet = "snip";
  return e;
}

ApiSendResult result_with_body(std::string body) {
  ApiSendResult result;
  result.headers = {{"X-Other", "1"}, {"Content-Type", "application/json"}, {"content-type", "text/plain"}};
  result.cookies = {{"session", "[SECRETO]"}};
  result.final_url = "https://api.example.test/final";
  result.body_truncated = true;
  result.assertion_results = {ApiAssertionResult{"a1", true, "Status = 200", "200", "Aprovada."}};
  result.history_body.assign(body.begin(), body.end());
  return result;
}

class ApiHistory : public StoreFixture {
 protected:
  void SetUp() override { load(); }
  ApiClientStore& store() { return *store_; }

  HistoryEntry record(const std::string& id, std::string body = "{\"ok\":true}",
                      std::string executed_at = stamp_ago(std::chrono::seconds(0))) {
    return record_api_history_entry(store(), entry(id, std::move(executed_at)), request_input("c"), "Staging",
                                    result_with_body(std::move(body)));
  }
  HistoryPayload payload(const std::string& id) {
    return store_->with([&](const ApiClientData& data) { return data.history_payloads.at(id); });
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const HistoryEntry& e : in_memory().history) out.push_back(e.id);
    return out;
  }
  void favorite(const std::string& id) { set_api_history_favorite(store(), id, true); }
  void retention(std::uint64_t entries, std::uint64_t bodies, std::uint64_t disk = 268435456, std::uint64_t days = 30) {
    set_api_history_retention(store(), HistoryRetention{entries, bodies, days, disk, true});
  }
  // The body files once the journal is folded in.
  std::vector<std::string> body_files() {
    save_whole();
    std::vector<std::string> names;
    if (!fs::exists(bodies())) return names;
    for (const auto& file : fs::directory_iterator(bodies())) names.push_back(file.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(HistorySnapshot, SecretsAreReducedBeforeTheyAreKept) {
  ApiRequestInput input = request_input("c");
  input.headers = {{"h1", "X-Api-Key", "literal", true, std::nullopt},
                   {"h2", "Authorization", " {{token}} ", false, std::nullopt},
                   {"h3", "Accept", "application/json", true, std::nullopt},
                   {"h4", "X-Refresh-TOKEN", "abc", false, std::nullopt}};
  input.params = {{"p1", "access_token", "{{a}}{{b}}", true, std::nullopt},
                  {"p2", "page", "2", true, std::nullopt},
                  {"p3", "client_secret", "", true, std::nullopt}};
  input.local_variables = {variable("v1", "k", "secret", true), variable("v2", "k2", "plain", false)};
  input.body.value = RequestBody::MultipartForm{{{"m1", "file", "x", std::string("/home/u/a.png"), true, true}}};
  const struct {
    AuthConfig typed;
    AuthConfig kept;
  } auths[] = {{bearer("clear"), bearer("")},
               {basic("u", "  {{pass}}  "), basic("u", "  {{pass}}  ")},
               {AuthConfig{AuthConfig::OAuth2ClientCredentials{"https://t", "id", "sec", "s", "a"}},
                AuthConfig{AuthConfig::OAuth2ClientCredentials{"https://t", "id", "", "s", "a"}}},
               {AuthConfig{AuthConfig::Inherit{}}, AuthConfig{AuthConfig::Inherit{}}}};
  for (const auto& auth : auths) {
    ApiRequestInput snapshot = input;
    snapshot.auth = auth.typed;
    reduce_history_request_snapshot(snapshot);
    EXPECT_EQ(snapshot.auth, auth.kept);
    EXPECT_EQ(snapshot.headers[0].value, "••••••");
    EXPECT_EQ(snapshot.headers[1].value, " {{token}} ");
    EXPECT_EQ(snapshot.headers[2].value, "application/json");
    EXPECT_EQ(snapshot.headers[3].value, "••••••");
    EXPECT_EQ(snapshot.params[0].value, "••••••");
    EXPECT_EQ(snapshot.params[1].value, "2");
    EXPECT_EQ(snapshot.params[2].value, "••••••");
    EXPECT_EQ(snapshot.local_variables[0].value, "");
    EXPECT_EQ(snapshot.local_variables[1].value, "plain");
    const auto& field = std::get<RequestBody::MultipartForm>(snapshot.body.value).fields.at(0);
    EXPECT_FALSE(field.file_path);
    EXPECT_EQ(field.key, "file");
    EXPECT_EQ(field.value, "x");
    EXPECT_TRUE(text::is_uuid_v4_text(field.id));
  }
}

TEST(HistorySnapshot, BodyCopiesDropLocalFilesAndRenewRowIds) {
  RequestBody binary{RequestBody::Binary{std::string("/tmp/x.bin")}};
  prepare_request_body_copy(binary);
  EXPECT_EQ(binary, RequestBody{RequestBody::Binary{}});

  RequestBody form{RequestBody::FormUrlEncoded{{{"f1", "a", "b", true, std::nullopt}}}};
  prepare_request_body_copy(form);
  const auto& row = std::get<RequestBody::FormUrlEncoded>(form.value).fields.at(0);
  EXPECT_TRUE(text::is_uuid_v4_text(row.id));
  EXPECT_EQ(row.key, "a");

  RequestBody json{RequestBody::Json{"{\"token\":\"x\"}"}};
  const RequestBody before = json;
  prepare_request_body_copy(json);
  EXPECT_EQ(json, before);
}

// A URL's user-info password and secret-looking query values never stay in
// the history: not from a pushed entry (a failed send, the agent's
// requests), nor from a file written before they were masked, which loses
// them, with its backup copy, as the store loads.
TEST_F(ApiHistory, UrlCredentialsNeverStayInTheStoredHistory) {
  const std::string clear = "https://u:QvOldPw@api.example.test/x?access_token=QvOldTok&page=2";
  const std::string shown = "https://u:[SECRETO]@api.example.test/x?access_token=[SECRETO]&page=2";
  HistoryEntry pushed = entry("e-push");
  pushed.url = clear;
  EXPECT_EQ(push_api_history_entry(store(), pushed).url, shown);
  EXPECT_EQ(list_api_history(store()).at(0).url, shown);

  ApiClientData old = default_api_client_data();
  old.history = {entry("e-old")};
  old.history[0].url = clear;
  HistoryPayload kept;
  kept.final_url = clear;
  kept.request_snapshot = request_input("c");
  kept.request_snapshot.url = clear;
  old.history_payloads["e-old"] = kept;
  write_document(old);
  write_file(path_with_suffix(file(), ".bak"), serialize_api_client_data(old));
  load();
  for (const fs::path& path : {file(), path_with_suffix(file(), ".bak")}) {
    const std::string bytes = read_file(path);
    EXPECT_EQ(bytes.find("QvOld"), std::string::npos) << path << ":\n" << bytes;
  }
  const HistoryListItem item = list_api_history(store()).at(0);
  EXPECT_EQ(item.url, shown);
  EXPECT_EQ(item.final_url, shown);
  ASSERT_TRUE(item.request_snapshot);
  EXPECT_EQ(item.request_snapshot->url, "https://u:••••••@api.example.test/x?access_token=••••••&page=2");
}

// A long history holds the same URLs many times over, each read once as
// the store loads: every copy of a URL that needs masking is masked, and a
// URL left as it is under one mask is still masked where the other applies.
TEST_F(ApiHistory, RepeatedHistoryUrlsAreEachMaskedAsTheStoreLoads) {
  const std::string clear = "https://api.example.test/x?access_token=QvOldTok&page=2";
  const std::string shown = "https://api.example.test/x?access_token=[SECRETO]&page=2";
  // Already as the snapshot's mask leaves it, which is no mask for a final URL.
  const std::string dotted = "https://api.example.test/x?access_token=••••••&page=2";
  const std::string plain = "https://api.example.test/x?page=2";
  ApiClientData old = default_api_client_data();
  for (const char* id : {"e-a", "e-b", "e-c", "e-d"}) old.history.push_back(entry(id));
  old.history[0].url = plain;
  old.history[1].url = clear;
  old.history[2].url = plain;
  old.history[3].url = clear;
  const auto kept = [&](const std::string& final_url, const std::string& snapshot_url) {
    HistoryPayload payload;
    payload.final_url = final_url;
    payload.request_snapshot = request_input("c");
    payload.request_snapshot.url = snapshot_url;
    return payload;
  };
  old.history_payloads["e-a"] = kept(plain, dotted);
  old.history_payloads["e-b"] = kept(dotted, clear);
  old.history_payloads["e-c"] = kept(clear, plain);
  old.history_payloads["e-d"] = kept(clear, clear);
  write_document(old);
  load();
  EXPECT_EQ(read_file(file()).find("QvOld"), std::string::npos);
  const std::vector<HistoryListItem> items = list_api_history(store());
  ASSERT_EQ(items.size(), 4u);
  const struct {
    std::string url, final_url, snapshot_url;
  } expected[] = {{plain, plain, dotted}, {shown, shown, dotted}, {plain, shown, plain}, {shown, shown, dotted}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].url, expected[i].url) << items[i].id;
    EXPECT_EQ(items[i].final_url, expected[i].final_url) << items[i].id;
    ASSERT_TRUE(items[i].request_snapshot);
    EXPECT_EQ(items[i].request_snapshot->url, expected[i].snapshot_url) << items[i].id;
  }
}

TEST_F(ApiHistory, RecordingWritesThePayloadAndTheBodyFile) {
  const HistoryEntry stored = record("e1", "corpo");
  EXPECT_FALSE(stored.response_body_snippet);
  EXPECT_EQ(stored.response_headers.size(), 1u);
  const HistoryPayload p = payload("e1");
  EXPECT_EQ(p.body_handle, "e1.bin");
  EXPECT_EQ(p.body_sha256, text::sha256_hex("corpo"));
  EXPECT_EQ(p.body_size, 5u);
  EXPECT_EQ(p.content_type, "application/json");
  EXPECT_EQ(p.environment_name, "Staging");
  EXPECT_TRUE(p.body_truncated);
  EXPECT_FALSE(p.favorite);
  EXPECT_EQ(in_memory(), on_disk());
  EXPECT_EQ(body_files(), std::vector<std::string>{"e1.bin"});
  EXPECT_EQ(read_file(bodies() / "e1.bin"), "corpo");

  // The same id again replaces its file, a large body's at once.
  const std::string large(kHistoryJournalBodyLimit + 1, 'g');
  record("e1", large);
  EXPECT_EQ(read_file(bodies() / "e1.bin"), large);
  record("e1", "outro corpo");
  EXPECT_EQ(payload("e1").body_sha256, text::sha256_hex("outro corpo"));
  EXPECT_EQ(body_files(), std::vector<std::string>{"e1.bin"});
  EXPECT_EQ(read_file(bodies() / "e1.bin"), "outro corpo");

  // An empty body writes no file.
  record("e2", "");
  EXPECT_FALSE(payload("e2").body_handle);
}

TEST_F(ApiHistory, RecordingWithBodiesOffKeepsNoHeadersAndNoFile) {
  set_api_save_response_bodies(store(), false);
  const HistoryEntry stored = record("e1", "corpo");
  EXPECT_TRUE(stored.response_headers.empty());
  EXPECT_FALSE(payload("e1").body_handle);
  EXPECT_EQ(payload("e1").body_size, 0u);
  EXPECT_TRUE(body_files().empty());
}

TEST_F(ApiHistory, RecordingRefusesAnIdThatIsNoFileName) {
  for (const char* id : {"../up", "a/b", "a\\b"}) {
    EXPECT_EQ(error_of([&] { record(id); }).message, "Caminho de body histórico inválido.") << id;
  }
  EXPECT_TRUE(in_memory().history.empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "up.bin"));
}

TEST_F(ApiHistory, FailedWritesAndSavesLeaveNoBodyFile) {
  // A folder in place of a large body's temporary file: the write fails.
  fs::create_directories(bodies() / "e1.tmp" / "x");
  EXPECT_THROW(record("e1", std::string(kHistoryJournalBodyLimit + 1, 'x')), AppError);
  EXPECT_TRUE(in_memory().history.empty());
  fs::remove_all(bodies() / "e1.tmp");

  // The store has no file yet, so the first change saves it whole.
  fs::create_directories(dir_.path() / "api_client.json.tmp" / "x");
  EXPECT_THROW(record("e2"), AppError);
  EXPECT_THROW(record("e3", std::string(kHistoryJournalBodyLimit + 1, 'x')), AppError);
  EXPECT_TRUE(in_memory().history.empty());
  fs::remove_all(dir_.path() / "api_client.json.tmp");
  EXPECT_TRUE(body_files().empty());
}

TEST_F(ApiHistory, PushCutsTo200SparingFavouritesAndTakesPayloadsAlong) {
  record("recorded-fav");
  favorite("recorded-fav");
  record("recorded");
  for (int i = 0; i < 205; ++i) push_api_history_entry(store(), entry("p" + std::to_string(i)));
  const ApiClientData data = in_memory();
  EXPECT_EQ(data.history.size(), 200u);
  EXPECT_EQ(data.history.front().id, "p204");
  EXPECT_EQ(data.history.back().id, "recorded-fav");
  EXPECT_FALSE(data.history_payloads.contains("recorded"));
  EXPECT_EQ(body_files(), std::vector<std::string>{"recorded-fav.bin"});
  for (std::size_t i = 0; i < data.history.size(); ++i) {
    EXPECT_EQ(data.history[i].response_headers.empty(), i >= 20) << i;
    EXPECT_EQ(data.history[i].response_body_snippet.has_value(), i < 20) << i;
  }
}

TEST_F(ApiHistory, BodyRetentionCountsNewestFirstAndSkipsFavourites) {
  retention(200, 2);
  record("old");
  favorite("old");
  record("a");
  record("b");
  record("c");
  EXPECT_EQ(body_files(), (std::vector<std::string>{"b.bin", "c.bin", "old.bin"}));
  EXPECT_EQ(payload("a").body_size, 0u);

  // maxBodies 0 removes every body that is no favourite, at once.
  retention(200, 0);
  EXPECT_EQ(body_files(), std::vector<std::string>{"old.bin"});
  record("new");
  EXPECT_FALSE(payload("new").body_handle);
  EXPECT_EQ(ids().size(), 5u);
}

TEST_F(ApiHistory, DiskRetentionDeletesEveryOlderBodyOnceTheLimitIsPassed) {
  retention(200, 50, 1'048'576);
  record("small", std::string(10 * 1024, 's'));
  record("second", std::string(600 * 1024, 'b'));
  record("newest", std::string(600 * 1024, 'a'));
  EXPECT_EQ(body_files(), std::vector<std::string>{"newest.bin"});
}

// The files this process holds open under `folder`, removed ones included.
std::vector<std::string> open_files_under(const fs::path& folder) {
  std::vector<std::string> held;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with(folder.string() + "/")) held.push_back(target.string());
  }
  return held;
}

// A recording whose retention drops old bodies leaves none of their names
// behind when it returns, whatever stands under them (a FIFO nobody writes
// to, a link whose target is no body), and holds none of their files once
// the store's body work is done.
TEST_F(ApiHistory, BodiesDroppedByARecordingLeaveTheFolderAtOnceAndAreLetGo) {
  retention(200, 50, 4 << 20);
  const std::vector<std::string> old = {"file", "fifo", "link"};
  for (const std::string& id : old) record(id, std::string(1 << 20, 'b'));
  const fs::path outside = bodies().parent_path() / "outside.txt";
  write_file(outside, "not a body");
  const fs::path fifo = bodies() / "fifo.bin";
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::remove(bodies() / "link.bin");
  fs::create_symlink(outside, bodies() / "link.bin");

  auto recording = std::async(std::launch::async, [&] { record("newest", std::string(7 << 19, 'n')); });
  if (recording.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the recording waits on the FIFO";
    // A writer lets a reader blocked in its open go.
    UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  recording.get();
  for (const std::string& id : old) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(bodies() / (id + ".bin")))) << id;
    EXPECT_FALSE(payload(id).body_handle) << id;
  }
  EXPECT_EQ(read_file(outside), "not a body");
  EXPECT_TRUE(fs::exists(bodies() / "newest.bin"));

  store().body_flushes().wait_all();
  EXPECT_EQ(open_files_under(bodies()), std::vector<std::string>{});
}

TEST_F(ApiHistory, AgeRetentionRemovesOldEntriesOnly) {
  const struct {
    const char* id;
    std::string stamp;
    bool stays;
  } cases[] = {{"thirty-days", stamp_ago(std::chrono::hours(24 * 30) + std::chrono::seconds(1)), false},
               {"almost", stamp_ago(std::chrono::hours(24 * 30 - 1)), true},
               {"garbled", "not a time", true},
               {"future", text::rfc3339_auto(text::now_utc() + std::chrono::hours(24 * 400)), true},
               {"old-offset", "2001-01-01T00:00:00-03:00", false}};
  for (const auto& c : cases) record(c.id, "x", c.stamp);
  const std::vector<std::string> files = body_files();
  for (const auto& c : cases) {
    const auto all = ids();
    EXPECT_EQ(std::find(all.begin(), all.end(), c.id) != all.end(), c.stays) << c.id;
    EXPECT_EQ(std::find(files.begin(), files.end(), std::string(c.id) + ".bin") != files.end(), c.stays) << c.id;
  }
}

// Pruning after a recording walks only what may have changed; a full pass
// over what it left must find nothing more to do, whatever came before:
// favourites set and unset, ids recorded twice, old and future stamps,
// pushes and deletions.
TEST_F(ApiHistory, EachRecordingPrunesAsAFullPassWould) {
  retention(25, 5, 1'048'576);
  std::uint32_t seed = 12345;
  const auto next = [&seed](std::uint32_t below) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % below;
  };
  for (int step = 0; step < 400; ++step) {
    const std::string id = "e" + std::to_string(next(40));
    switch (next(8)) {
      case 0:
        push_api_history_entry(store(), entry(id));
        break;
      case 1:
        if (in_memory().history_payloads.contains(id)) set_api_history_favorite(store(), id, next(2) == 0);
        break;
      case 2:
        delete_api_history_entry(store(), id);
        break;
      default: {
        const std::chrono::hours age(next(4) == 0 ? 24 * 40 : next(4) == 0 ? -24 * 3 : 1);
        record(id, std::string(next(3) == 0 ? 300 * 1024 : 100, 'b'), stamp_ago(age));
        ApiClientData full = in_memory();
        prune_api_history(store(), full);
        ASSERT_EQ(full, in_memory()) << "step " << step;
      }
    }
  }
  EXPECT_EQ(on_disk(), in_memory());
}

TEST_F(ApiHistory, EntryRetentionDropsTheOldestNonFavourites) {
  for (const char* id : {"fav-old", "fav", "e3", "e4", "newest"}) record(id);
  favorite("fav-old");
  favorite("fav");
  retention(3, 3);
  EXPECT_EQ(ids(), (std::vector<std::string>{"newest", "fav", "fav-old"}));
  retention(1, 1);
  EXPECT_EQ(ids(), (std::vector<std::string>{"fav", "fav-old"}));
}

TEST_F(ApiHistory, RetentionValuesAreChecked) {
  const struct {
    HistoryRetention value;
    bool accepted;
  } cases[] = {{{1, 0, 1, 1'048'576, true}, true},    {{0, 0, 30, 1'048'576, true}, false},
               {{10, 11, 30, 1'048'576, true}, false}, {{10, 10, 0, 1'048'576, true}, false},
               {{10, 10, 30, 1'048'575, false}, false}};
  for (const auto& c : cases) {
    if (c.accepted) {
      const ApiClientSnapshot snapshot = set_api_history_retention(store(), c.value);
      EXPECT_EQ(snapshot.history_retention, c.value);
      EXPECT_EQ(snapshot.save_response_bodies, c.value.save_response_bodies);
    } else {
      const AppError error = error_of([&] { set_api_history_retention(store(), c.value); });
      EXPECT_EQ(error.message,
                "Retenção inválida: itens/idade devem ser positivos, bodies não podem exceder itens e o disco mínimo "
                "é 1 MiB.");
    }
  }
}

TEST_F(ApiHistory, OpeningRebuildsTheResponseFromItsBodyFile) {
  record("e1", "{\"ok\":true}");
  const ApiHistoryEntryDetail detail = open_api_history_entry(store(), "e1", "load-1");
  EXPECT_EQ(detail.entry.id, "e1");
  EXPECT_TRUE(detail.entry.body_available);
  ASSERT_TRUE(detail.response);
  const ApiSendResult& response = *detail.response;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.status_text, "OK");
  EXPECT_EQ(response.duration_ms, 12u);
  EXPECT_EQ(response.size_bytes, 5u);
  EXPECT_EQ(text::base64_decode(response.body_base64), "{\"ok\":true}");
  EXPECT_TRUE(response.body_truncated);
  EXPECT_EQ(response.final_url, "https://api.example.test/final");
  EXPECT_TRUE(response.redirected);
  EXPECT_EQ(response.resolved_method, "GET");
  EXPECT_EQ(response.assertion_results.size(), 1u);

  // The id is free again once the open ended.
  EXPECT_NO_THROW(open_api_history_entry(store(), "e1", "load-1"));
}

TEST_F(ApiHistory, OpeningEntriesWithoutABodyFile) {
  push_api_history_entry(store(), entry("pushed"));
  HistoryEntry failed = entry("failed");
  failed.status.reset();
  record_api_history_entry(store(), failed, request_input("c"), std::nullopt, result_with_body("x"));
  HistoryEntry teapot = entry("teapot");
  teapot.status = 418;
  record_api_history_entry(store(), teapot, request_input("c"), std::nullopt, result_with_body("x"));

  const ApiHistoryEntryDetail pushed = open_api_history_entry(store(), "pushed", "l");
  EXPECT_FALSE(pushed.response);
  EXPECT_EQ(pushed.entry.final_url, pushed.entry.url);
  EXPECT_FALSE(pushed.entry.request_snapshot);
  EXPECT_FALSE(open_api_history_entry(store(), "failed", "l").response);
  EXPECT_EQ(open_api_history_entry(store(), "teapot", "l").response->status_text, "");

  // A favourite whose body went with the switch: expired.
  favorite("teapot");
  set_api_save_response_bodies(store(), false);
  const ApiHistoryEntryDetail expired = open_api_history_entry(store(), "teapot", "l");
  EXPECT_FALSE(expired.entry.body_available);
  EXPECT_TRUE(expired.entry.body_expired);
  EXPECT_FALSE(expired.response);
}

TEST_F(ApiHistory, OpeningRefusesBadBodiesAndIds) {
  record("e1", "original");
  write_file(bodies() / "e1.bin", "originaX");
  EXPECT_EQ(error_of([&] { open_api_history_entry(store(), "e1", "l"); }).message,
            "O body histórico falhou na validação de integridade.");
  fs::remove(bodies() / "e1.bin");
  EXPECT_EQ(error_of([&] { open_api_history_entry(store(), "e1", "l"); }).kind, AppErrorKind::NotFound);

  // A handle breaking the rule never reaches the file system.
  write_file(dir_.path() / "outside.bin", "original");
  store_->with([](ApiClientData& data) {
    data.history_payloads.at("e1").body_handle = "../outside.bin";
    data.history_payloads.at("e1").body_sha256 = text::sha256_hex("original");
  });
  EXPECT_EQ(error_of([&] { open_api_history_entry(store(), "e1", "l"); }).message, "Handle de body histórico inválido.");
  delete_api_history_entry(store(), "e1");
  EXPECT_TRUE(fs::exists(dir_.path() / "outside.bin"));

  EXPECT_EQ(error_of([&] { open_api_history_entry(store(), "missing", "l"); }).message,
            "\"execução do histórico\" não foi encontrado.");
  EXPECT_EQ(error_of([&] { open_api_history_entry(store(), "missing", " \t"); }).message,
            "O identificador do carregamento histórico é obrigatório.");
}

TEST_F(ApiHistory, ABodyFileLostToACrashIsShownGoneAtTheNextStart) {
  // A body takes its file's name only once whole, after its entry was
  // recorded: a crash in between leaves the entry naming no file (and a
  // ".tmp" beside). The next start tells that body as gone; the others,
  // the one that travels in the journal's record included, stay.
  const std::string large(100 * 1024, 'L');
  record("lost", large);
  record("kept", large);
  record("small", "{\"in\":\"record\"}");
  ASSERT_TRUE(fs::exists(bodies() / "lost.bin"));
  store_.reset();
  fs::rename(bodies() / "lost.bin", bodies() / "lost.tmp");

  load();
  EXPECT_FALSE(fs::exists(bodies() / "lost.tmp"));
  const ApiHistoryEntryDetail lost = open_api_history_entry(store(), "lost", "l");
  EXPECT_FALSE(lost.entry.body_available);
  EXPECT_TRUE(lost.entry.body_expired);
  EXPECT_FALSE(lost.response);
  EXPECT_EQ(payload("lost").body_size, 0u);
  EXPECT_EQ(snapshot_api_client_store(store()).history_disk_bytes,
            large.size() + std::string("{\"in\":\"record\"}").size());
  EXPECT_EQ(text::base64_decode(open_api_history_entry(store(), "kept", "l").response->body_base64), large);
  EXPECT_EQ(text::base64_decode(open_api_history_entry(store(), "small", "l").response->body_base64),
            "{\"in\":\"record\"}");
  // The store file says so too: the next start finds nothing to drop.
  EXPECT_FALSE(on_disk().history_payloads.at("lost").body_handle);
}

TEST_F(ApiHistory, LoadIdsAreExclusiveAndCancellable) {
  HistoryLoadRegistry& loads = store().history_loads();
  const CancellationToken token = loads.register_load("busy");
  EXPECT_EQ(error_of([&] { open_api_history_entry(store(), "x", "busy"); }).message,
            "Este carregamento histórico já está em andamento.");
  EXPECT_FALSE(loads.cancel_load("idle"));
  EXPECT_TRUE(loads.cancel_load("busy"));
  EXPECT_TRUE(token.is_cancelled());
  loads.finish_load("busy");
  EXPECT_FALSE(loads.cancel_load("busy"));

  // A cancelled token ends the body file's read.
  record("big", std::string(3 * kHistoryBodyReadChunk, 'z'));
  CancellationToken cancelled;
  cancelled.cancel();
  const AppError error = error_of([&] { load_api_history_response(store(), "big", cancelled); });
  EXPECT_EQ(error.kind, AppErrorKind::Canceled);
  EXPECT_EQ(error.message, "Carregamento da resposta histórica cancelado.");
}

TEST_F(ApiHistory, ManagementKeepsOrDropsBodiesAsAsked) {
  record("fav");
  favorite("fav");
  record("plain");
  push_api_history_entry(store(), entry("pushed"));
  EXPECT_EQ(error_of([&] { set_api_history_favorite(store(), "pushed", true); }).message,
            "\"execução do histórico\" não foi encontrado.");

  delete_old_api_history_bodies(store());
  EXPECT_EQ(body_files(), std::vector<std::string>{"fav.bin"});
  EXPECT_EQ(ids().size(), 3u);

  EXPECT_NO_THROW(delete_api_history_entry(store(), "no-such-entry"));
  delete_api_history_entry(store(), "fav");
  EXPECT_TRUE(body_files().empty());
  EXPECT_FALSE(in_memory().history_payloads.contains("fav"));

  record("again");
  favorite("again");
  clear_api_history(store());
  EXPECT_TRUE(in_memory().history.empty());
  EXPECT_TRUE(in_memory().history_payloads.empty());
  EXPECT_TRUE(body_files().empty());
  EXPECT_EQ(in_memory(), on_disk());
}

TEST_F(ApiHistory, ListingShowsPayloadFacts) {
  record("recorded");
  push_api_history_entry(store(), entry("pushed"));
  const std::vector<HistoryListItem> items = list_api_history(store());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "pushed");
  EXPECT_TRUE(items[0].body_available);  // its snippet
  EXPECT_EQ(items[1].content_type, "application/json");
  EXPECT_EQ(items[1].body_size, 11u);
  EXPECT_EQ(items[1].environment_name, "Staging");
  EXPECT_EQ(snapshot_api_client_store(store()).history_disk_bytes, 11u);
}

}  // namespace
}  // namespace qv::test
