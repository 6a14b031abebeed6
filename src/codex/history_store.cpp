#include "codex/history_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/declared_forms.h"
#include "json/json.h"
#include "json/parse.h"
#include "json/write.h"
#include "storage/json_store.h"
#include "storage/store_notices.h"
#include "text/digest.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "text/uuid.h"

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<CodexConversationSummary> {
  using Form = Record<CodexConversationSummary, JsonForm>;
  static constexpr std::string_view name = "CodexConversationSummary";
  static constexpr auto fields = std::tuple{Field{"threadId", &CodexConversationSummary::thread_id},
                                            Field{"title", &CodexConversationSummary::title},
                                            Field{"contextLabel", &CodexConversationSummary::context_label},
                                            Field{"profileId", &CodexConversationSummary::profile_id},
                                            Field{"workspace", &CodexConversationSummary::workspace},
                                            Field{"updatedAt", &CodexConversationSummary::updated_at},
                                            Field{"checkpointOf", &CodexConversationSummary::checkpoint_of},
                                            Field{"projectId", &CodexConversationSummary::project_id},
                                            Field{"archived", &CodexConversationSummary::archived, kDefaulted}};
};

template <>
struct JsonForm<CodexProject> {
  using Form = Record<CodexProject, JsonForm>;
  static constexpr std::string_view name = "CodexProject";
  static constexpr auto fields = std::tuple{Field{"id", &CodexProject::id},
                                            Field{"name", &CodexProject::name},
                                            Field{"description", &CodexProject::description},
                                            Field{"createdAt", &CodexProject::created_at},
                                            Field{"updatedAt", &CodexProject::updated_at},
                                            Field{"archived", &CodexProject::archived, kDefaulted},
                                            Field{"sortOrder", &CodexProject::sort_order, kDefaulted},
                                            Field{"instructions", &CodexProject::instructions, kDefaulted},
                                            Field{"workspaceBindings", &CodexProject::workspace_bindings, kDefaulted}};
};

template <>
struct JsonForm<CodexHistoryPage> {
  using Form = Record<CodexHistoryPage, JsonForm>;
  static constexpr std::string_view name = "CodexHistoryPage";
  static constexpr auto fields =
      std::tuple{Field{"items", &CodexHistoryPage::items}, Field{"nextCursor", &CodexHistoryPage::next_cursor},
                 Field{"total", &CodexHistoryPage::total}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, CodexConversationSummary)
QV_JSON_DEFINE_DECLARED(JsonForm, CodexProject)
QV_JSON_DEFINE_DECLARED(JsonForm, CodexHistoryPage)

template <>
struct Codec<HistoryFile> : Record<HistoryFile> {
  static constexpr std::string_view name = "HistoryFile";
  static constexpr auto fields = std::tuple{Field{"schemaVersion", &HistoryFile::schema_version, kDefaulted},
                                            Field{"accounts", &HistoryFile::accounts, kDefaulted},
                                            Field{"projects", &HistoryFile::projects, kDefaulted}};
};

template <>
struct Codec<CodexHistoryFilter> : Record<CodexHistoryFilter> {
  static constexpr std::string_view name = "CodexHistoryFilter";
  static constexpr auto fields = std::tuple{Field{"projectId", &CodexHistoryFilter::project_id, kDefaulted},
                                            Field{"unassigned", &CodexHistoryFilter::unassigned, kDefaulted},
                                            Field{"archived", &CodexHistoryFilter::archived, kDefaulted},
                                            Field{"query", &CodexHistoryFilter::query, kDefaulted}};
};

}  // namespace qv::json

