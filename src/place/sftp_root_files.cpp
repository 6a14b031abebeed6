#include "place/sftp_root_files.h"

#include <algorithm>
#include <chrono>

#include "errors/error_mapping.h"
#include "place/place.h"
#include "place/ssh_root_shell.h"
#include "runtime/deadline.h"
#include "sftp/errors.h"
#include "sftp/remote_values.h"
#include "text/uuid.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// Tries to find and remove a file of our own that its name no longer
// reaches. A swap that comes and goes is met within a few tries; one that
// stays leads the name to the file again at once.
constexpr int kOwnRemovalTries = 32;
// Tries of one request on a name reached through real folders only, which
// fails while a folder on the way is swapped for a link: at least this many,
// and for at least kSwappedRetryWindow.
constexpr int kSwappedTries = 32;

class SwapRetries {
 public:
  // Whether to try once more after a failed try.
  bool again() {
    ++made_;
    return made_ < kSwappedTries || Clock::now() - start_ < kSwappedRetryWindow.get();
  }

 private:
  Clock::time_point start_ = Clock::now();
  int made_ = 0;
};

bool missing(const SftpError& error) {
  return error.kind == SftpError::Kind::Status && error.status == kSftpNoSuchFile;
}

// The same object as far as SFTP shows one: type and mode, owner, size and
// modification time (the access time moves with every read).
bool same_object(const SftpAttributes& a, const SftpAttributes& b) {
  return a.permissions == b.permissions && a.uid == b.uid && a.gid == b.gid && a.size == b.size && a.mtime == b.mtime;
}

// A name beside `path` that nothing else has and nobody can guess.
std::string aside_name_for(const std::string& path) {
  return child_path(remote_folder_of(path), ".tervanel-del-" + text::new_uuid_v4());
}

SftpError missing_error() { return SftpError(SftpError::Kind::Status, "no such file", kSftpNoSuchFile); }

// The error with a last sentence saying what the call changed before it.
AppError noting(AppError error, std::string_view note) {
  if (!note.empty()) error.message = fmt::format("{} {}", error.message, note);
  return error;
}

}  // namespace

std::string remote_folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string remote_name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool is_canonical_remote_path(std::string_view path) {
  if (path == "/") return true;
  if (!path.starts_with('/') || path.ends_with('/')) return false;
  std::size_t at = 1;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(at, end - at);
    if (segment.empty() || segment == "." || segment == "..") return false;
    at = end + 1;
  }
  return true;
}

namespace {

bool is_canonical(std::string_view path) { return is_canonical_remote_path(path); }

// One request of a check: the server failing a name it reached a moment ago
// means the way there changed, and the call is refused.
template <class Request>
auto checking(const std::string& path, SftpRootFiles::OutsideError outside, Request&& request) {
  try {
    return request();
  } catch (const SftpError& error) {
    if (error.kind == SftpError::Kind::Status) throw outside();
    throw map_sftp_error(error, path);
  }
}

// The error of a request on a canonical path inside the root. What a swap
// of a folder on the way provokes besides a missing name: "bad message"
// (EINVAL, a rename into what a link made its own subfolder) and "failure"
// (a folder not empty or a name taken that the walk met elsewhere) tell
// that the way changed, never an internal fault.
AppError swap_mapped(const SftpError& error, std::string_view path, SftpRootFiles::OutsideError outside,
                     bool listing = false) {
  if (error.kind == SftpError::Kind::Status) {
    if (error.status == kSftpBadMessage) return outside();
    if (error.status == kSftpFailure) return folder_changed_error(path);
    // A folder to list that is not there is just not found: it is not the
    // session's initial folder that the listing's own wording speaks of.
    if (listing && error.status == kSftpNoSuchFile) return not_found_error(path);
  }
  return listing ? map_sftp_list_error(error, path) : map_sftp_error(error, path);
}

// A folder in which a user other than its owner may add, remove or rename
// names; a missing mode counts as such.
bool writable_by_others(const SftpAttributes& attributes) {
  return !attributes.permissions || (*attributes.permissions & 0022) != 0;
}

bool sticky(const SftpAttributes& attributes) {
  return attributes.permissions && (*attributes.permissions & 01000) != 0;
}

}  // namespace

AppError shared_folder_error(std::string_view folder) {
  return new_app_error(AppErrorKind::PermissionDenied,
                       fmt::format("A pasta \"{}\" pode ser alterada por outros usuários do servidor. Sem um shell no "
                                   "servidor, a ferramenta só age em pastas que apenas a conta conectada e o root "
                                   "podem alterar.",
                                   folder));
}

AppError foreign_folder_error(std::string_view folder, std::string_view owner) {
  return new_app_error(AppErrorKind::PermissionDenied,
                       fmt::format("A pasta \"{}\" é de {}, outro usuário do servidor. A ferramenta só grava em "
                                   "pastas da conta conectada ou do root.",
                                   folder, owner));
}

AppError open_parent_folder_error(std::string_view folder, std::string_view owner, std::string_view parent) {
  return new_app_error(AppErrorKind::PermissionDenied,
                       fmt::format("A pasta \"{}\" (de {}) fica em \"{}\", que outros usuários do servidor podem "
                                   "alterar: outro usuário pode tê-la posto ali. A ferramenta só grava em pastas que "
                                   "apenas a conta conectada e o root podem ter posto no lugar.",
                                   folder, owner, parent));
}

