// The conversation library: which agent conversations each signed-in account
// has saved, and the projects that group them, kept in "codex-history.json"
// in the data folder. Every account's lists sit under its account key, so
// one account never sees another's. The file is read once when the agent
// manager is made (and repaired then); afterwards the record in memory is
// the truth and each change writes the whole file again, under one lock that
// every operation holds to its end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.h"
#include "json/codec_fwd.h"
#include "json/json_fwd.h"

namespace qv {

class StoreNotices;

inline constexpr std::string_view kCodexHistoryFile = "codex-history.json";
inline constexpr std::uint32_t kCodexHistorySchema = 2;
inline constexpr std::string_view kNewConversationTitle = "Nova conversa";

struct CodexConversationSummary {
  std::string thread_id;
  std::string title;
  std::string context_label;
  std::optional<std::string> profile_id;
  std::string workspace;
  std::int64_t updated_at = 0;
  std::optional<std::string> checkpoint_of;
  std::optional<std::string> project_id;
  bool archived = false;
  friend bool operator==(const CodexConversationSummary&, const CodexConversationSummary&) = default;
};

struct CodexProject {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool archived = false;
  std::int64_t sort_order = 0;
  std::string instructions;
  std::vector<std::string> workspace_bindings;
  friend bool operator==(const CodexProject&, const CodexProject&) = default;
};

struct HistoryFile {
  // A file without the member reads as 0; a fresh record is the current one.
  std::uint32_t schema_version = 0;
  std::map<std::string, std::vector<CodexConversationSummary>> accounts;
  std::map<std::string, std::vector<CodexProject>> projects;
};

struct CodexHistoryFilter {
  std::optional<std::string> project_id;
  bool unassigned = false;
  bool archived = false;
  std::optional<std::string> query;
};

struct CodexHistoryPage {
  std::vector<CodexConversationSummary> items;
  std::optional<std::string> next_cursor;
  std::uint64_t total = 0;
};

// The project fields a create or an update gives, as the caller received them.
struct CodexProjectFields {
  std::string name;
  std::optional<std::string> description;
  std::string instructions;
  std::vector<std::string> workspace_bindings;
};

class CodexHistoryStore {
 public:
  // A store that holds `file`, read already.
  CodexHistoryStore(std::filesystem::path path, HistoryFile file);
  // A store whose file is read (and repaired) by its first use, so that a
  // long library costs nothing before then. Every use waits for that read;
  // a read that fails is thrown, the same error, by every use. A file found
  // damaged is told to `notices`.
  explicit CodexHistoryStore(std::filesystem::path path, std::shared_ptr<StoreNotices> notices = nullptr);

  const std::filesystem::path& path() const { return path_; }
  // A copy of the whole record, for tests and tools.
  HistoryFile snapshot() const;

  // ---- conversations ----
  // Throws not_found "projeto ativo do Codex" for a missing or archived
  // project, else the save's error (the new entry stays in memory).
  void record_thread(const std::string& account, const std::string& thread_id, const std::string& context_label,
                     const std::optional<std::string>& profile_id, const std::string& workspace,
                     const std::optional<std::string>& project_id);
  void note_turn(const std::string& account, const std::string& thread_id, std::string_view message);
  std::optional<std::string> new_thread_project_instructions(const std::string& account,
                                                             const std::string& thread_id) const;
  std::optional<CodexConversationSummary> find_thread(const std::string& account, const std::string& thread_id) const;
  void update_thread_context(const std::string& account, const std::string& thread_id, const std::string& context_label,
                             const std::optional<std::string>& profile_id, const std::string& workspace);
  void set_thread_archived(const std::string& account, const std::string& thread_id, bool archived);
  void move_thread_to_project(const std::string& account, const std::string& thread_id,
                              const std::optional<std::string>& project_id);
  CodexConversationSummary record_checkpoint(const std::string& account, const CodexConversationSummary& source,
                                             const std::string& new_thread_id);
  void remove_thread(const std::string& account, const std::string& thread_id);
  CodexHistoryPage history_page(const std::string& account, const std::optional<std::string>& cursor,
                                std::uint64_t limit, const CodexHistoryFilter& filter) const;

  // ---- projects ----
  // The checks run before the lock; a refusal changes nothing.
  CodexProject create_project(const std::string& account, const CodexProjectFields& fields);
  CodexProject update_project(const std::string& account, const std::string& project_id,
                              const CodexProjectFields& fields, bool archived, std::int64_t sort_order);
  void delete_project(const std::string& account, const std::string& project_id);
  std::vector<CodexProject> list_projects(const std::string& account) const;

 private:
  void save_locked() const;
  // Reads the file unless that was done (mutex held); throws the read's
  // error.
  void load_locked() const;

  const std::filesystem::path path_;
  const std::shared_ptr<StoreNotices> notices_;
  // A plain mutex: a holder that fails leaves the record as it was left, and
  // later users go on with it.
  mutable std::mutex mutex_;
  HistoryFile file_;
  mutable bool loaded_ = true;
  mutable std::optional<AppError> load_failure_;
  // The size of the last text written, guarded by the mutex.
  mutable std::size_t written_size_ = 0;
};

// Creates the data folder, reads (with ".bak" recovery) and repairs the file.
// A newer format is refused without touching the file; a repair is written
// once. Throws AppError.
std::shared_ptr<CodexHistoryStore> load_codex_history(const std::filesystem::path& data_dir,
                                                      StoreNotices* notices = nullptr);
// The same store, its file read by its first use (the data folder is made
// now).
std::shared_ptr<CodexHistoryStore> open_codex_history(const std::filesystem::path& data_dir,
                                                      std::shared_ptr<StoreNotices> notices = nullptr);

// The strict reading of the file's text: any repeated key, a missing required
// member or a member of the wrong type refuses it (json::Error).
HistoryFile parse_codex_history(std::string_view text);
std::string codex_history_text(const HistoryFile& file);
// The load's repair; true when anything changed.
bool repair_codex_history(HistoryFile& file);

// SHA-256 of the trimmed, lower-cased kind, "|" and e-mail ("sem-email" when
// there is none), as 64 lower-case hexadecimal digits.
std::string codex_account_key(std::string_view kind, const std::optional<std::string>& email);

// The project checks; each returns the cleaned value or throws its
// validation error.
std::string validate_project_name(std::string_view name);
std::optional<std::string> validate_project_description(const std::optional<std::string>& description);
std::string validate_project_instructions(std::string_view instructions);
std::vector<std::string> validate_workspace_bindings(const std::vector<std::string>& bindings);

// Wire forms, members in their fixed order.
Json codex_conversation_json(const CodexConversationSummary& summary);
Json codex_project_json(const CodexProject& project);
Json codex_history_page_json(const CodexHistoryPage& page);
// The filter argument: an object or an array of up to four values. Throws
// json::Error for a wrong shape or type.
CodexHistoryFilter decode_codex_history_filter(const Json& value);

}  // namespace qv

// Defined with their tables in codex/history_store.cpp: the same forms in the
// library's file and in the answers.
template <>
struct qv::json::Codec<qv::CodexConversationSummary> : qv::json::Declared<qv::CodexConversationSummary> {};
QV_JSON_DECLARED(qv::CodexConversationSummary)
template <>
struct qv::json::Codec<qv::CodexProject> : qv::json::Declared<qv::CodexProject> {};
QV_JSON_DECLARED(qv::CodexProject)
template <>
struct qv::json::Codec<qv::CodexHistoryPage> : qv::json::Declared<qv::CodexHistoryPage> {};
QV_JSON_DECLARED(qv::CodexHistoryPage)