namespace qv {
namespace {

constexpr std::string_view kConversationLabel = "conversa do Codex";
constexpr std::string_view kProjectLabel = "projeto do Codex";
constexpr std::string_view kActiveProjectLabel = "projeto ativo do Codex";
constexpr std::string_view kCheckpointPrefix = "Checkpoint · ";
constexpr std::string_view kEllipsis = "…";
constexpr std::size_t kTitleLimit = 72;
constexpr std::size_t kCheckpointTitleLimit = 67;
constexpr std::uint64_t kDefaultPageSize = 40;
constexpr std::uint64_t kMaxPageSize = 100;
constexpr std::size_t kNameLimit = 80;
constexpr std::size_t kDescriptionLimit = 500;
constexpr std::size_t kInstructionsLimit = 20000;
constexpr std::size_t kBindingCountLimit = 20;
constexpr std::size_t kBindingLimit = 1024;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

// Trimmed and lower-cased by the full Unicode mapping.
std::string folded(std::string_view text) { return text::to_lower(text::trim_white_space(text)); }

template <class T>
const std::vector<T>* list_of(const std::map<std::string, std::vector<T>>& lists, const std::string& account) {
  const auto found = lists.find(account);
  return found == lists.end() ? nullptr : &found->second;
}

template <class T>
std::vector<T>* list_of(std::map<std::string, std::vector<T>>& lists, const std::string& account) {
  const auto found = lists.find(account);
  return found == lists.end() ? nullptr : &found->second;
}

CodexConversationSummary* find_entry(HistoryFile& file, const std::string& account, const std::string& thread_id) {
  auto* list = list_of(file.accounts, account);
  if (!list) return nullptr;
  const auto found = std::find_if(list->begin(), list->end(),
                                  [&](const CodexConversationSummary& entry) { return entry.thread_id == thread_id; });
  return found == list->end() ? nullptr : &*found;
}

const CodexConversationSummary* find_entry(const HistoryFile& file, const std::string& account,
                                           const std::string& thread_id) {
  return find_entry(const_cast<HistoryFile&>(file), account, thread_id);
}

const CodexProject* find_project(const HistoryFile& file, const std::string& account, const std::string& project_id) {
  const auto* list = list_of(file.projects, account);
  if (!list) return nullptr;
  const auto found =
      std::find_if(list->begin(), list->end(), [&](const CodexProject& project) { return project.id == project_id; });
  return found == list->end() ? nullptr : &*found;
}

void erase_thread(std::vector<CodexConversationSummary>& list, const std::string& thread_id) {
  std::erase_if(list, [&](const CodexConversationSummary& entry) { return entry.thread_id == thread_id; });
}

// The title a first message gives: its words joined by single spaces, cut to
// 72 characters with an ellipsis; none when the message has no word.
std::optional<std::string> title_from_message(std::string_view message) {
  std::string joined;
  for (const std::string_view word : text::split_white_space(message)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  if (joined.empty()) return std::nullopt;
  const std::string_view cut = text::first_scalars(joined, kTitleLimit);
  if (cut.size() == joined.size()) return joined;
  return std::string(cut) + std::string(kEllipsis);
}

// An unsigned decimal with one optional leading "+"; anything else is 0.
std::uint64_t cursor_offset(const std::optional<std::string>& cursor) {
  if (!cursor) return 0;
  std::string_view digits = *cursor;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// ---- account key and checks ----------------------------------------------

std::string codex_account_key(std::string_view kind, const std::optional<std::string>& email) {
  std::string material = folded(kind);
  material.push_back('|');
  material += email ? folded(*email) : std::string("sem-email");
  return text::sha256_hex(material);
}

std::string validate_project_name(std::string_view name) {
  std::string out = trimmed(name);
  const std::size_t count = text::scalar_count(out);
  if (count < 1 || count > kNameLimit) throw validation_error("O nome do projeto deve ter entre 1 e 80 caracteres.");
  return out;
}

std::optional<std::string> validate_project_description(const std::optional<std::string>& description) {
  if (!description) return std::nullopt;
  std::string out = trimmed(*description);
  if (out.empty()) return std::nullopt;
  if (text::scalar_count(out) > kDescriptionLimit) {
    throw validation_error("A descrição do projeto deve ter no máximo 500 caracteres.");
  }
  return out;
}

std::string validate_project_instructions(std::string_view instructions) {
  if (text::scalar_count(instructions) > kInstructionsLimit) {
    throw validation_error("As instruções do projeto devem ter no máximo 20.000 caracteres.");
  }
  return trimmed(instructions);
}

std::vector<std::string> validate_workspace_bindings(const std::vector<std::string>& bindings) {
  if (bindings.size() > kBindingCountLimit) {
    throw validation_error("Cada projeto pode ter no máximo 20 workspaces vinculados.");
  }
  std::vector<std::string> out;
  for (const std::string& binding : bindings) {
    std::string entry = trimmed(binding);
    if (entry.empty() || text::scalar_count(entry) > kBindingLimit)
      throw validation_error("Workspace vinculado inválido.");
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
  }
  return out;
}

namespace {

struct CheckedProject {
  std::string name;
  std::optional<std::string> description;
  std::string instructions;
  std::vector<std::string> workspace_bindings;
};

CheckedProject check_project(const CodexProjectFields& fields) {
  CheckedProject out;
  out.name = validate_project_name(fields.name);
  out.description = validate_project_description(fields.description);
  out.instructions = validate_project_instructions(fields.instructions);
  out.workspace_bindings = validate_workspace_bindings(fields.workspace_bindings);
  return out;
}

}  // namespace

// ---- file form --------------------------------------------------------------

HistoryFile parse_codex_history(std::string_view text) {
  const json::Document document = json::parse_document(text);
  // Any key written twice makes the file ambiguous, wherever it stands.
  if (!document.duplicates.empty()) {
    throw json::Error(fmt::format("duplicate field `{}`", document.duplicates.front().key));
  }
  return json::decode_value<HistoryFile>(document.value);
}

namespace {

// The file is written member by member rather than through a JSON value:
// the whole library is saved on every change, and building the value first
// would cost more than the write itself. The layout is write_pretty's. The
// text goes straight into a buffer sized from the previous save, so most
// pieces cost one copy and no capacity check of their own.
class PrettyWriter {
 public:
  PrettyWriter(std::string& out, std::size_t expected) : out_(out) {
    out_.resize(std::max<std::size_t>(expected, 4096));
    next_ = out_.data();
    end_ = next_ + out_.size();
  }
  PrettyWriter(const PrettyWriter&) = delete;
  PrettyWriter& operator=(const PrettyWriter&) = delete;

  // Trims the buffer to what was written.
  void finish() { out_.resize(used_size()); }

  void open(char bracket) {
    put(bracket);
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    if (!first_) newline();
    put(bracket);
    first_ = false;
  }
  void key(std::string_view name) {
    item();
    text(name);
    put(std::string_view(": "));
  }
  // A member name of the format itself: plain ASCII, so nothing to escape.
  void field(std::string_view name) {
    item();
    put('"');
    put(name);
    put(std::string_view("\": "));
  }
  // Starts an array element.
  void item() {
    if (!first_) put(',');
    newline();
    first_ = false;
  }
  void text(std::string_view value) {
    if (json::needs_no_escape(value)) {
      char* at = room(value.size() + 2);
      *at = '"';
      std::memcpy(at + 1, value.data(), value.size());
      at[value.size() + 1] = '"';
      return;
    }
    std::string quoted;
    json::append_quoted(quoted, value);
    put(quoted);
  }
  void optional_text(const std::optional<std::string>& value) {
    if (value) {
      text(*value);
    } else {
      put(std::string_view("null"));
    }
  }
  void number(std::int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  void boolean(bool value) { put(value ? std::string_view("true") : std::string_view("false")); }

 private:
  // A line break and the indentation of the current depth in one piece;
  // the library is never nested deeper than the spaces here.
  static constexpr std::string_view kBreak = "\n                                ";

  // `size` bytes at the end of the text, to be filled by the caller.
  char* room(std::size_t size) {
    if (size > static_cast<std::size_t>(end_ - next_)) grow(size);
    char* at = next_;
    next_ += size;
    return at;
  }
  [[gnu::noinline]] void grow(std::size_t size) {
    const std::size_t used = used_size();
    out_.resize(std::max(out_.size() * 2, used + size));
    next_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }
  std::size_t used_size() const { return static_cast<std::size_t>(next_ - out_.data()); }
  void put(std::string_view piece) { std::memcpy(room(piece.size()), piece.data(), piece.size()); }
  void put(char c) { *room(1) = c; }

  void newline() {
    const std::size_t width = 1 + 2 * depth_;
    if (width <= kBreak.size()) {
      put(kBreak.substr(0, width));
    } else {
      put('\n');
      std::memset(room(2 * depth_), ' ', 2 * depth_);
    }
  }

  std::string& out_;
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::size_t depth_ = 0;
  bool first_ = true;
};

void write_conversation(PrettyWriter& w, const CodexConversationSummary& entry) {
  w.open('{');
  w.field("threadId");
  w.text(entry.thread_id);
  w.field("title");
  w.text(entry.title);
  w.field("contextLabel");
  w.text(entry.context_label);
  w.field("profileId");
  w.optional_text(entry.profile_id);
  w.field("workspace");
  w.text(entry.workspace);
  w.field("updatedAt");
  w.number(entry.updated_at);
  w.field("checkpointOf");
  w.optional_text(entry.checkpoint_of);
  w.field("projectId");
  w.optional_text(entry.project_id);
  w.field("archived");
  w.boolean(entry.archived);
  w.close('}');
}

void write_project(PrettyWriter& w, const CodexProject& project) {
  w.open('{');
  w.field("id");
  w.text(project.id);
  w.field("name");
  w.text(project.name);
  w.field("description");
  w.optional_text(project.description);
  w.field("createdAt");
  w.number(project.created_at);
  w.field("updatedAt");
  w.number(project.updated_at);
  w.field("archived");
  w.boolean(project.archived);
  w.field("sortOrder");
  w.number(project.sort_order);
  w.field("instructions");
  w.text(project.instructions);
  w.field("workspaceBindings");
  w.open('[');
  for (const std::string& binding : project.workspace_bindings) {
    w.item();
    w.text(binding);
  }
  w.close(']');
  w.close('}');
}

template <class T, class Write>
void write_lists(PrettyWriter& w, const std::map<std::string, std::vector<T>>& lists, Write write) {
  w.open('{');
  for (const auto& [account, list] : lists) {
    w.key(account);
    w.open('[');
    for (const T& element : list) {
      w.item();
      write(w, element);
    }
    w.close(']');
  }
  w.close('}');
}

}  // namespace

namespace {

// `reserve`: the size of the previous text, which the next one is close to.
std::string history_text(const HistoryFile& file, std::size_t reserve) {
  std::string out;
  PrettyWriter w(out, reserve + reserve / 8);
  w.open('{');
  w.field("schemaVersion");
  w.number(file.schema_version);
  w.field("accounts");
  write_lists(w, file.accounts, write_conversation);
  w.field("projects");
  write_lists(w, file.projects, write_project);
  w.close('}');
  w.finish();
  return out;
}

}  // namespace

std::string codex_history_text(const HistoryFile& file) { return history_text(file, 0); }

bool repair_codex_history(HistoryFile& file) {
  bool changed = false;
  std::map<std::string, std::set<std::string>> project_ids;
  for (auto& [account, list] : file.projects) {
    std::set<std::string>& seen = project_ids[account];
    const std::size_t before = list.size();
    std::erase_if(list, [&](const CodexProject& project) {
      if (text::is_blank(project.id) || text::is_blank(project.name)) return true;
      return !seen.insert(project.id).second;
    });
    changed |= list.size() != before;
  }
  for (auto& [account, list] : file.accounts) {
    std::unordered_set<std::string> seen;
    const std::size_t before = list.size();
    std::erase_if(list, [&](const CodexConversationSummary& entry) {
      if (text::is_blank(entry.thread_id)) return true;
      return !seen.insert(entry.thread_id).second;
    });
    changed |= list.size() != before;
    const auto ids = project_ids.find(account);
    for (CodexConversationSummary& entry : list) {
      if (text::is_blank(entry.title)) {
        entry.title = std::string(kNewConversationTitle);
        changed = true;
      }
      if (entry.updated_at < 0) {
        entry.updated_at = 0;
        changed = true;
      }
      if (entry.project_id && (ids == project_ids.end() || !ids->second.contains(*entry.project_id))) {
        entry.project_id.reset();
        changed = true;
      }
    }
  }
  if (file.schema_version != kCodexHistorySchema) {
    file.schema_version = kCodexHistorySchema;
    changed = true;
  }
  return changed;
}

namespace {

// The file at `path` as the store holds it: read with ".bak" recovery, a
// newer format refused, a repair written once.
HistoryFile read_codex_history_file(const std::filesystem::path& path, StoreNotices* notices) {
  HistoryFile file;
  file.schema_version = kCodexHistorySchema;
  const storage_detail::StoreParser parse = [&file](std::string_view bytes, std::string& error) {
    try {
      file = parse_codex_history(bytes);
      return true;
    } catch (const json::Error& failure) {
      error = failure.what();
      return false;
    }
  };
  if (storage_detail::load_store(path, parse, {}, notices) != storage_detail::StoreRead::Default) {
    if (file.schema_version > kCodexHistorySchema) {
      throw validation_error(fmt::format("O histórico do Codex usa schemaVersion {}, mas esta versão suporta até {}.",
                                         file.schema_version, kCodexHistorySchema));
    }
    if (repair_codex_history(file)) write_file_atomically(path, codex_history_text(file), true);
  }
  return file;
}

}  // namespace

std::shared_ptr<CodexHistoryStore> load_codex_history(const std::filesystem::path& data_dir,
                                                      StoreNotices* notices) {
  ensure_data_folder(data_dir);
  std::filesystem::path path = data_dir / kCodexHistoryFile;
  HistoryFile file = read_codex_history_file(path, notices);
  return std::make_shared<CodexHistoryStore>(std::move(path), std::move(file));
}

std::shared_ptr<CodexHistoryStore> open_codex_history(const std::filesystem::path& data_dir,
                                                      std::shared_ptr<StoreNotices> notices) {
  ensure_data_folder(data_dir);
  return std::make_shared<CodexHistoryStore>(data_dir / kCodexHistoryFile, std::move(notices));
}

// ---- wire forms -------------------------------------------------------------

Json codex_conversation_json(const CodexConversationSummary& summary) { return json::encode(summary); }

Json codex_project_json(const CodexProject& project) { return json::encode(project); }

Json codex_history_page_json(const CodexHistoryPage& page) { return json::encode(page); }

CodexHistoryFilter decode_codex_history_filter(const Json& value) {
  return json::decode_value<CodexHistoryFilter>(value);
}

// ---- the store ----------------------------------------------------------------

CodexHistoryStore::CodexHistoryStore(std::filesystem::path path, HistoryFile file)
    : path_(std::move(path)), file_(std::move(file)) {}

CodexHistoryStore::CodexHistoryStore(std::filesystem::path path, std::shared_ptr<StoreNotices> notices)
    : path_(std::move(path)), notices_(std::move(notices)), loaded_(false) {}

void CodexHistoryStore::load_locked() const {
  if (loaded_) return;
  if (load_failure_) throw AppError(*load_failure_);
  try {
    // Filling the record is not a change of the store: a reader's first use
    // reads it too. The store itself is never made const.
    const_cast<HistoryFile&>(file_) = read_codex_history_file(path_, notices_.get());
  } catch (const AppError& failure) {
    load_failure_ = failure;
    throw;
  }
  loaded_ = true;
}

HistoryFile CodexHistoryStore::snapshot() const {
  std::lock_guard lock(mutex_);
  load_locked();
  return file_;
}

void CodexHistoryStore::save_locked() const {
  const std::string text = history_text(file_, written_size_);
  written_size_ = text.size();
  write_file_atomically(path_, text, true);
}

void CodexHistoryStore::record_thread(const std::string& account, const std::string& thread_id,
                                      const std::string& context_label, const std::optional<std::string>& profile_id,
                                      const std::string& workspace, const std::optional<std::string>& project_id) {
  std::lock_guard lock(mutex_);
  load_locked();
  if (project_id) {
    const CodexProject* project = find_project(file_, account, *project_id);
    if (!project || project->archived) throw not_found_error(kActiveProjectLabel);
  }
  auto& list = file_.accounts[account];
  erase_thread(list, thread_id);
  CodexConversationSummary entry;
  entry.thread_id = thread_id;
  entry.title = std::string(kNewConversationTitle);
  entry.context_label = context_label;
  entry.profile_id = profile_id;
  entry.workspace = workspace;
  entry.updated_at = now_seconds();
  entry.project_id = project_id;
  list.push_back(std::move(entry));
  save_locked();
}

void CodexHistoryStore::note_turn(const std::string& account, const std::string& thread_id, std::string_view message) {
  std::lock_guard lock(mutex_);
  load_locked();
  CodexConversationSummary* entry = find_entry(file_, account, thread_id);
  if (!entry) return;
  if (entry->title == kNewConversationTitle) {
    if (auto title = title_from_message(message)) entry->title = std::move(*title);
  }
  entry->updated_at = now_seconds();
  save_locked();
}

std::optional<std::string> CodexHistoryStore::new_thread_project_instructions(const std::string& account,
                                                                              const std::string& thread_id) const {
  std::lock_guard lock(mutex_);
  load_locked();
  const CodexConversationSummary* entry = find_entry(file_, account, thread_id);
  if (!entry || entry->title != kNewConversationTitle || !entry->project_id) return std::nullopt;
  const CodexProject* project = find_project(file_, account, *entry->project_id);
  if (!project || project->archived) return std::nullopt;
  std::string instructions = trimmed(project->instructions);
  if (instructions.empty()) return std::nullopt;
  return instructions;
}

std::optional<CodexConversationSummary> CodexHistoryStore::find_thread(const std::string& account,
                                                                       const std::string& thread_id) const {
  std::lock_guard lock(mutex_);
  load_locked();
  const CodexConversationSummary* entry = find_entry(file_, account, thread_id);
  if (!entry) return std::nullopt;
  return *entry;
}

void CodexHistoryStore::update_thread_context(const std::string& account, const std::string& thread_id,
                                              const std::string& context_label,
                                              const std::optional<std::string>& profile_id,
                                              const std::string& workspace) {
  std::lock_guard lock(mutex_);
  load_locked();
  CodexConversationSummary* entry = find_entry(file_, account, thread_id);
  if (!entry) return;
  entry->context_label = context_label;
  entry->profile_id = profile_id;
  entry->workspace = workspace;
  entry->updated_at = now_seconds();
  save_locked();
}

void CodexHistoryStore::set_thread_archived(const std::string& account, const std::string& thread_id, bool archived) {
  std::lock_guard lock(mutex_);
  load_locked();
  CodexConversationSummary* entry = find_entry(file_, account, thread_id);
  if (!entry) throw not_found_error(kConversationLabel);
  entry->archived = archived;
  save_locked();
}

void CodexHistoryStore::move_thread_to_project(const std::string& account, const std::string& thread_id,
                                               const std::optional<std::string>& project_id) {
  std::lock_guard lock(mutex_);
  load_locked();
  if (project_id && !find_project(file_, account, *project_id)) throw not_found_error(kProjectLabel);
  CodexConversationSummary* entry = find_entry(file_, account, thread_id);
  if (!entry) throw not_found_error(kConversationLabel);
  entry->project_id = project_id;
  save_locked();
}

CodexConversationSummary CodexHistoryStore::record_checkpoint(const std::string& account,
                                                              const CodexConversationSummary& source,
                                                              const std::string& new_thread_id) {
  std::lock_guard lock(mutex_);
  load_locked();
  auto& list = file_.accounts[account];
  erase_thread(list, new_thread_id);
  std::string source_title = trimmed(source.title);
  if (source_title.empty()) source_title = std::string(kNewConversationTitle);
  CodexConversationSummary entry;
  entry.thread_id = new_thread_id;
  entry.title = std::string(kCheckpointPrefix) + std::string(text::first_scalars(source_title, kCheckpointTitleLimit));
  entry.context_label = source.context_label;
  entry.profile_id = source.profile_id;
  entry.workspace = source.workspace;
  entry.updated_at = now_seconds();
  entry.checkpoint_of = source.thread_id;
  entry.project_id = source.project_id;
  list.push_back(entry);
  save_locked();
  return entry;
}

void CodexHistoryStore::remove_thread(const std::string& account, const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  load_locked();
  if (auto* list = list_of(file_.accounts, account)) erase_thread(*list, thread_id);
  save_locked();
}

CodexHistoryPage CodexHistoryStore::history_page(const std::string& account, const std::optional<std::string>& cursor,
                                                 std::uint64_t limit, const CodexHistoryFilter& filter) const {
  std::lock_guard lock(mutex_);
  load_locked();
  std::vector<CodexConversationSummary> entries;
  if (const auto* list = list_of(file_.accounts, account)) entries = *list;
  std::unordered_map<std::string, std::string> project_names;
  if (const auto* projects = list_of(file_.projects, account)) {
    for (const CodexProject& project : *projects) project_names.emplace(project.id, folded(project.name));
  }
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const CodexConversationSummary& a, const CodexConversationSummary& b) { return a.updated_at > b.updated_at; });
  const std::string query = filter.query ? folded(*filter.query) : std::string();

  const auto passes = [&](const CodexConversationSummary& entry) {
    if (entry.archived != filter.archived) return false;
    if (filter.unassigned && entry.project_id) return false;
    if (filter.project_id && (!entry.project_id || *entry.project_id != *filter.project_id)) return false;
    if (query.empty()) return true;
    if (folded(entry.title).find(query) != std::string::npos) return true;
    if (folded(entry.context_label).find(query) != std::string::npos) return true;
    if (folded(entry.workspace).find(query) != std::string::npos) return true;
    if (!entry.project_id) return false;
    const auto name = project_names.find(*entry.project_id);
    return name != project_names.end() && name->second.find(query) != std::string::npos;
  };
  std::vector<CodexConversationSummary> kept;
  for (CodexConversationSummary& entry : entries) {
    if (passes(entry)) kept.push_back(std::move(entry));
  }

  CodexHistoryPage page;
  page.total = kept.size();
  const std::uint64_t size = limit == 0 ? kDefaultPageSize : std::min(limit, kMaxPageSize);
  const std::uint64_t start = std::min<std::uint64_t>(cursor_offset(cursor), page.total);
  const std::uint64_t end = std::min<std::uint64_t>(saturating_add(start, size), page.total);
  page.items.assign(std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(start)),
                    std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(end)));
  if (saturating_add(start, size) < page.total) page.next_cursor = std::to_string(start + size);
  return page;
}

CodexProject CodexHistoryStore::create_project(const std::string& account, const CodexProjectFields& fields) {
  CheckedProject checked = check_project(fields);
  std::lock_guard lock(mutex_);
  load_locked();
  auto& list = file_.projects[account];
  CodexProject project;
  project.id = text::new_uuid_v4();
  project.name = std::move(checked.name);
  project.description = std::move(checked.description);
  project.instructions = std::move(checked.instructions);
  project.workspace_bindings = std::move(checked.workspace_bindings);
  project.created_at = now_seconds();
  project.updated_at = project.created_at;
  project.sort_order = static_cast<std::int64_t>(list.size());
  list.push_back(project);
  save_locked();
  return project;
}

CodexProject CodexHistoryStore::update_project(const std::string& account, const std::string& project_id,
                                               const CodexProjectFields& fields, bool archived,
                                               std::int64_t sort_order) {
  CheckedProject checked = check_project(fields);
  std::lock_guard lock(mutex_);
  load_locked();
  auto* list = list_of(file_.projects, account);
  auto found = list ? std::find_if(list->begin(), list->end(),
                                   [&](const CodexProject& project) { return project.id == project_id; })
                    : std::vector<CodexProject>::iterator{};
  if (!list || found == list->end()) throw not_found_error(kProjectLabel);
  found->name = std::move(checked.name);
  found->description = std::move(checked.description);
  found->instructions = std::move(checked.instructions);
  found->workspace_bindings = std::move(checked.workspace_bindings);
  found->archived = archived;
  found->sort_order = sort_order;
  found->updated_at = now_seconds();
  CodexProject copy = *found;
  save_locked();
  return copy;
}

void CodexHistoryStore::delete_project(const std::string& account, const std::string& project_id) {
  std::lock_guard lock(mutex_);
  load_locked();
  if (!find_project(file_, account, project_id)) throw not_found_error(kProjectLabel);
  std::erase_if(file_.projects[account], [&](const CodexProject& project) { return project.id == project_id; });
  if (auto* list = list_of(file_.accounts, account)) {
    for (CodexConversationSummary& entry : *list) {
      if (entry.project_id == project_id) entry.project_id.reset();
    }
  }
  save_locked();
}

std::vector<CodexProject> CodexHistoryStore::list_projects(const std::string& account) const {
  std::vector<CodexProject> projects;
  {
    std::lock_guard lock(mutex_);
    load_locked();
    if (const auto* list = list_of(file_.projects, account)) projects = *list;
  }
  std::stable_sort(projects.begin(), projects.end(), [](const CodexProject& a, const CodexProject& b) {
    return std::tuple(a.archived, a.sort_order, a.created_at) < std::tuple(b.archived, b.sort_order, b.created_at);
  });
  return projects;
}

}  // namespace qv
