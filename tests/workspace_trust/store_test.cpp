#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "json/decode.h"
#include "logging/log.h"
#include "trust_fixture.h"
#include "workspace_trust/lease.h"

namespace qv {
namespace {

using test::kRestricted;
using test::kTrusted;
using test::local_identity;
using test::record_for;
using test::ssh_identity;
using test::stamp;

constexpr const char* kSafeModeSuggestion =
    "Preserve workspace_trust.json, abra a versão do Quorvalent que criou esse schema ou restaure um backup "
    "compatível. Nenhuma confiança será concedida enquanto isso.";

class TrustStore : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "workspace_trust.json"; }
  std::shared_ptr<WorkspaceTrustStore> load() { return load_workspace_trust_store(dir_.path()); }
  void write(std::vector<WorkspaceTrustRecord> records) { test::write_file(file(), test::trust_file_text(records)); }
  std::size_t entries_on_disk() const {
    return json::decode_text<WorkspaceTrustData>(test::read_file(file())).entries.size();
  }
  WorkspaceTrustState state_of(WorkspaceTrustStore& store, const WorkspaceIdentity& identity) {
    return get_workspace_trust_status(store, identity).state;
  }

  test::TempDir dir_;
};

TEST_F(TrustStore, MissingFileStartsWritableAndTheFirstGrantCreatesIt) {
  const auto store = load();
  EXPECT_FALSE(store->read_only_reason());
  EXPECT_FALSE(std::filesystem::exists(file()));
  const auto change = record_workspace_trust_decision(*store, local_identity("/w"), kTrusted);
  EXPECT_TRUE(change.revoked_workspace_ids.empty());
  const auto data = json::decode_text<WorkspaceTrustData>(test::read_file(file()));
  EXPECT_EQ(data.schema_version, 1u);
  ASSERT_EQ(data.entries.size(), 1u);
  EXPECT_EQ(data.entries[0].updated_at, change.status.updated_at);
  EXPECT_EQ(change.status.updated_at->size(), 24u);
  EXPECT_EQ(change.status.updated_at->back(), 'Z');
}

TEST_F(TrustStore, AnyOtherSchemaVersionStartsReadOnlyAndKeepsTheFile) {
  for (const std::uint32_t version : {0u, 2u, 7u}) {
    SCOPED_TRACE(version);
    test::write_file(file(), test::trust_file_text({record_for(local_identity("/w"), kTrusted, stamp(1))}, version));
    const std::string before = test::read_file(file());
    log::Capture capture;
    const auto store = load();
    const std::string reason = "O arquivo de confiança de workspaces usa schemaVersion " + std::to_string(version) +
                               ", mas esta versão suporta até 1.";
    EXPECT_EQ(store->read_only_reason(), reason);
    const auto logged = capture.with_message("workspace trust iniciado em modo seguro somente leitura");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Error);
    EXPECT_EQ(*logged[0].field("reason"), reason);
    EXPECT_EQ(*logged[0].field("path"), file().string());

    EXPECT_TRUE(list_workspace_trust_decisions(*store).empty());
    EXPECT_EQ(state_of(*store, local_identity("/w")), WorkspaceTrustState::Unknown);
    EXPECT_THROW(acquire_workspace_lease(*store, local_identity("/w")), AppError);
    for (auto change : std::vector<std::function<void()>>{
             [&] { record_workspace_trust_decision(*store, local_identity("/w"), kTrusted); },
             [&] { record_workspace_trust_decision(*store, local_identity("/v"), kRestricted); },
             [&] { remove_workspace_trust_decision(*store, "not-there"); },
             [&] { ensure_workspace_trust_writable(*store); }}) {
      try {
        change();
        ADD_FAILURE() << "changed a read-only store";
      } catch (const AppError& error) {
        EXPECT_EQ(error.kind, AppErrorKind::Validation);
        EXPECT_EQ(error.message, reason);
        EXPECT_EQ(error.suggestion, kSafeModeSuggestion);
      }
    }
    EXPECT_EQ(test::read_file(file()), before);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "workspace_trust.json.bak"));
  }
}