AppError mount_point_error(std::string_view shown) {
  return validation_error(fmt::format(
      "\"{}\" é um ponto de montagem: a exclusão não sai do sistema de arquivos da pasta que exclui.", shown));
}

AppError special_file_error() {
  return validation_error("Isso não é um arquivo comum: FIFOs, sockets e dispositivos não são lidos nem gravados.");
}

std::optional<std::uint32_t> SftpRootFiles::account_uid() {
  if (!account_uid_) {
    // Asked in the root, where the tools act, else in the login's folder.
    std::optional<std::uint32_t> uid = remote_account_uid(client_, root_, call_);
    if (!uid) uid = remote_account_uid(client_, ".", call_);
    account_uid_ = uid;
  }
  return *account_uid_;
}

bool SftpRootFiles::trusted_owner(const SftpAttributes& attributes) {
  if (!attributes.uid) return false;
  if (*attributes.uid == 0) return true;
  // Unknown: only root's folders are trusted.
  const std::optional<std::uint32_t> account = account_uid();
  return account && *account == *attributes.uid;
}

void SftpRootFiles::check_private_folder(const std::string& shown, const SftpAttributes& folder) {
  if (!private_only_) return;
  if (!trusted_owner(folder) || writable_by_others(folder)) throw shared_folder_error(shown);
}

void SftpRootFiles::check_private_way(const std::string& path, const std::string& shown, bool listing, bool itself) {
  if (!private_only_) return;
  // "/", each folder below it on the way, then the path itself.
  std::vector<std::string> names{"/"};
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    names.push_back(path.substr(0, slash));
  }
  if (path != "/") names.push_back(path);
  const std::size_t folders = itself ? names.size() : names.size() - 1;
  const auto known = [&](std::size_t i) {
    return i < folders &&
           std::find(private_folders_.begin(), private_folders_.end(), names[i]) != private_folders_.end();
  };
  // One round trip: each folder not known to be private, and the name after
  // it (a sticky folder is judged by who owns that), looked up together.
  std::vector<SftpClient::Started> looks(names.size());
  std::vector<bool> asked(names.size(), false);
  const auto unknown_folder = [&](std::size_t i) { return i < folders && !known(i); };
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!unknown_folder(i) && !(i > 0 && unknown_folder(i - 1))) continue;
    looks[i] = client_.start_lstat(names[i], call_);
    asked[i] = true;
  }
  std::vector<std::optional<SftpAttributes>> seen(names.size());
  std::vector<std::optional<SftpError>> failed(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!asked[i]) continue;
    try {
      seen[i] = client_.await_attributes(looks[i], call_);
    } catch (const SftpError& error) {
      failed[i] = error;
    }
  }
  for (std::size_t i = 0; i < folders; ++i) {
    if (known(i)) continue;
    // A folder on the way that is missing (or that the account may not
    // look into) answers as the call's own path would.
    if (!seen[i]) throw swap_mapped(*failed[i], shown, outside_, listing);
    const SftpAttributes& folder = *seen[i];
    // The way was resolved through real folders a moment ago.
    if (!folder.is_directory()) refuse();
    if (!trusted_owner(folder)) throw shared_folder_error(names[i]);
    if (!writable_by_others(folder)) {
      private_folders_.push_back(names[i]);
      continue;
    }
    // Others may add names here but may not take away or rename one they
    // do not own: the next name holds while its owner is trusted.
    const bool last = i + 1 == names.size();
    if (sticky(folder) && !last && seen[i + 1] && trusted_owner(*seen[i + 1])) continue;
    throw shared_folder_error(names[i]);
  }
}

SftpRootFiles::SftpRootFiles(SftpClient& client, std::string root, OutsideError outside, SftpCall call)
    : client_(client), root_(std::move(root)), outside_(outside), call_(call) {
  while (root_.size() > 1 && root_.ends_with('/')) root_.pop_back();
  if (root_.empty()) root_ = "/";
}

void SftpRootFiles::refuse() { throw outside_(); }

std::string SftpRootFiles::anchored(const std::string& path, bool itself) {
  if (!remote_path_is_within(root_, path) || path == root_) return path;
  const std::string base = root_ == "/" ? std::string() : root_;
  const std::string_view below = std::string_view(path).substr(base.size() + 1);
  if (!itself && below.find('/') == std::string_view::npos) return path;
  // Each folder segment, or every segment, followed by "/../" and itself.
  const auto walked = [&](std::string_view segments, bool last_too) {
    std::string out = base;
    std::size_t at = 0;
    while (true) {
      const std::size_t slash = segments.find('/', at);
      const std::string_view segment = segments.substr(at, slash == std::string_view::npos ? segments.npos : slash - at);
      out += '/';
      out.append(segment);
      if (slash == std::string_view::npos && !last_too) break;
      out += "/../";
      out.append(segment);
      if (slash == std::string_view::npos) break;
      at = slash + 1;
    }
    return out;
  };
  if (!probed_) {
    // A server may refuse ".." outright; one that follows it or folds it
    // away is asked the anchored way from then on.
    probed_ = true;
    try {
      (void)client_.lstat(walked(below.substr(0, below.rfind('/')), true), call_);
    } catch (const SftpError& error) {
      const bool followed = error.kind != SftpError::Kind::Status || error.status == kSftpNoSuchFile;
      if (!followed) unanchored_ = true;
    }
  }
  if (unanchored_) return path;
  return walked(below, itself);
}

