#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "local/fs_util.h"
#include "runtime/fd_io.h"
#include "local/local_files.h"
#include "local/test_hooks.h"
#include "runtime/keyed_locks.h"
#include "runtime/working_file.h"
#include "text/digest.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "text/uuid.h"

namespace qv {
namespace fs = std::filesystem;
using namespace local_detail;

namespace local_detail {
namespace {

std::mutex hook_mutex;
TransactionHook installed_hook;

void run_hook(std::size_t index, TransactionPhase phase) {
  TransactionHook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = installed_hook;
  }
  if (hook) hook(index, phase);
}

}  // namespace

void set_transaction_hook(TransactionHook hook) {
  std::lock_guard lock(hook_mutex);
  installed_hook = std::move(hook);
}

}  // namespace local_detail

namespace {

bool is_hex_hash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool is_valid_entry_path(std::string_view path) {
  return !text::trim_white_space(path).empty() && path.size() <= kMaxTransactionPathBytes &&
         path.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

std::string os_error_text(Errno error) { return io_error_from_errno(error).text; }

struct Staged {
  std::string path;  // as sent
  fs::path target;
  UniqueFd dir;  // the target's folder, O_PATH
  std::string target_name;
  std::string temp_name;
  std::string backup_name;
  std::string content_hash;
  std::uint64_t byte_count = 0;
  WorkingFile temp;  // in `dir`, which outlives it
};

void remove_temps(std::vector<Staged>& staged) {
  for (Staged& entry : staged) entry.temp.discard();
}

// Puts the previous versions of the committed entries back, newest first.
std::vector<std::string> roll_back(std::vector<Staged>& staged, const std::vector<std::size_t>& committed) {
  std::vector<std::string> failures;
  for (auto it = committed.rbegin(); it != committed.rend(); ++it) {
    Staged& entry = staged[*it];
    run_hook(*it, TransactionPhase::BeforeRollback);
    struct stat st;
    if (::fstatat(entry.dir.get(), entry.target_name.c_str(), &st, 0) == 0) {
      if (::unlinkat(entry.dir.get(), entry.target_name.c_str(), 0) != 0) {
        failures.push_back(fmt::format("{} (remover nova versão): {}", entry.path, os_error_text(errno)));
        continue;
      }
    }
    if (::renameat(entry.dir.get(), entry.backup_name.c_str(), entry.dir.get(), entry.target_name.c_str()) != 0) {
      failures.push_back(fmt::format("{} (restaurar backup): {}", entry.path, os_error_text(errno)));
    }
  }
  return failures;
}

AppError transaction_error(std::string_view step_message, const std::vector<std::string>& failures) {
  if (failures.empty()) return validation_error(fmt::format("{}. As alterações anteriores foram revertidas.", step_message));
  return validation_error(fmt::format("{}. O rollback não foi completo: {}. Os arquivos .bak foram preservados.",
                                      step_message, fmt::join(failures, "; ")));
}

void stage_entry(const FileTransactionWrite& write, Resolved& resolved, const std::string& id, std::size_t index,
                 Staged& out) {
  const std::string& path = write.path;
  // Opened again now that the targets are locked: a save that finished after
  // the resolution has put a new file in place.
  UniqueFd target_fd;
  if (const Errno error = open_exact(resolved.entry.path, O_PATH | O_NOFOLLOW, target_fd)) throw map_errno(error, path);
  struct stat st;
  if (const Errno error = stat_fd(target_fd.get(), st)) throw map_local_io_error(error, path);
  if (!is_regular(st)) throw validation_error("Uma entrada da transação não é um arquivo.");
  LocalFileContents current = read_opened_file(target_fd.get(), path, kLocalTextReadLimit);
  if (text::sha256_hex(current.bytes) != write.expected_hash) throw file_changed_error(path);
  if (write.content.empty() && !write.allow_empty_overwrite && !current.bytes.empty()) {
    throw would_empty_file_error(path);
  }

  out.path = path;
  out.target = resolved.entry.path;
  const fs::path folder = out.target.parent_path();
  if (folder.empty() || folder == out.target) throw validation_error("O arquivo da transação não possui pasta pai.");
  out.target_name = out.target.filename().string();
  const std::string shown_name = text::is_valid_utf8(out.target_name) ? out.target_name : "file";
  out.temp_name = fmt::format(".{}.quorvalent-transaction-{}-{}.tmp", shown_name, id, index);
  out.backup_name = fmt::format(".{}.quorvalent-transaction-{}-{}.bak", shown_name, id, index);

  const std::string bytes = encode_text_bytes(current.bytes, write.content);
  if (const Errno error = open_exact(folder, O_PATH | O_DIRECTORY, out.dir)) throw map_errno(error, path);
  if (const Errno error = out.temp.create_at(out.dir.get(), out.temp_name)) throw map_local_io_error(error, path);
  // Complete once flushed, and then the target's mode.
  out.temp.set_final_mode(current.metadata.mode & 07777);
  Errno error = write_all_fd(out.temp.fd(), bytes);
  if (!error) error = out.temp.seal(WorkingFile::Flush::ToDisk);
  if (error) throw map_local_io_error(error, path);
  out.content_hash = text::sha256_hex(bytes);
  out.byte_count = bytes.size();
}

}  // namespace

void validate_write_transaction(const std::vector<FileTransactionWrite>& writes) {
  if (writes.empty()) throw validation_error("A transação de arquivos está vazia.");
  if (writes.size() > kMaxTransactionWrites) {
    throw validation_error(fmt::format("A transação excede o limite de {} arquivos.", kMaxTransactionWrites));
  }
  std::set<std::string_view> seen;
  std::uint64_t total = 0;
  for (const FileTransactionWrite& write : writes) {
    if (!is_valid_entry_path(write.path) || !is_hex_hash(write.expected_hash)) {
      throw validation_error("Uma entrada da transação de arquivos é inválida.");
    }
    if (!seen.insert(write.path).second) {
      throw validation_error(fmt::format("O arquivo \"{}\" aparece mais de uma vez na transação.", write.path));
    }
    total += write.content.size();
    if (total > kMaxTransactionContentBytes) throw file_too_large_error(total, kMaxTransactionContentBytes);
  }
}

std::vector<TransactionWriteResult> write_local_files_transaction(AuthorizedLocalRoots& registry, KeyedLocks& saves,
                                                                  std::string_view root,
                                                                  const std::vector<FileTransactionWrite>& writes) {
  validate_write_transaction(writes);
  const std::string id = text::new_uuid_v4();

  // Every target is resolved first so that all of them can be locked (in one
  // order) before any is read; a resolution failure is still reported at its
  // entry's turn.
  std::vector<std::variant<Resolved, AppError>> resolved;
  resolved.reserve(writes.size());
  std::vector<std::string> targets;
  for (const FileTransactionWrite& write : writes) {
    try {
      Resolved entry = resolve_open(registry, root, write.path);
      targets.push_back(entry.entry.path.native());
      resolved.emplace_back(std::move(entry));
    } catch (const AppError& error) {
      resolved.emplace_back(error);
    }
  }
  const KeyedLocks::Held locked = saves.lock(std::move(targets));

  std::vector<Staged> staged(writes.size());
  for (std::size_t n = 0; n < writes.size(); ++n) {
    try {
      if (auto* error = std::get_if<AppError>(&resolved[n])) throw *error;
      stage_entry(writes[n], std::get<Resolved>(resolved[n]), id, n, staged[n]);
    } catch (...) {
      remove_temps(staged);
      throw;
    }
  }

  std::vector<std::size_t> committed;
  for (std::size_t n = 0; n < staged.size(); ++n) {
    Staged& entry = staged[n];
    const int dir = entry.dir.get();
    if (::renameat(dir, entry.target_name.c_str(), dir, entry.backup_name.c_str()) != 0) {
      const std::string message = fmt::format("Não foi possível preparar \"{}\": {}", entry.path, os_error_text(errno));
      std::vector<std::string> failures = roll_back(staged, committed);
      remove_temps(staged);
      throw transaction_error(message, failures);
    }
    run_hook(n, TransactionPhase::TargetMovedToBackup);
    if (const Errno placing = entry.temp.place(entry.target_name)) {
      const std::string message = fmt::format("Não foi possível aplicar \"{}\": {}", entry.path, os_error_text(placing));
      std::vector<std::string> failures;
      if (::renameat(dir, entry.backup_name.c_str(), dir, entry.target_name.c_str()) != 0) {
        failures.push_back(fmt::format("{}: {}", entry.path, os_error_text(errno)));
      }
      for (std::string& failure : roll_back(staged, committed)) failures.push_back(std::move(failure));
      remove_temps(staged);
      throw transaction_error(message, failures);
    }
    committed.push_back(n);
  }

  std::vector<TransactionWriteResult> results;
  results.reserve(staged.size());
  for (Staged& entry : staged) {
    TransactionWriteResult result;
    result.path = entry.path;
    result.content_hash = entry.content_hash;
    struct stat st;
    if (::fstatat(entry.dir.get(), entry.target_name.c_str(), &st, 0) == 0) {
      result.size = static_cast<std::uint64_t>(st.st_size);
      result.modified_at = timestamp_of(st);
    } else {
      result.size = entry.byte_count;
    }
    ::unlinkat(entry.dir.get(), entry.backup_name.c_str(), 0);
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace qv