TEST_F(TrustStore, NewerFileWithUnreadableRecordsIsNotReplacedByAnOlderBackup) {
  const std::string newer = R"({"schemaVersion": 2, "entries": [{"scope": "org", "rules": []}]})";
  test::write_file(file(), newer);
  test::write_file(dir_ / "workspace_trust.json.bak",
                   test::trust_file_text({record_for(local_identity("/w"), kTrusted, stamp(1))}));
  log::Capture capture;
  const auto store = load();
  EXPECT_EQ(store->read_only_reason(),
            "O arquivo de confiança de workspaces usa schemaVersion 2, mas esta versão suporta até 1.");
  EXPECT_EQ(test::read_file(file()), newer);
  EXPECT_EQ(state_of(*store, local_identity("/w")), WorkspaceTrustState::Unknown);
}

TEST_F(TrustStore, UnusableFileStartsReadOnlyWithTheReadersMessage) {
  test::write_file(file(), R"({"schemaVersion": 1, "entries": [{"workspaceId": "a"}]})");
  log::Capture capture;
  const auto store = load();
  EXPECT_EQ(store->read_only_reason(),
            "O arquivo de confiança de workspaces não pôde ser carregado com segurança: O arquivo \"" +
                file().string() +
                "\" está danificado e não há cópia de segurança válida para recuperá-lo (missing field `kind` at line "
                "1 column 53).");
  const auto logged = capture.with_message("estado local inválido e nenhum backup válido foi encontrado");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].field("path"), file().string());
}

TEST_F(TrustStore, MoreThan200EntriesKeepTheNewest) {
  std::vector<WorkspaceTrustRecord> records;
  for (int i = 0; i < 250; ++i) records.push_back(record_for(local_identity("/w/" + std::to_string(i)), kTrusted, stamp(i)));
  write(records);
  const auto store = load();
  const auto listed = list_workspace_trust_decisions(*store);
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed.front().canonical_path, "/w/249");
  EXPECT_EQ(listed.back().canonical_path, "/w/50");
  EXPECT_EQ(entries_on_disk(), 200u);
}

TEST_F(TrustStore, DuplicateDecisionsKeepTheRestrictiveOneElseTheOlder) {
  struct Case {
    WorkspaceTrustDecision newer;
    WorkspaceTrustDecision older;
    WorkspaceTrustDecision kept;
    std::string kept_stamp;
  };
  const std::vector<Case> cases = {{kTrusted, kTrusted, kTrusted, stamp(1)},
                                   {kRestricted, kRestricted, kRestricted, stamp(1)},
                                   {kRestricted, kTrusted, kRestricted, stamp(2)},
                                   {kTrusted, kRestricted, kRestricted, stamp(1)}};
  for (const Case& c : cases) {
    const WorkspaceIdentity w = local_identity("/w");
    write({record_for(w, c.newer, stamp(2)), record_for(local_identity("/other"), kTrusted, stamp(3)),
           record_for(w, c.older, stamp(1))});
    const auto store = load();
    const auto status = get_workspace_trust_status(*store, w);
    EXPECT_EQ(status.state, c.kept == kTrusted ? WorkspaceTrustState::Trusted : WorkspaceTrustState::Restricted);
    EXPECT_EQ(status.updated_at, c.kept_stamp);
    EXPECT_EQ(entries_on_disk(), 2u);
  }
}

