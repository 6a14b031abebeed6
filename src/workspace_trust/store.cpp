#include "workspace_trust/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "errors/error_mapping.h"
#include "json/decode.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "storage/json_store.h"
#include "text/time_text.h"

namespace qv {
namespace {

// What the file holds once read: decisions only for schemaVersion 1. Any other
// version is recognised from the root alone, so a newer file whose records
// this version cannot read still starts safe mode (and is never replaced by
// an older ".bak").
struct TrustFile {
  std::uint32_t schema_version = kWorkspaceTrustSchemaVersion;
  std::vector<WorkspaceTrustRecord> entries;
};

struct TrustFileHeader {
  std::uint32_t schema_version = 0;
  Json entries;
};

}  // namespace
}  // namespace qv

template <>
struct qv::json::Codec<qv::TrustFileHeader> : qv::json::Record<qv::TrustFileHeader> {
  static constexpr std::string_view name = "WorkspaceTrustData";
  static constexpr auto fields = std::tuple{
      Field{"schemaVersion", &TrustFileHeader::schema_version},
      Field{"entries", &TrustFileHeader::entries, kDefaulted},
  };
};

template <>
struct qv::json::Codec<qv::TrustFile> {
  static std::string expected() { return "struct WorkspaceTrustData"; }
  static qv::TrustFile decode(const Node& node) {
    if (!node.value().is_object()) node.invalid_type(expected());
    const qv::TrustFileHeader header = Codec<qv::TrustFileHeader>::decode(node);
    if (header.schema_version != qv::kWorkspaceTrustSchemaVersion) return qv::TrustFile{header.schema_version, {}};
    qv::WorkspaceTrustData data = Codec<qv::WorkspaceTrustData>::decode(node);
    return qv::TrustFile{data.schema_version, std::move(data.entries)};
  }
};