bool SftpRootFiles::exists_by_name(const std::string& path, bool follow) {
  try {
    (void)(follow ? client_.stat(path, call_) : client_.lstat(path, call_));
    return true;
  } catch (const SftpError&) {
    return false;
  }
}

std::string SftpRootFiles::resolve(const std::string& path) {
  refuse_unsendable_path(path);
  std::string resolved;
  try {
    resolved = client_.realpath(path, call_);
  } catch (const SftpError& error) {
    // Beyond a missing or forbidden name, the server fails a resolution when
    // a link on the way changes (or loops) while it follows it.
    const bool plain = error.kind != SftpError::Kind::Status || error.status == kSftpNoSuchFile ||
                       error.status == kSftpPermissionDenied;
    if (!plain) refuse();
    throw swap_mapped(error, path, outside_);
  }
  if (!is_canonical(resolved) || !remote_path_is_within(root_, resolved)) refuse();
  return resolved;
}

void SftpRootFiles::check_folder(const std::string& folder) {
  const std::string resolved = checking(folder, outside_, [&] { return client_.realpath(folder, call_); });
  if (resolved == folder) return;
  remember_elsewhere(resolved);
  refuse();
}

void SftpRootFiles::check_reached(const std::string& path, const SftpAttributes& opened) {
  // Each request below names the path anew; a swap would have to come and
  // go between every two of them, alternately, to pass them all.
  check_folder(remote_folder_of(path));
  if (checking(path, outside_, [&] { return client_.lstat(path, call_); }) != opened) refuse();
  if (checking(path, outside_, [&] { return client_.realpath(path, call_); }) != path) refuse();
  // Last, one walk that passes through each folder twice: it reaches this
  // file only if every folder on the way was really there when walked.
  if (checking(path, outside_, [&] { return client_.stat(anchored(path), call_); }) != opened) refuse();
}

SftpRootFiles::FileBytes SftpRootFiles::read(const std::string& path, std::uint64_t limit) {
  FileBytes out = read_file(path, limit);
  last_read_ = LastRead{path, out.attributes};
  return out;
}

SftpRootFiles::FileBytes SftpRootFiles::read_file(const std::string& path, std::uint64_t limit) {
  const auto start = Clock::now();
  refuse_unsendable_path(path);
  check_private_way(path, path);
  std::optional<ScopedSftpHandle> file;
  try {
    file.emplace(client_, client_.open_for_reading(anchored(path), call_), call_);
  } catch (const SftpError& error) {
    // Refused before the OPEN; whether the name leads outside is told first,
    // so that nothing is said of the kind of a file outside the root.
    if (error.kind == SftpError::Kind::NotRegularFile) {
      (void)resolve(path);
      if (error.status != 0 && (error.status & 0170000) != 0040000) throw special_file_error();
      throw not_a_file_error();
    }
    if (missing(error)) {
      // Missing only if the plain name finds nothing either and its folder
      // is still the one checked.
      if (exists_by_name(path)) refuse();
      check_folder(remote_folder_of(path));
    } else if (error.kind == SftpError::Kind::Status) {
      // Servers that refuse to open a folder for reading say only "failure".
      bool folder = false;
      try {
        folder = is_folder_attributes(client_.stat(path, call_));
      } catch (const SftpError&) {
        folder = false;
      }
      if (folder) throw not_a_file_error();
    }
    throw swap_mapped(error, path, outside_);
  }
  FileBytes out;
  try {
    out.attributes = client_.fstat(file->get(), call_);
  } catch (const SftpError& error) {
    throw swap_mapped(error, path, outside_);
  }
  if (is_folder_attributes(out.attributes)) throw not_a_file_error();
  if (out.attributes.permissions && !out.attributes.is_regular()) throw special_file_error();
  const std::uint64_t size = out.attributes.size.value_or(0);
  if (size > limit) throw file_too_large_error(size, limit);

  // A file that reports no size (those of /proc) is read to its end, up to
  // one byte past the limit; one that ends before the size it reports (those
  // of /sys) gives what it has, when it stays as it was.
  const bool sizeless = size == 0;
  const std::uint64_t wanted = sizeless ? (limit == UINT64_MAX ? limit : limit + 1) : size;
  if (!sizeless) out.bytes.resize(size);
  std::uint64_t filled = 0;
  SftpAttributes after;
  try {
    while (filled < wanted) {
      const auto ask = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(wanted - filled, sizeless ? kRemoteWriteChunk : UINT32_MAX));
      const std::optional<std::string> piece = client_.read(file->get(), filled, ask, call_);
      if (!piece || piece->empty()) break;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(piece->size(), wanted - filled));
      if (sizeless) {
        out.bytes.append(piece->data(), take);
      } else {
        out.bytes.replace(filled, take, piece->data(), take);
      }
      filled += take;
    }
    after = client_.fstat(file->get(), call_);
    file->close();
  } catch (const SftpError&) {
    throw connection_interrupted_error();
  }
  // Changed while it was read: the bytes may mix two versions.
  if (after.size != out.attributes.size || after.mtime != out.attributes.mtime) throw file_changed_error(path);
  if (!sizeless && filled < size) {
    // Ended early: nothing at all is a file that changed, too.
    if (filled == 0) throw file_changed_error(path);
    out.bytes.resize(filled);
  }
  if (out.bytes.size() > limit) throw file_too_large_error(out.bytes.size(), limit);
  out.attributes = after;
  check_reached(path, out.attributes);
  client_.record_span("ssh.sftp.read", elapsed_ms(start), out.bytes.size(), 1, 2);
  client_.record_span("ssh.file.read", elapsed_ms(start), out.bytes.size(), 1, 3);
  return out;
}