TEST_F(TrustStore, SshDecisionsCoverFoldersBelowThemOnTheSameEndpointAndKey) {
  write({record_for(ssh_identity("/srv"), kTrusted, stamp(1)), record_for(ssh_identity("/srv/app"), kRestricted, stamp(2)),
         record_for(ssh_identity("/", test::facts("p", "root", "db")), kTrusted, stamp(3))});
  const auto store = load();
  struct Case {
    WorkspaceIdentity identity;
    WorkspaceTrustState state;
  };
  const std::vector<Case> cases = {
      {ssh_identity("/srv/app/src"), WorkspaceTrustState::Restricted},
      {ssh_identity("/srv/app"), WorkspaceTrustState::Restricted},
      {ssh_identity("/srv/other"), WorkspaceTrustState::Trusted},
      {ssh_identity("/srv"), WorkspaceTrustState::Trusted},
      {ssh_identity("/srvx"), WorkspaceTrustState::Unknown},
      {ssh_identity("/"), WorkspaceTrustState::Unknown},
      // The profile is not part of the match; the host's letter case is not either.
      {ssh_identity("/srv/x", test::facts("p9", "deploy", "SRV")), WorkspaceTrustState::Trusted},
      {ssh_identity("/srv/x", test::facts("p1", "deploy", "srv", 22, "ssh-ed25519", "SHA256:new")),
       WorkspaceTrustState::Unknown},
      {ssh_identity("/srv/x", test::facts("p1", "deploy", "srv", 2200)), WorkspaceTrustState::Unknown},
      {local_identity("/srv/x"), WorkspaceTrustState::Unknown},
      // "/" covers every folder of its endpoint and host key.
      {ssh_identity("/etc/deep/er", test::facts("p", "root", "db")), WorkspaceTrustState::Trusted},
      {ssh_identity("/etc", test::facts("p", "root", "db", 22, "ssh-rsa")), WorkspaceTrustState::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(state_of(*store, c.identity), c.state) << c.identity.display_name;
  const auto status = get_workspace_trust_status(*store, ssh_identity("/srv/other"));
  EXPECT_EQ(status.decision_workspace_id, ssh_identity("/srv").workspace_id);
  EXPECT_NE(status.workspace_id, status.decision_workspace_id);
}

TEST_F(TrustStore, LocalDecisionsCompareFoldersByteForByte) {
  WorkspaceTrustRecord slash = record_for(local_identity("/opt/tool/"), kTrusted, stamp(2));
  slash.workspace_id = "hand-edited";
  WorkspaceTrustRecord odd = record_for(local_identity("/srv//data/./"), kTrusted, stamp(3));
  odd.workspace_id = "hand-edited-odd";
  write({record_for(local_identity("/x/Proj"), kTrusted, stamp(1)), slash, odd});
  const auto store = load();
  struct Case {
    std::string path;
    WorkspaceTrustState state;
  };
  const std::vector<Case> cases = {{"/x/Proj", WorkspaceTrustState::Trusted},
                                   {"/x/Proj/sub/deeper", WorkspaceTrustState::Trusted},
                                   {"/x/proj", WorkspaceTrustState::Unknown},
                                   {"/x/proj/sub", WorkspaceTrustState::Unknown},
                                   {"/x/Project", WorkspaceTrustState::Unknown},
                                   {"/x", WorkspaceTrustState::Unknown},
                                   {"\\x\\Proj", WorkspaceTrustState::Unknown},
                                   {"/opt/tool/bin", WorkspaceTrustState::Trusted},
                                   {"/opt/toolbox", WorkspaceTrustState::Unknown},
                                   {"/x/Proj//sub/./deeper", WorkspaceTrustState::Trusted},
                                   {"/x/Proj/", WorkspaceTrustState::Trusted},
                                   {"/srv/data", WorkspaceTrustState::Trusted},
                                   {"/srv/data/x", WorkspaceTrustState::Trusted},
                                   {"/srv/database", WorkspaceTrustState::Unknown},
                                   {"/srv", WorkspaceTrustState::Unknown}};
  for (const Case& c : cases) EXPECT_EQ(state_of(*store, local_identity(c.path)), c.state) << c.path;
}

TEST_F(TrustStore, ALocalDecisionForTheFileSystemRootCoversEveryAbsoluteFolder) {
  write({record_for(local_identity("/"), kTrusted, stamp(1))});
  const auto store = load();
  for (const std::string path : {"/", "/a", "/a/b/c", "//a"}) {
    EXPECT_EQ(state_of(*store, local_identity(path)), WorkspaceTrustState::Trusted) << path;
  }
  EXPECT_EQ(state_of(*store, local_identity("a/b")), WorkspaceTrustState::Unknown);
}

// Containment by components, the plain way: the root flag and the names,
// where empty names and "." after the first component do not count.
bool covers_by_components(const std::string& record_key, const std::string& key) {
  const auto split = [](const std::string& path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      std::string name = path.substr(start, end - start);
      // Only a relative path starts with a name at offset 0, and there
      // "." is a name of its own.
      if (!name.empty() && (name != "." || start == 0)) names.push_back(name);
      start = end + 1;
    }
    return std::make_pair(!path.empty() && path.front() == '/', names);
  };
  if (record_key.empty()) return false;
  const auto [record_absolute, record_names] = split(record_key);
  const auto [absolute, names] = split(key);
  return record_absolute == absolute && record_names.size() <= names.size() &&
         std::equal(record_names.begin(), record_names.end(), names.begin());
}

// Every path of up to five of "/", "." and "a", the empty one first.
std::vector<std::string> short_paths() {
  std::vector<std::string> paths{""};
  for (std::size_t length = 1; length <= 5; ++length) {
    const std::size_t first = paths.size();
    for (std::size_t k = 0; k < first; ++k) {
      if (paths[k].size() != length - 1) continue;
      for (const char c : {'/', '.', 'a'}) paths.push_back(paths[k] + c);
    }
  }
  return paths;
}

TEST(LocalContainment, AgreesWithAComponentSplitForEveryShortPath) {
  std::vector<std::string> paths = short_paths();
  // Longer shared prefixes exercise the word-at-a-time skip.
  for (const std::string extra : {"/home/dev/projects/a", "/home/dev/projects/a/", "/home/dev/projects/ab",
                                  "/home/dev/projects//a/.", "/home/dev/projects/./a/b"}) {
    paths.push_back(extra);
  }
  std::vector<WorkspaceIdentity> identities;
  for (const std::string& path : paths) identities.push_back(local_identity(path));
  for (const std::string& record_key : paths) {
    const WorkspaceTrustRecord record = record_for(local_identity(record_key), kTrusted, stamp(1));
    for (std::size_t k = 0; k < paths.size(); ++k) {
      const std::string& key = paths[k];
      ASSERT_EQ(trust_record_covers(record, identities[k]), covers_by_components(record_key, key))
          << "decision \"" << record_key << "\" for \"" << key << "\"";
    }
  }
}

// The decisions found by folder agree with a pass over every decision, for
// every short spelling of a folder (canonical or not, absolute or not), local
// and on servers, in stores where different decisions win.
TEST(TrustDecisionLookup, FindsWhatAPassOverEveryDecisionFinds) {
  std::vector<std::string> paths = short_paths();
  for (const std::string extra : {"/srv/app", "/srv/app/", "/srv/app/current", "/srv/apps", "/srv", "/srv//app"}) {
    paths.push_back(extra);
  }
  // Two endpoints of one host name and a host key that differs: none covers
  // the others' folders.
  const std::vector<std::function<WorkspaceIdentity(const std::string&)>> scopes = {
      [](const std::string& path) { return local_identity(path); },
      [](const std::string& path) { return ssh_identity(path); },
      [](const std::string& path) { return ssh_identity(path, test::facts("p2", "root")); },
      [](const std::string& path) {
        return ssh_identity(path, test::facts("p1", "deploy", "srv", 22, "ssh-ed25519", "SHA256:other"));
      },
  };
  std::vector<WorkspaceIdentity> targets;
  for (const auto& scope : scopes) {
    for (const std::string& path : paths) targets.push_back(scope(path));
  }
  for (const std::size_t stride : {1, 3, 7, 40}) {
    TrustDecisionMap map;
    for (std::size_t i = 0; i < targets.size(); i += stride) {
      // Few distinct times, so that ties go to the smallest id.
      WorkspaceTrustRecord record = record_for(targets[i], i % 2 == 0 ? kTrusted : kRestricted, stamp(i % 3));
      map.emplace(record.workspace_id, std::move(record));
    }
    TrustDecisionMap copy = map;
    TrustDecisions decisions;
    decisions.assign(std::move(copy));
    // Moved as the store's lock moves it in.
    const TrustDecisions moved(std::move(decisions));
    for (const WorkspaceIdentity& target : targets) {
      const WorkspaceTrustRecord* expected = find_applying_trust_decision(map, target);
      const WorkspaceTrustRecord* found = moved.applying(target);
      ASSERT_EQ(found ? found->workspace_id : "none", expected ? expected->workspace_id : "none")
          << "stride " << stride << ", " << (target.kind == WorkspaceKind::Ssh ? "server" : "local") << " folder \""
          << target.canonical_key << "\"";
    }
  }
}

// A replaced set of decisions is what the lookup finds next.
TEST(TrustDecisionLookup, FollowsTheDecisionsThatReplacedItsOwn) {
  const WorkspaceTrustRecord parent = record_for(local_identity("/srv"), kTrusted, stamp(1));
  const WorkspaceTrustRecord child = record_for(local_identity("/srv/app"), kRestricted, stamp(2));
  TrustDecisions decisions(TrustDecisionMap{{parent.workspace_id, parent}, {child.workspace_id, child}});
  const WorkspaceIdentity folder = local_identity("/srv/app/current");
  ASSERT_NE(decisions.applying(folder), nullptr);
  EXPECT_EQ(decisions.applying(folder)->workspace_id, child.workspace_id);
  decisions.assign(TrustDecisionMap{{parent.workspace_id, parent}});
  ASSERT_NE(decisions.applying(folder), nullptr);
  EXPECT_EQ(decisions.applying(folder)->workspace_id, parent.workspace_id);
  decisions.assign(TrustDecisionMap{});
  EXPECT_EQ(decisions.applying(folder), nullptr);
}

TEST_F(TrustStore, DeepestDecisionWinsThenNewestThenSmallestId) {
  WorkspaceTrustRecord twin_a = record_for(local_identity("/p/q"), kTrusted, stamp(5));
  twin_a.workspace_id = "b-twin";
  WorkspaceTrustRecord twin_b = record_for(local_identity("/p/q"), kRestricted, stamp(5));
  twin_b.workspace_id = "a-twin";
  write({record_for(local_identity("/p"), kRestricted, stamp(9)), twin_a, twin_b,
         record_for(local_identity("/r"), kRestricted, stamp(1)), record_for(local_identity("/r/s"), kTrusted, stamp(0))});
  const auto store = load();
  EXPECT_EQ(get_workspace_trust_status(*store, local_identity("/p/q/z")).decision_workspace_id, "a-twin");
  EXPECT_EQ(state_of(*store, local_identity("/r/s/t")), WorkspaceTrustState::Trusted);
}

TEST_F(TrustStore, RestrictingRevokesTheFolderAndItsSubfoldersOnly) {
  const auto store = load();
  record_workspace_trust_decision(*store, ssh_identity("/srv"), kTrusted);
  const auto app = acquire_workspace_lease(*store, ssh_identity("/srv/app"));
  const auto src = acquire_workspace_lease(*store, ssh_identity("/srv/app/src"));
  const auto other = acquire_workspace_lease(*store, ssh_identity("/srv/other"));

  EXPECT_TRUE(record_workspace_trust_decision(*store, ssh_identity("/srv"), kTrusted).revoked_workspace_ids.empty());
  const auto change = record_workspace_trust_decision(*store, ssh_identity("/srv/app"), kRestricted);
  std::vector<std::string> expected = {app.workspace_id, src.workspace_id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(change.revoked_workspace_ids, expected);
  EXPECT_TRUE(app.token.is_cancelled());
  EXPECT_TRUE(src.token.is_cancelled());
  EXPECT_FALSE(other.token.is_cancelled());
  EXPECT_EQ(store->leases().lock()->at(app.workspace_id).generation, 2u);
  EXPECT_EQ(store->leases().lock()->at(other.workspace_id).generation, 1u);
  EXPECT_EQ(change.status.state, WorkspaceTrustState::Restricted);
  EXPECT_EQ(change.status.decision_workspace_id, change.status.workspace_id);
}

TEST_F(TrustStore, TheDecisionPast200EvictsTheOldestAndRevokesItsLeases) {
  std::vector<WorkspaceTrustRecord> records;
  for (int i = 0; i < 200; ++i) records.push_back(record_for(local_identity("/w/" + std::to_string(i)), kTrusted, stamp(i)));
  write(records);
  const auto store = load();
  const auto oldest = acquire_workspace_lease(*store, local_identity("/w/0/sub"));
  const auto change = record_workspace_trust_decision(*store, local_identity("/new"), kTrusted);
  EXPECT_EQ(change.revoked_workspace_ids, std::vector<std::string>{oldest.workspace_id});
  EXPECT_TRUE(oldest.token.is_cancelled());
  EXPECT_EQ(state_of(*store, local_identity("/w/0")), WorkspaceTrustState::Unknown);
  EXPECT_EQ(entries_on_disk(), 200u);
}

TEST_F(TrustStore, EvictionNeverLeavesARestrictedFolderToItsTrustedParent) {
  // The oldest decision restricts a folder whose parent is trusted.
  std::vector<WorkspaceTrustRecord> records = {record_for(local_identity("/x/secret"), kRestricted, stamp(0)),
                                               record_for(local_identity("/x"), kTrusted, stamp(199))};
  for (int i = 1; i < 199; ++i) records.push_back(record_for(local_identity("/w/" + std::to_string(i)), kTrusted, stamp(i)));
  write(records);
  const auto store = load();
  record_workspace_trust_decision(*store, local_identity("/new"), kTrusted);
  EXPECT_EQ(state_of(*store, local_identity("/x/secret/inner")), WorkspaceTrustState::Restricted);
  EXPECT_EQ(state_of(*store, local_identity("/w/1")), WorkspaceTrustState::Unknown);
  EXPECT_EQ(entries_on_disk(), 200u);

  // Loading an oversized file follows the same rule.
  records.push_back(record_for(local_identity("/w/200"), kTrusted, stamp(200)));
  write(records);
  const auto reloaded = load();
  EXPECT_EQ(state_of(*reloaded, local_identity("/x/secret")), WorkspaceTrustState::Restricted);
  EXPECT_EQ(state_of(*reloaded, local_identity("/w/1")), WorkspaceTrustState::Unknown);
}

TEST_F(TrustStore, FullOfRestrictedFoldersUnderTheNewTrustedParentRefusesTheGrant) {
  std::vector<WorkspaceTrustRecord> records;
  for (int i = 0; i < 200; ++i) records.push_back(record_for(local_identity("/x/" + std::to_string(i)), kRestricted, stamp(i)));
  write(records);
  const auto store = load();
  const std::string before = test::read_file(file());
  try {
    record_workspace_trust_decision(*store, local_identity("/x"), kTrusted);
    FAIL() << "recorded";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
  }
  EXPECT_EQ(test::read_file(file()), before);
  EXPECT_EQ(state_of(*store, local_identity("/x/0")), WorkspaceTrustState::Restricted);
  // A decision elsewhere can still evict one of them.
  EXPECT_NO_THROW(record_workspace_trust_decision(*store, local_identity("/y"), kTrusted));
}

TEST_F(TrustStore, FailedWriteLeavesTheDecisionsAndLeasesAsTheyWere) {
  const auto store = load();
  record_workspace_trust_decision(*store, local_identity("/w"), kTrusted);
  const auto lease = acquire_workspace_lease(*store, local_identity("/w"));
  // A folder where the temporary file goes makes the write fail.
  std::filesystem::create_directories(dir_ / "workspace_trust.json.tmp" / "x");
  EXPECT_THROW(record_workspace_trust_decision(*store, local_identity("/w"), kRestricted), AppError);
  EXPECT_THROW(remove_workspace_trust_decision(*store, lease.workspace_id), AppError);
  EXPECT_EQ(state_of(*store, local_identity("/w")), WorkspaceTrustState::Trusted);
  EXPECT_NO_THROW(check_workspace_trust(*store, lease));

  std::filesystem::remove_all(dir_ / "workspace_trust.json.tmp");
  const auto change = record_workspace_trust_decision(*store, local_identity("/w"), kRestricted);
  EXPECT_EQ(change.revoked_workspace_ids, std::vector<std::string>{lease.workspace_id});
}

TEST_F(TrustStore, RemovingDecisionsRevokesWhatTheyCovered) {
  const auto store = load();
  const auto unknown = remove_workspace_trust_decision(*store, "nope");
  EXPECT_FALSE(unknown.removed);
  EXPECT_FALSE(std::filesystem::exists(file()));

  const auto granted = record_workspace_trust_decision(*store, ssh_identity("/srv"), kTrusted);
  const auto lease = acquire_workspace_lease(*store, ssh_identity("/srv/app"));
  const auto removal = remove_workspace_trust_decision(*store, granted.status.workspace_id);
  EXPECT_TRUE(removal.removed);
  EXPECT_EQ(removal.revoked_workspace_ids, std::vector<std::string>{lease.workspace_id});
  EXPECT_EQ(entries_on_disk(), 0u);
}

TEST_F(TrustStore, UnknownKeysAreDroppedByTheNextWrite) {
  test::write_file(file(), R"({"schemaVersion": 1, "future": 1, "entries": [{"workspaceId": "a", "kind": "local",
      "canonicalPath": "/a", "canonicalKey": "/a", "displayName": "/a", "decision": "trusted",
      "updatedAt": "x", "color": "red"}]})");
  const auto store = load();
  record_workspace_trust_decision(*store, local_identity("/b"), kTrusted);
  const std::string text = test::read_file(file());
  EXPECT_EQ(text.find("future"), std::string::npos);
  EXPECT_EQ(text.find("color"), std::string::npos);
  EXPECT_NE(text.find("\"updatedAt\": \"x\""), std::string::npos);
}

}  // namespace
}  // namespace qv