namespace qv {
namespace {

AppError read_only_refusal(const std::string& reason) {
  return app_error_with_suggestion(
      validation_error(reason),
      "Preserve workspace_trust.json, abra a versão do Quorvalent que criou esse schema ou restaure um backup "
      "compatível. Nenhuma confiança será concedida enquanto isso.");
}

// Moves `pos` past separators and "." names, which are not components (a
// leading "." of a relative path is).
void skip_separators(std::string_view path, std::size_t& pos) {
  for (;;) {
    while (pos < path.size() && path[pos] == '/') ++pos;
    if (pos > 0 && pos < path.size() && path[pos] == '.' && (pos + 1 == path.size() || path[pos + 1] == '/')) {
      ++pos;
      continue;
    }
    return;
  }
}

// The number of leading bytes `a` and `b` share, eight at a time.
std::size_t common_prefix_length(std::string_view a, std::string_view b) {
  const std::size_t limit = std::min(a.size(), b.size());
  std::size_t n = 0;
  while (n + 8 <= limit) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + n, 8);
    std::memcpy(&y, b.data() + n, 8);
    if (x != y) break;
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// Whether the path `key` starts with the path `record_key`, component by
// component: the root, then names compared exactly, byte for byte. An empty
// key names no folder and so covers none.
bool local_key_covers(std::string_view record_key, std::string_view key) {
  if (record_key.empty()) return false;
  if ((record_key.front() == '/') != (!key.empty() && key.front() == '/')) return false;
  // Every check runs this against each stored decision, so the bytes both
  // keys share are skipped at once: up to the last separator among them both
  // keys are split alike, and the component walk resumes there.
  const std::size_t shared = common_prefix_length(record_key, key);
  const std::size_t resume = record_key.substr(0, shared).rfind('/');
  std::size_t i = resume == std::string_view::npos ? 0 : resume;
  std::size_t j = i;
  for (;;) {
    skip_separators(record_key, i);
    skip_separators(key, j);
    if (i == record_key.size()) return true;
    if (j == key.size()) return false;
    while (i < record_key.size() && record_key[i] != '/') {
      if (j == key.size() || key[j] != record_key[i]) return false;
      ++i;
      ++j;
    }
    if (j < key.size() && key[j] != '/') return false;
  }
}

bool remote_key_covers(std::string_view record_key, std::string_view key) {
  if (record_key.empty()) return false;
  if (record_key == "/" || record_key == key) return true;
  return key.size() > record_key.size() && key.compare(0, record_key.size(), record_key) == 0 &&
         key[record_key.size()] == '/';
}

// Works on identities and on records, which share the compared fields.
template <class Target>
bool covers(const WorkspaceTrustRecord& record, const Target& target) {
  if (record.kind != target.kind) return false;
  if (record.endpoint_key != target.endpoint_key || record.host_key_type != target.host_key_type ||
      record.host_fingerprint != target.host_fingerprint) {
    return false;
  }
  return record.kind == WorkspaceKind::Ssh ? remote_key_covers(record.canonical_key, target.canonical_key)
                                           : local_key_covers(record.canonical_key, target.canonical_key);
}

// Whether `a` beats `b` among decisions covering the same workspace.
bool wins_over(const WorkspaceTrustRecord& a, const WorkspaceTrustRecord& b) {
  if (a.canonical_key.size() != b.canonical_key.size()) return a.canonical_key.size() > b.canonical_key.size();
  if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  return a.workspace_id < b.workspace_id;
}

template <class Target>
const WorkspaceTrustRecord* applying_decision(const TrustDecisionMap& decisions, const Target& target,
                                              const WorkspaceTrustRecord* skip = nullptr) {
  const WorkspaceTrustRecord* best = nullptr;
  for (const auto& [id, record] : decisions) {
    if (&record == skip || !covers(record, target)) continue;
    if (!best || wins_over(record, *best)) best = &record;
  }
  return best;
}

// What a decision and a workspace must share besides the folder for the one
// to cover the other: kind, endpoint and host key, each told apart from an
// absent one and from its neighbours by its length.
template <class Target>
void append_scope(std::string& out, const Target& target) {
  out.push_back(target.kind == WorkspaceKind::Ssh ? 'S' : 'L');
  for (const std::optional<std::string>* part : {&target.endpoint_key, &target.host_key_type, &target.host_fingerprint}) {
    if (!*part) {
      out.push_back('\0');
      continue;
    }
    out.push_back('\1');
    const std::uint64_t length = (*part)->size();
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
    out.append(**part);
  }
}

// Whether a folder key is found by its text alone: a server's folder always
// (its decisions compare text), a local one when written canonically.
bool indexable_key(WorkspaceKind kind, std::string_view key) {
  if (key.empty()) return false;
  return kind == WorkspaceKind::Ssh || platform::is_canonical_spelling(key);
}

// The decision to drop when the map is over its cap: the oldest one (never
// `keep`) whose removal cannot leave its folder, and so every folder it
// governs, under a trusted decision. Dropping a trusted decision never makes
// anything more trusted; dropping a restricted one may, when a trusted
// ancestor would take over, so such a decision is passed over.
std::optional<std::string> pick_eviction(const TrustDecisionMap& decisions, const std::string* keep) {
  std::vector<const WorkspaceTrustRecord*> candidates;
  candidates.reserve(decisions.size());
  for (const auto& [id, record] : decisions) {
    if (!keep || id != *keep) candidates.push_back(&record);
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const WorkspaceTrustRecord* a, const WorkspaceTrustRecord* b) { return newer_first(*b, *a); });
  for (const WorkspaceTrustRecord* candidate : candidates) {
    if (candidate->decision == WorkspaceTrustDecision::Trusted) return candidate->workspace_id;
    const WorkspaceTrustRecord* successor = applying_decision(decisions, *candidate, candidate);
    if (!successor || successor->decision != WorkspaceTrustDecision::Trusted) return candidate->workspace_id;
  }
  return std::nullopt;
}

AppError cap_refusal() {
  return app_error_with_suggestion(
      validation_error("O limite de 200 decisões de confiança foi atingido e nenhuma decisão antiga pode ser "
                       "descartada sem liberar uma pasta restrita."),
      "Remova uma decisão de confiança que não seja mais necessária e tente novamente.");
}

void sort_unique(std::vector<std::string>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

}  // namespace

WorkspaceTrustStore::WorkspaceTrustStore(std::filesystem::path path, std::optional<std::string> read_only_reason,
                                         TrustDecisionMap decisions)
    : path_(std::move(path)),
      read_only_reason_(std::move(read_only_reason)),
      decisions_("lock de workspace trust envenenado", TrustDecisions(std::move(decisions))),
      leases_("lock de leases de workspace trust envenenado") {}

void WorkspaceTrustStore::set_ssh_identity_resolver(std::weak_ptr<SshIdentityResolver> resolver) {
  std::lock_guard lock(resolver_mutex_);
  ssh_resolver_ = std::move(resolver);
}

std::shared_ptr<SshIdentityResolver> WorkspaceTrustStore::ssh_identity_resolver() const {
  std::lock_guard lock(resolver_mutex_);
  return ssh_resolver_.lock();
}

std::shared_ptr<WorkspaceTrustStore> load_workspace_trust_store(const std::filesystem::path& data_dir,
                                                                StoreNotices* notices) {
  ensure_data_folder(data_dir);
  std::filesystem::path path = data_dir / kWorkspaceTrustFile;

  std::optional<std::string> reason;
  std::vector<WorkspaceTrustRecord> entries;
  try {
    TrustFile file = load_json_store<TrustFile>(path, TrustFile{}, notices);
    if (file.schema_version != kWorkspaceTrustSchemaVersion) {
      reason = fmt::format("O arquivo de confiança de workspaces usa schemaVersion {}, mas esta versão suporta até {}.",
                           file.schema_version, kWorkspaceTrustSchemaVersion);
    } else {
      entries = std::move(file.entries);
    }
  } catch (const AppError& failure) {
    reason = "O arquivo de confiança de workspaces não pôde ser carregado com segurança: " + failure.message;
  }
  if (reason) {
    log::error(log::kWorkspaceTrust, "workspace trust iniciado em modo seguro somente leitura",
               {{"path", path}, {"reason", *reason}});
    return std::make_shared<WorkspaceTrustStore>(std::move(path), std::move(reason), TrustDecisionMap{});
  }

  std::stable_sort(entries.begin(), entries.end(),
                   [](const WorkspaceTrustRecord& a, const WorkspaceTrustRecord& b) { return newer_first(a, b); });
  bool changed = false;
  TrustDecisionMap decisions;
  for (WorkspaceTrustRecord& entry : entries) {
    std::string id = entry.workspace_id;
    const auto [it, inserted] = decisions.try_emplace(std::move(id), entry);
    if (inserted) continue;
    changed = true;
    // Of two decisions for one workspace the restrictive one survives; with
    // equal decisions, the one later in newest-first order.
    const bool keeps_restriction = it->second.decision == WorkspaceTrustDecision::Restricted &&
                                   entry.decision == WorkspaceTrustDecision::Trusted;
    if (!keeps_restriction) it->second = std::move(entry);
  }
  while (decisions.size() > kMaxTrustDecisions) {
    // Without a new decision to protect, some decision can always go.
    const std::optional<std::string> victim = pick_eviction(decisions, nullptr);
    if (!victim) break;
    decisions.erase(*victim);
    changed = true;
  }

  auto store = std::make_shared<WorkspaceTrustStore>(std::move(path), std::nullopt, std::move(decisions));
  if (changed) {
    auto live = store->decisions().lock();
    save_workspace_trust_store(*store, live->map());
  }
  return store;
}

void ensure_workspace_trust_writable(const WorkspaceTrustStore& store) {
  if (store.read_only_reason()) throw read_only_refusal(*store.read_only_reason());
}

void save_workspace_trust_store(const WorkspaceTrustStore& store, const TrustDecisionMap& candidate) {
  ensure_workspace_trust_writable(store);
  WorkspaceTrustData data;
  data.schema_version = kWorkspaceTrustSchemaVersion;
  data.entries.reserve(candidate.size());
  for (const auto& [id, record] : candidate) data.entries.push_back(record);
  std::sort(data.entries.begin(), data.entries.end(),
            [](const WorkspaceTrustRecord& a, const WorkspaceTrustRecord& b) { return newer_first(a, b); });
  save_json_store(store.path(), data);
}

bool trust_record_covers(const WorkspaceTrustRecord& record, const WorkspaceIdentity& identity) {
  return covers(record, identity);
}

TrustDecisions::TrustDecisions(TrustDecisionMap map) : map_(std::move(map)) { build_index(); }

void TrustDecisions::assign(TrustDecisionMap map) {
  map_ = std::move(map);
  build_index();
}

void TrustDecisions::build_index() {
  by_folder_.clear();
  unindexed_.clear();
  std::string key;
  for (const auto& [id, record] : map_) {
    if (!indexable_key(record.kind, record.canonical_key)) {
      unindexed_.push_back(&record);
      continue;
    }
    key.clear();
    append_scope(key, record);
    key += record.canonical_key;
    by_folder_[key].push_back(&record);
  }
}

const WorkspaceTrustRecord* TrustDecisions::applying(const WorkspaceIdentity& identity) const {
  const std::string_view folder = identity.canonical_key;
  if (!indexable_key(identity.kind, folder) || folder.front() != '/') return applying_decision(map_, identity);
  const WorkspaceTrustRecord* best = nullptr;
  const auto consider = [&](const WorkspaceTrustRecord& record) {
    if (!best || wins_over(record, *best)) best = &record;
  };
  // A canonical folder's covering decisions in canonical form are those for
  // "/", for the folder itself and for the text before each of its "/": for
  // a local decision that is its components being the folder's first ones,
  // for a server's decision its text ending where one of the folder's names
  // begins.
  std::string key;
  append_scope(key, identity);
  const std::size_t scope = key.size();
  const auto look_up = [&](std::string_view candidate) {
    key.resize(scope);
    key += candidate;
    const auto found = by_folder_.find(key);
    if (found == by_folder_.end()) return;
    for (const WorkspaceTrustRecord* record : found->second) consider(*record);
  };
  look_up("/");
  for (std::size_t slash = folder.find('/', 1); slash != std::string_view::npos; slash = folder.find('/', slash + 1)) {
    look_up(folder.substr(0, slash));
  }
  if (folder != "/") look_up(folder);
  for (const WorkspaceTrustRecord* record : unindexed_) {
    if (covers(*record, identity)) consider(*record);
  }
  return best;
}

const WorkspaceTrustRecord* find_applying_trust_decision(const TrustDecisionMap& decisions,
                                                         const WorkspaceIdentity& identity) {
  return applying_decision(decisions, identity);
}

bool is_workspace_trusted(WorkspaceTrustStore& store, const WorkspaceIdentity& identity) {
  const auto decisions = store.decisions().lock();
  const WorkspaceTrustRecord* applying = decisions->applying(identity);
  return applying && applying->decision == WorkspaceTrustDecision::Trusted;
}

WorkspaceTrustStatus get_workspace_trust_status(WorkspaceTrustStore& store, const WorkspaceIdentity& identity) {
  const auto decisions = store.decisions().lock();
  return trust_status_from_identity(identity, decisions->applying(identity));
}

std::vector<WorkspaceTrustStatus> list_workspace_trust_decisions(WorkspaceTrustStore& store) {
  std::vector<WorkspaceTrustStatus> statuses;
  {
    const auto decisions = store.decisions().lock();
    statuses.reserve(decisions->map().size());
    for (const auto& [id, record] : decisions->map()) statuses.push_back(trust_status_from_record(record));
  }
  std::sort(statuses.begin(), statuses.end(),
            [](const WorkspaceTrustStatus& a, const WorkspaceTrustStatus& b) { return newer_first(a, b); });
  if (statuses.size() > kMaxTrustDecisions) statuses.resize(kMaxTrustDecisions);
  return statuses;
}

TrustDecisionChange record_workspace_trust_decision(WorkspaceTrustStore& store, const WorkspaceIdentity& identity,
                                                    WorkspaceTrustDecision decision) {
  const WorkspaceTrustRecord record = make_trust_record(identity, decision, text::rfc3339_millis_z(text::now_utc()));

  // The change is made on a copy and kept only once it is saved.
  std::optional<WorkspaceTrustRecord> evicted;
  store.decisions().with([&](TrustDecisions& live) {
    TrustDecisionMap candidate = live.map();
    candidate.insert_or_assign(record.workspace_id, record);
    if (candidate.size() > kMaxTrustDecisions) {
      const auto victim = pick_eviction(candidate, &record.workspace_id);
      if (!victim) throw cap_refusal();
      const auto it = candidate.find(*victim);
      evicted = std::move(it->second);
      candidate.erase(it);
    }
    save_workspace_trust_store(store, candidate);
    live.assign(std::move(candidate));
  });

  std::vector<std::string> revoked;
  if (evicted) revoked = revoke_covered_leases(store, *evicted);
  if (decision == WorkspaceTrustDecision::Restricted) {
    std::vector<std::string> more = revoke_covered_leases(store, record);
    revoked.insert(revoked.end(), more.begin(), more.end());
  }
  sort_unique(revoked);
  return TrustDecisionChange{trust_status_from_record(record), std::move(revoked)};
}

TrustDecisionRemoval remove_workspace_trust_decision(WorkspaceTrustStore& store, const std::string& workspace_id) {
  ensure_workspace_trust_writable(store);
  std::optional<WorkspaceTrustRecord> removed;
  store.decisions().with([&](TrustDecisions& live) {
    if (!live.map().contains(workspace_id)) return;
    TrustDecisionMap candidate = live.map();
    const auto it = candidate.find(workspace_id);
    removed = std::move(it->second);
    candidate.erase(it);
    save_workspace_trust_store(store, candidate);
    live.assign(std::move(candidate));
  });
  if (!removed) return TrustDecisionRemoval{};
  return TrustDecisionRemoval{revoke_covered_leases(store, *removed), true};
}

std::vector<std::string> revoke_covered_leases(WorkspaceTrustStore& store, const WorkspaceTrustRecord& record) {
  std::vector<std::string> keys;
  std::vector<CancellationToken> superseded;
  {
    auto leases = store.leases().lock();
    for (auto& [key, entry] : *leases) {
      if (!covers(record, entry.identity)) continue;
      if (entry.generation < std::numeric_limits<std::uint64_t>::max()) ++entry.generation;
      keys.push_back(key);
      superseded.push_back(std::exchange(entry.token, CancellationToken()));
    }
  }
  // Outside the lock, so that features reacting to the cancellation may call
  // back into the store.
  for (const CancellationToken& token : superseded) token.cancel();
  return keys;
}

}  // namespace qv