TempWriteOutcome SftpRootFiles::create(const std::string& path, std::string_view bytes) {
  return put(path, bytes, std::nullopt, false);
}

std::pair<SftpAttributes, std::string> SftpRootFiles::read_current(const std::string& path) {
  FileBytes current = read(path, UINT64_MAX);
  return {std::move(current.attributes), std::move(current.bytes)};
}

SftpAttributes SftpRootFiles::stat(const std::string& path) {
  check_private_way(path, path);
  SftpAttributes attributes;
  try {
    attributes = client_.stat(anchored(path), call_);
  } catch (const SftpError& error) {
    if (missing(error)) {
      if (exists_by_name(path)) refuse();
      check_folder(remote_folder_of(path));
    }
    throw swap_mapped(error, path, outside_);
  }
  check_reached(path, attributes);
  return attributes;
}

TempWriteOutcome SftpRootFiles::replace(const std::string& path, std::string_view bytes,
                                        std::optional<std::uint32_t> wanted) {
  refuse_unsendable_path(path);
  check_private_way(path, path);
  std::optional<std::uint32_t> carried;
  if (wanted && owned_by_account(lstat_checked(path, path))) carried = *wanted & 01777;
  return put(path, bytes, carried, true);
}

bool SftpRootFiles::owned_by_account(const SftpAttributes& attributes) {
  const std::optional<std::uint32_t> account = attributes.uid ? account_uid() : std::nullopt;
  return account && attributes.uid == account;
}

TempWriteOutcome SftpRootFiles::put(const std::string& path, std::string_view bytes,
                                    std::optional<std::uint32_t> wanted, bool replacing) {
  refuse_unsendable_path(path);
  check_private_way(path, path);
  const std::string temp = remote_temp_path(path);
  const TempWriteOutcome outcome = write_temp(temp, path, bytes, wanted);
  take_name(temp, path, replacing);
  return outcome;
}

TempWriteOutcome SftpRootFiles::write_temp(const std::string& temp, const std::string& path, std::string_view bytes,
                                           std::optional<std::uint32_t> wanted) {
  const std::string folder = remote_folder_of(path);
  TempWriteOutcome outcome;
  try {
    outcome = write_remote_temp_file(client_, anchored(temp), pieces_of(bytes), wanted, nullptr, call_, path);
  } catch (const AppError& error) {
    remove_own(temp, false);
    if (error.kind == AppErrorKind::NotFound) {
      // The anchored walk failed where the plain name finds the folder.
      if (exists_by_name(folder)) refuse();
      check_folder(folder);
    }
    throw;
  } catch (...) {
    remove_own(temp, false);
    throw;
  }
  if (wanted && (!outcome.attributes.permissions || (*outcome.attributes.permissions & 07777) != *wanted)) {
    remove_own(temp, true);
    throw internal_error(fmt::format("o servidor não preservou as permissões de {} no arquivo temporário", path));
  }
  try {
    check_reached(temp, outcome.attributes);
  } catch (...) {
    remove_own(temp, true);
    throw;
  }
  return outcome;
}

void SftpRootFiles::take_name(const std::string& temp, const std::string& path, bool replacing) {
  const auto start = Clock::now();
  try {
    if (replacing) {
      if (replace_with_temp(client_, anchored(temp), anchored(path))) {
        client_.record_span("save.remove_original", elapsed_ms(start), 0, 1, 1);
      }
    } else {
      // The plain rename never replaces: a file that took the name meanwhile stays.
      client_.rename(anchored(temp), anchored(path), call_);
    }
  } catch (const SftpError& error) {
    if (missing(error)) {
      // The temporary file was checked in place a moment ago: the name now
      // leads somewhere else, so the folder was swapped.
      remove_own(temp, true);
      refuse();
    }
    if (!replacing) {
      remove_own(temp, true);
      bool taken = true;
      try {
        (void)client_.lstat(path, call_);
      } catch (const SftpError&) {
        taken = false;
      }
      if (taken) throw file_changed_error(path);
      throw swap_mapped(error, path, outside_);
    }
    // After a failed atomic rename the target is untouched; after
    // remove-then-rename the temporary file is the one copy of the content.
    if (client_.extensions().posix_rename) remove_own(temp, true);
    throw atomic_write_error(error, path);
  }
  if (replacing) client_.record_span("save.rename", elapsed_ms(start), 0, 1, 1);
}

