// The user's per-workspace trust decisions ("workspace_trust.json"), the
// lease table the features that run code draw from, and the SSH identity
// cache. A file that cannot be loaded safely, or that has any schemaVersion
// other than 1, puts the store in a read-only safe mode for the whole run: no
// decision applies, no lease is granted, every change is refused and the file
// is never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/cancellation.h"
#include "runtime/sync.h"
#include "workspace_trust/identity.h"
#include "workspace_trust/records.h"
#include "workspace_trust/revocation.h"
#include "workspace_trust/ssh_identity.h"

namespace qv {

class StoreNotices;

inline constexpr std::string_view kWorkspaceTrustFile = "workspace_trust.json";
inline constexpr std::size_t kMaxTrustDecisions = 200;

// Stored decisions by workspace id (a copy of the record's own id).
using TrustDecisionMap = std::unordered_map<std::string, WorkspaceTrustRecord>;

// The stored decisions, with each decision also found by its folder: every
// check looks for the decisions covering one folder, and looking up the
// folder and each of its ancestors costs a few lookups where going through
// every stored decision costs a pass over all of them. A decision whose
// folder is not written in canonical form (a hand-edited file may hold "//",
// "." or a trailing "/") cannot be found that way and is gone through as
// before, as is every decision for a workspace written so.
class TrustDecisions {
 public:
  TrustDecisions() = default;
  explicit TrustDecisions(TrustDecisionMap map);
  TrustDecisions(TrustDecisions&&) noexcept = default;
  TrustDecisions& operator=(TrustDecisions&&) noexcept = default;
  TrustDecisions(const TrustDecisions&) = delete;
  TrustDecisions& operator=(const TrustDecisions&) = delete;

  const TrustDecisionMap& map() const { return map_; }
  // Every decision replaced by `map`'s.
  void assign(TrustDecisionMap map);

  // The decision that applies to `identity`, as find_applying_trust_decision
  // finds it in the map.
  const WorkspaceTrustRecord* applying(const WorkspaceIdentity& identity) const;

 private:
  void build_index();

  TrustDecisionMap map_;
  // Records (in the map's nodes, which a move keeps in place) by their kind,
  // endpoint, host key and folder.
  std::unordered_map<std::string, std::vector<const WorkspaceTrustRecord*>> by_folder_;
  std::vector<const WorkspaceTrustRecord*> unindexed_;
};

// One workspace's lease state. Created on first acquisition, never removed.
struct WorkspaceLeaseEntry {
  // The identity of the most recent acquisition.
  WorkspaceIdentity identity;
  // Shared by every lease handed out since the last revocation.
  CancellationToken token;
  // Raised at every revocation, saturating.
  std::uint64_t generation = 1;
};
using WorkspaceLeaseTable = std::unordered_map<std::string, WorkspaceLeaseEntry>;

struct TrustDecisionChange {
  WorkspaceTrustStatus status;
  // Lease keys revoked by the change: ascending, without duplicates.
  std::vector<std::string> revoked_workspace_ids;
};

struct TrustDecisionRemoval {
  // Lease keys revoked by the removal, in lease-table order.
  std::vector<std::string> revoked_workspace_ids;
  bool removed = false;
};

class WorkspaceTrustStore {
 public:
  WorkspaceTrustStore(std::filesystem::path path, std::optional<std::string> read_only_reason,
                      TrustDecisionMap decisions);

  const std::filesystem::path& path() const { return path_; }
  // Present in safe mode: the reason shown to the user.
  const std::optional<std::string>& read_only_reason() const { return read_only_reason_; }

  // The trust lock and the lease lock are never held together.
  Guarded<TrustDecisions>& decisions() { return decisions_; }
  Guarded<WorkspaceLeaseTable>& leases() { return leases_; }
  SshIdentityCache& ssh_identity_cache() { return identity_cache_; }

  // Where the owners of leased work add their stages of the teardown.
  RevocationStages& revocation_stages() { return revocation_stages_; }

  // The SSH area registers how SSH workspaces are resolved (held weakly).
  void set_ssh_identity_resolver(std::weak_ptr<SshIdentityResolver> resolver);
  std::shared_ptr<SshIdentityResolver> ssh_identity_resolver() const;

 private:
  const std::filesystem::path path_;
  const std::optional<std::string> read_only_reason_;
  Guarded<TrustDecisions> decisions_;
  Guarded<WorkspaceLeaseTable> leases_;
  SshIdentityCache identity_cache_;
  RevocationStages revocation_stages_;
  mutable std::mutex resolver_mutex_;
  std::weak_ptr<SshIdentityResolver> ssh_resolver_;
};

// Creates the data folder (its failure is the only error) and loads the file;
// an unusable file or another schema version gives a safe-mode store. A file
// that needed normalising (duplicates, more than 200 decisions) is rewritten
// at once; a failure of that rewrite is returned.
std::shared_ptr<WorkspaceTrustStore> load_workspace_trust_store(const std::filesystem::path& data_dir,
                                                                StoreNotices* notices = nullptr);

// The read-only refusal in safe mode.
void ensure_workspace_trust_writable(const WorkspaceTrustStore& store);

// Writes `candidate` (newest first) as the whole file. The caller holds the
// trust lock. Throws the read-only refusal or the writer's AppError.
void save_workspace_trust_store(const WorkspaceTrustStore& store, const TrustDecisionMap& candidate);

// Whether a stored decision covers a workspace: same kind, same endpoint and
// host key, and the decision's folder is the workspace's folder or one of its
// ancestors. Paths compare byte for byte.
bool trust_record_covers(const WorkspaceTrustRecord& record, const WorkspaceIdentity& identity);

// The covering decision of the deepest folder (then the newest, then the
// smallest id), or null. The caller holds the trust lock.
const WorkspaceTrustRecord* find_applying_trust_decision(const TrustDecisionMap& decisions,
                                                         const WorkspaceIdentity& identity);

bool is_workspace_trusted(WorkspaceTrustStore& store, const WorkspaceIdentity& identity);
WorkspaceTrustStatus get_workspace_trust_status(WorkspaceTrustStore& store, const WorkspaceIdentity& identity);
// One status per stored decision, newest first, at most 200.
std::vector<WorkspaceTrustStatus> list_workspace_trust_decisions(WorkspaceTrustStore& store);

// Stores the decision (replacing the workspace's previous one), evicting one
// old decision when the store would exceed 200, and revokes the leases of the
// evicted decision and, for a restricted decision, of the new one.
TrustDecisionChange record_workspace_trust_decision(WorkspaceTrustStore& store, const WorkspaceIdentity& identity,
                                                    WorkspaceTrustDecision decision);
TrustDecisionRemoval remove_workspace_trust_decision(WorkspaceTrustStore& store, const std::string& workspace_id);

// Raises the generation and swaps the token of every lease entry the record
// covers, then cancels the old tokens (outside the lease lock). The keys, in
// table order.
std::vector<std::string> revoke_covered_leases(WorkspaceTrustStore& store, const WorkspaceTrustRecord& record);

}  // namespace qv