std::optional<CheckedReplaceOutcome> SftpRootFiles::replace_if_unchanged(const std::string& path,
                                                                         std::string_view expected_hash,
                                                                         std::string_view bytes) {
  // Only the file this object read last, as it read it.
  if (!last_read_ || last_read_->path != path) return std::nullopt;
  refuse_unsendable_path(path);
  check_private_way(path, path);
  const SftpAttributes as_read = last_read_->attributes;
  // Its permission bits, without set-id bits, only from a file of the
  // account's own; else the account's default for a new file.
  std::optional<std::uint32_t> wanted;
  if (as_read.permissions && owned_by_account(as_read)) wanted = *as_read.permissions & 01777;
  const std::string temp = remote_temp_path(path);
  const TempWriteOutcome outcome = write_temp(temp, path, bytes, wanted);
  // Whether `name` holds bytes hashing as read, with the attributes read.
  const auto as_it_was = [&](const std::string& name) {
    try {
      const FileBytes now = read_file(name, UINT64_MAX);
      return same_object(now.attributes, as_read) && content_sha256(now.bytes) == expected_hash;
    } catch (const AppError& error) {
      if (error.kind == AppErrorKind::NotFound || error.kind == AppErrorKind::FileChanged ||
          error.kind == AppErrorKind::Validation) {
        return false;
      }
      throw;
    }
  };
  // With every byte in place, the file the name holds is checked, then held
  // by a second name, so that what it holds at the rename can be read after
  // it: a file put in the name's place since the check is the one held, and
  // is found changed then. Held only now, that moment is one request long.
  try {
    if (!as_it_was(path)) {
      remove_own(temp, true);
      return std::nullopt;
    }
  } catch (...) {
    remove_own(temp, true);
    throw;
  }
  const std::string held = remote_temp_path(path);
  bool holding = false;
  if (client_.extensions().hardlink) {
    try {
      client_.hardlink(anchored(path), anchored(held), call_);
      holding = true;
    } catch (const SftpError& error) {
      if (error.kind != SftpError::Kind::Status) {
        remove_own(temp, true);
        throw swap_mapped(error, path, outside_);
      }
      // Refused (another user's file, say): the check through the name is
      // the last.
    }
  }
  try {
    take_name(temp, path, true);
  } catch (...) {
    if (holding) remove_own(held, true);
    throw;
  }
  if (holding) {
    bool kept = false;
    try {
      kept = as_it_was(held);
    } catch (const AppError&) {
      kept = false;
    }
    if (!kept) {
      // Changed in the moment before the rename: the file goes back under
      // its name, over the new one.
      try {
        move(anchored(held), anchored(path));
      } catch (const SftpError&) {
        AppError error = file_changed_error(path);
        error.message = fmt::format("{} A versão alterada fora do Quorvalent ficou em \"{}\".", error.message, held);
        throw error;
      }
      return std::nullopt;
    }
    remove_own(held, true);
  }
  return CheckedReplaceOutcome{as_read, outcome};
}

void SftpRootFiles::remove_own(const std::string& path, bool made) {
  const std::string folder = remote_folder_of(path);
  const std::string name = remote_name_of(path);
  for (int attempt = 0; attempt < kOwnRemovalTries; ++attempt) {
    // No other file has this name, so removing it wherever it is found
    // removes only ours.
    try {
      client_.remove(path, call_);
      return;
    } catch (const SftpError& error) {
      if (!missing(error)) return;
    }
    for (const std::string& other : elsewhere_) {
      try {
        client_.remove(child_path(other, name), call_);
        return;
      } catch (const SftpError&) {
        // Not there either.
      }
    }
    std::string now;
    try {
      now = client_.realpath(folder, call_);
    } catch (const SftpError& error) {
      if (error.kind != SftpError::Kind::Status) return;
      continue;
    }
    if (now != folder) {
      remember_elsewhere(now);
      continue;
    }
    // Nothing says the folder ever led elsewhere: the file was never made.
    if (!made && elsewhere_.empty()) return;
  }
}

}  // namespace qv

namespace qv {

void SftpRootFiles::remember_elsewhere(const std::string& resolved) {
  if (std::find(elsewhere_.begin(), elsewhere_.end(), resolved) == elsewhere_.end()) elsewhere_.push_back(resolved);
}

void SftpRootFiles::look_where(const std::string& folder) {
  try {
    const std::string now = client_.realpath(folder, call_);
    if (now != folder) remember_elsewhere(now);
  } catch (const SftpError&) {
    // Changing right now; the folders seen before are still tried.
  }
}

void SftpRootFiles::move(const std::string& from, const std::string& to) {
  // The plain rename of a regular file is a link and an unlink by name on
  // some servers, two lookups a swap can fall between; one rename(2) is one.
  if (client_.extensions().posix_rename) {
    client_.posix_rename(from, to, call_);
  } else {
    client_.rename(from, to, call_);
  }
}

std::vector<SftpDirEntry> SftpRootFiles::list(const std::string& path) {
  const auto start = Clock::now();
  refuse_unsendable_path(path);
  const std::string folder = is_canonical(path) ? path : resolve(path);
  if (!remote_path_is_within(root_, folder)) refuse();
  check_private_way(folder, path, true, true);
  // The checks after the listing go out together with its close: the
  // folder must still be itself, with the attributes the server gave its "."
  // while listing it, and its ".." must be its parent.
  const std::string above = remote_folder_of(folder);
  SftpClient::Started resolving;
  SftpClient::Started stating;
  SftpClient::Started stating_above;
  const auto start_checks = [&] {
    resolving = client_.start_realpath(folder, call_);
    stating = client_.start_stat(anchored(folder, true), call_);
    if (folder != "/") stating_above = client_.start_stat(anchored(above, true), call_);
  };
  std::vector<SftpName> names;
  try {
    names = read_remote_folder_names(client_, anchored(folder, true), call_, start_checks);
  } catch (const SftpError& error) {
    if (missing(error)) {
      // Missing only if the plain name finds nothing either and its folder
      // is still the one checked.
      if (exists_by_name(folder)) refuse();
      if (folder != root_) check_folder(remote_folder_of(folder));
    }
    throw swap_mapped(error, path, outside_, true);
  }
  const auto named = [&](std::string_view wanted) {
    return std::find_if(names.begin(), names.end(), [&](const SftpName& name) { return name.filename == wanted; });
  };
  const auto itself = named(".");
  const auto parent = named("..");
  // A server that lists "." and ".." (OpenSSH's always does) looks each name
  // up through the path opened and leaves out the ones whose lookup failed,
  // as they do while a folder on the way is swapped: without ".", names may
  // be missing.
  const bool dots = client_.extensions().posix_rename || parent != names.end();
  if (itself == names.end() && dots) refuse();
  const bool check_parent = parent != names.end() && folder != "/";
  const std::string resolved = checking(folder, outside_, [&] { return client_.await_realpath(resolving, call_); });
  if (resolved != folder) {
    remember_elsewhere(resolved);
    refuse();
  }
  const SftpAttributes now = checking(folder, outside_, [&] { return client_.await_attributes(stating, call_); });
  if (!now.is_directory()) refuse();
  if (itself != names.end() && !same_object(now, itself->attributes)) refuse();
  // The parent of a folder elsewhere is not this folder's parent. Only who
  // owns it and its mode are compared, since the entries of a parent (and so
  // its times) change all the time.
  if (check_parent) {
    const SftpAttributes expected =
        checking(above, outside_, [&] { return client_.await_attributes(stating_above, call_); });
    const SftpAttributes& seen = parent->attributes;
    if (expected.permissions != seen.permissions || expected.uid != seen.uid || expected.gid != seen.gid) refuse();
  }
  std::vector<SftpDirEntry> entries = sftp_dir_entries(path, std::move(names));
  client_.record_span("ssh.sftp.readdir", elapsed_ms(start), 0, 1, 3);
  return entries;
}

SftpAttributes SftpRootFiles::lstat_checked(const std::string& path, const std::string& shown) {
  SwapRetries retries;
  while (true) {
    try {
      return client_.lstat(anchored(path), call_);
    } catch (const SftpError& error) {
      if (!missing(error)) throw swap_mapped(error, shown, outside_);
      if (!exists_by_name(path, false)) {
        check_folder(remote_folder_of(path));
        throw swap_mapped(error, shown, outside_);
      }
      // The name finds something the walk through real folders does not.
      if (!retries.again()) refuse();
    }
  }
}

bool SftpRootFiles::put_back(const std::string& aside, const std::string& path, bool folder) {
  return put_back_from(anchored(aside), path, folder);
}

void SftpRootFiles::relink(const std::string& from, const std::string& to, bool folder) {
  // Never over something that holds the name: a lookup of `to` may meet a
  // swapped folder and what is there. A file gets its name back as a second
  // link, which fails on a taken name, and then loses the fresh one (the
  // plain rename of some servers does the same, but then takes the new name
  // away again by name when the second step fails). A folder is renamed:
  // rename(2) replaces no folder that holds anything.
  if (!folder && !client_.extensions().hardlink) {
    client_.rename(from, to, call_);
    return;
  }
  if (!folder) {
    client_.hardlink(from, to, call_);
    SwapRetries retries;
    while (true) {
      try {
        client_.remove(from, call_);
        return;
      } catch (const SftpError& error) {
        if (!missing(error) || !retries.again()) throw;
      }
    }
  }
  move(from, to);
}

bool SftpRootFiles::put_back_from(const std::string& from, const std::string& path, bool folder) {
  // A failure is tried again like a miss, since either name may have met
  // the swapped folder.
  SwapRetries retries;
  do {
    try {
      relink(from, anchored(path), folder);
      return true;
    } catch (const SftpError& error) {
      if (error.kind != SftpError::Kind::Status) return false;
    }
  } while (retries.again());
  return false;
}

bool SftpRootFiles::put_back_elsewhere(const std::string& aside, const std::string& path,
                                       const SftpAttributes& expected, const std::string& shown) {
  const std::string folder = remote_folder_of(path);
  look_where(folder);
  for (const std::string& other : elsewhere_) {
    // Named by where the folder led, so these requests go there and only there.
    const std::string taken = child_path(other, remote_name_of(aside));
    SftpAttributes found;
    try {
      found = client_.lstat(taken, call_);
    } catch (const SftpError&) {
      continue;
    }
    if (same_object(found, expected)) {
      // The target itself, taken out by a swap between the two lookups of
      // one rename: back to its place.
      if (!put_back_from(taken, path, found.is_directory())) {
        throw noting(outside_(), fmt::format("\"{}\" ficou em \"{}\".", shown, taken));
      }
      return true;
    }
    // What was there under the target's name, moved aside where it is.
    try {
      relink(taken, child_path(other, remote_name_of(path)), found.is_directory());
    } catch (const SftpError&) {
      // Not movable: it stays under the fresh name beside it.
    }
    return true;
  }
  return false;
}

std::optional<std::string> SftpRootFiles::set_aside(const std::string& path, const SftpAttributes& expected,
                                                    const std::string& shown) {
  const std::string folder = remote_folder_of(path);
  const std::string aside = aside_name_for(path);
  SwapRetries moving;
  while (true) {
    try {
      move(anchored(path), anchored(aside));
      break;
    } catch (const SftpError& error) {
      if (!missing(error)) throw swap_mapped(error, shown, outside_);
      // Gone, or the walk through real folders met a swapped one.
      if (!exists_by_name(path, false)) {
        check_folder(folder);
        return std::nullopt;
      }
      if (!moving.again()) refuse();
    }
  }
  check_aside(path, aside, expected, shown, std::nullopt);
  return aside;
}

void SftpRootFiles::check_aside(const std::string& path, const std::string& aside, const SftpAttributes& expected,
                                const std::string& shown, std::optional<SftpAttributes> moved) {
  const std::string folder = remote_folder_of(path);
  SwapRetries finding;
  while (!moved) {
    try {
      moved = client_.lstat(anchored(aside), call_);
    } catch (const SftpError& error) {
      if (!missing(error)) throw swap_mapped(error, shown, outside_);
      // Not where it was put: the move went through a folder that led
      // elsewhere, and took what was there.
      if (put_back_elsewhere(aside, path, expected, shown)) refuse();
      if (!finding.again()) break;
    }
  }
  if (!moved) {
    throw noting(outside_(), fmt::format("\"{}\" foi movido para \"{}\", que não pôde ser encontrado.", shown, aside));
  }
  bool same = same_object(*moved, expected);
  // Without the walk through real folders, the folder is asked directly.
  if (same && unanchored_) same = checking(folder, outside_, [&] { return client_.realpath(folder, call_); }) == folder;
  if (!same) {
    if (put_back(aside, path, moved->is_directory())) refuse();
    // The name still holds the target: what the move took came from where
    // the folder led at that moment (a swap between the two lookups of one
    // rename), and goes back there.
    SwapRetries returning;
    do {
      look_where(folder);
      for (const std::string& other : elsewhere_) {
        const std::string back = child_path(other, remote_name_of(path));
        if (exists_by_name(back, false)) continue;
        try {
          relink(anchored(aside), back, moved->is_directory());
          refuse();
        } catch (const SftpError&) {
          // Tried again below.
        }
      }
    } while (returning.again());
    throw noting(outside_(), fmt::format("\"{}\" ficou em \"{}\".", shown, aside));
  }
}

void SftpRootFiles::remove_aside(const std::string& aside, bool folder) {
  // The fresh name is reached through real folders only; a miss means a
  // folder on the way is swapped at this moment.
  SwapRetries retries;
  while (true) {
    try {
      if (folder) {
        client_.rmdir(anchored(aside), call_);
      } else {
        client_.remove(anchored(aside), call_);
      }
      return;
    } catch (const SftpError& error) {
      if (!missing(error) || !retries.again()) throw;
    }
  }
}

void SftpRootFiles::remove(const std::string& path) {
  refuse_unsendable_path(path);
  const std::string target = is_canonical(path) ? path : resolve(path);
  if (!remote_path_is_within(root_, target)) refuse();
  if (target == root_) {
    check_private_way(root_, path, false, true);
    check_same_file_system(root_, path);
    remove_tree(root_, std::string(), path);
    return;
  }
  check_private_way(target, path);
  const SftpAttributes expected = lstat_checked(target, path);
  if (expected.is_directory()) {
    check_private_folder(path, expected);
    check_same_file_system(target, path);
  }
  const std::optional<std::string> aside = set_aside(target, expected, path);
  if (!aside) throw swap_mapped(missing_error(), path, outside_);
  if (expected.is_directory()) {
    remove_tree(*aside, target, path);
    return;
  }
  try {
    remove_aside(*aside, false);
  } catch (const SftpError& error) {
    const AppError failed = missing(error) ? outside_() : swap_mapped(error, path, outside_);
    if (put_back(*aside, target, false)) throw failed;
    throw noting(failed, fmt::format("\"{}\" ficou em \"{}\".", path, *aside));
  }
}

void SftpRootFiles::check_same_file_system(const std::string& folder, const std::string& shown) {
  if (!client_.extensions().statvfs || folder == "/") return;
  try {
    const std::uint64_t here = client_.file_system_id(anchored(folder, true), call_);
    const std::uint64_t above = client_.file_system_id(anchored(remote_folder_of(folder), true), call_);
    if (here != above) throw mount_point_error(shown);
  } catch (const SftpError& error) {
    // A folder that cannot be asked is met by the steps that follow.
    if (error.kind != SftpError::Kind::Status) throw swap_mapped(error, shown, outside_);
  }
}

void SftpRootFiles::remove_files(const std::string& folder, const std::string& shown, std::vector<SftpName>& entries,
                                 std::uint64_t& removed, std::string& failing) {
  std::vector<SftpName> files;
  std::vector<SftpName> folders;
  for (SftpName& entry : entries) (entry.attributes.is_directory() ? folders : files).push_back(std::move(entry));
  entries = std::move(folders);
  const auto remove_set = [&](const std::string& aside, const std::string& path) {
    try {
      remove_aside(aside, false);
    } catch (...) {
      (void)put_back(aside, path, false);
      throw;
    }
    ++removed;
  };
  const auto one_by_one = [&](const SftpName& entry) {
    const std::string path = child_path(folder, entry.filename);
    failing = child_path(shown, entry.filename);
    const std::optional<std::string> set = set_aside(path, entry.attributes, failing);
    if (set) remove_set(*set, path);
  };
  if (!client_.extensions().posix_rename) {
    for (const SftpName& entry : files) one_by_one(entry);
    return;
  }
  // The same steps as one by one, each sent for a whole batch before its
  // answers are read.
  constexpr std::size_t kInFlight = 64;
  const auto status_failure = [](const SftpError& error) {
    if (error.kind != SftpError::Kind::Status) throw error;
  };
  for (std::size_t first = 0; first < files.size(); first += kInFlight) {
    const std::size_t count = std::min(files.size() - first, kInFlight);
    std::vector<std::string> paths(count);
    std::vector<std::string> asides(count);
    std::vector<SftpClient::Started> renames(count);
    for (std::size_t i = 0; i < count; ++i) {
      paths[i] = child_path(folder, files[first + i].filename);
      asides[i] = aside_name_for(paths[i]);
      renames[i] = client_.start_posix_rename(anchored(paths[i]), anchored(asides[i]), call_);
    }
    std::vector<bool> moved(count, false);
    for (std::size_t i = 0; i < count; ++i) {
      try {
        client_.await_status(renames[i], call_);
        moved[i] = true;
      } catch (const SftpError& error) {
        status_failure(error);
      }
    }
    std::vector<SftpClient::Started> looks(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (moved[i]) looks[i] = client_.start_lstat(anchored(asides[i]), call_);
    }
    std::vector<std::optional<SftpAttributes>> seen(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (!moved[i]) continue;
      try {
        seen[i] = client_.await_attributes(looks[i], call_);
      } catch (const SftpError& error) {
        status_failure(error);
      }
    }
    std::vector<SftpClient::Started> removals(count);
    std::vector<bool> sent(count, false);
    for (std::size_t i = 0; i < count; ++i) {
      if (unanchored_ || !seen[i] || !same_object(*seen[i], files[first + i].attributes)) continue;
      removals[i] = client_.start_remove(anchored(asides[i]), call_);
      sent[i] = true;
    }
    std::size_t at = 0;
    try {
      for (; at < count; ++at) {
        const SftpName& entry = files[first + at];
        failing = child_path(shown, entry.filename);
        if (sent[at]) {
          try {
            client_.await_status(removals[at], call_);
            ++removed;
            continue;
          } catch (const SftpError& error) {
            status_failure(error);
          }
          remove_set(asides[at], paths[at]);
        } else if (!moved[at]) {
          one_by_one(entry);
        } else {
          // Moved, but not seen as itself where it was put.
          check_aside(paths[at], asides[at], entry.attributes, failing, seen[at]);
          remove_set(asides[at], paths[at]);
        }
      }
    } catch (...) {
      // The rest of the batch: removals already sent are counted, what was
      // moved aside goes back.
      for (std::size_t i = at + 1; i < count; ++i) {
        if (sent[i]) {
          try {
            client_.await_status(removals[i], call_);
            ++removed;
            continue;
          } catch (const SftpError&) {
            // Not removed: put back below.
          }
        }
        if (moved[i]) (void)put_back(asides[i], paths[i], false);
      }
      throw;
    }
  }
}

void SftpRootFiles::remove_tree(const std::string& aside, const std::string& path, const std::string& shown) {
  struct Level {
    std::string aside;
    std::string path;  // where it came from; empty for the root
    std::string shown;  // its name in messages: where it came from, as asked
    std::vector<SftpName> entries;
    std::size_t next = 0;
  };
  const auto children = [&](const std::string& folder) {
    std::vector<SftpName> names;
    SwapRetries retries;
    while (true) {
      try {
        names = read_remote_folder_names(client_, anchored(folder, true), call_);
        break;
      } catch (const SftpError& error) {
        if (!missing(error) || !retries.again()) throw;
      }
    }
    std::erase_if(names, [](const SftpName& name) { return name.filename == "." || name.filename == ".."; });
    return names;
  };
  std::vector<Level> levels;
  std::uint64_t removed = 0;
  // The name a failed removal request is reported by.
  std::string failing = shown;
  try {
    levels.push_back(Level{aside, path, shown, {}});
    levels.back().entries = children(aside);
    remove_files(aside, shown, levels.back().entries, removed, failing);
    while (!levels.empty()) {
      Level& level = levels.back();
      if (level.next == level.entries.size()) {
        failing = level.shown;
        if (level.path.empty()) {
          client_.rmdir(level.aside, call_);
        } else {
          remove_aside(level.aside, true);
        }
        ++removed;
        levels.pop_back();
        continue;
      }
      // Only folders are left here: the files went with their folder's listing.
      const SftpName& entry = level.entries[level.next++];
      const std::string child = child_path(level.aside, entry.filename);
      std::string child_shown = child_path(level.shown, entry.filename);
      failing = child_shown;
      check_private_folder(child_shown, entry.attributes);
      check_same_file_system(child, child_shown);
      const std::optional<std::string> set = set_aside(child, entry.attributes, child_shown);
      if (!set) continue;
      // On the stack before it is listed, so a failure puts it back too.
      levels.push_back(Level{*set, child, std::move(child_shown), {}});  // invalidates `level`
      levels.back().entries = children(*set);
      remove_files(*set, levels.back().shown, levels.back().entries, removed, failing);
    }
  } catch (const std::exception& failure) {
    AppError error = outside_();
    if (const auto* app = dynamic_cast<const AppError*>(&failure)) {
      error = *app;
    } else if (const auto* sftp = dynamic_cast<const SftpError*>(&failure)) {
      if (!missing(*sftp)) error = swap_mapped(*sftp, failing, outside_);
    } else {
      throw;
    }
    // What is left goes back under its own names, deepest first.
    std::string stays;
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
      if (level->path.empty() || put_back(level->aside, level->path, true)) continue;
      stays = level->aside;
    }
    std::string note = removed_before_note(removed, shown);
    if (!stays.empty()) note += fmt::format("{}O restante ficou em \"{}\".", note.empty() ? "" : " ", stays);
    throw noting(std::move(error), note);
  }
}

}  // namespace qv
