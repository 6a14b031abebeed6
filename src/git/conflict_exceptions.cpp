#include "git/conflict_exceptions.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "errors/error_mapping.h"
#include "json/declared_forms.h"
#include "json/write.h"
#include "logging/log.h"
#include "runtime/fd_io.h"
#include "runtime/unique_fd.h"
#include "storage/file_replace.h"
#include "storage/json_store.h"

namespace qv {
namespace {

constexpr std::string_view kFileName = "git_conflict_exceptions.json";

// The lock's poisoning surfaces as the generic internal error.
template <class F>
decltype(auto) with_entries(ConflictExceptionStore& store, F&& body) {
  try {
    return store.entries().with(std::forward<F>(body));
  } catch (const LockPoisoned& failure) {
    throw internal_error(failure);
  }
}

bool exists_no_follow(const std::filesystem::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// An unreadable store file is kept for the user under a name nothing else
// uses, so that the next save cannot overwrite what may be their only copy.
void move_aside(const std::filesystem::path& path) {
  const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path aside = path;
    aside += attempt == 0 ? fmt::format(".unreadable-{}", stamp) : fmt::format(".unreadable-{}-{}", stamp, attempt);
    if (exists_no_follow(aside)) continue;
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      log::warn(log::kStorage, "exceções de conflito ilegíveis não puderam ser preservadas",
                {{"path", path.string()}, {"error", io_error_from_errno(errno).text}});
      return;
    }
    log::warn(log::kStorage, "exceções de conflito ilegíveis preservadas com outro nome",
              {{"path", path.string()}, {"preserved", aside.string()}});
    return;
  }
}

}  // namespace

std::string commit_block_message(std::size_t conflicts, std::size_t markers) {
  std::string parts;
  if (conflicts > 0) parts = fmt::format("{} arquivo(s) com conflitos não resolvidos", conflicts);
  if (markers > 0) {
    if (!parts.empty()) parts.append(" e ");
    parts.append(fmt::format("{} marcador(es) de conflito no conteúdo preparado", markers));
  }
  return fmt::format("Não é possível criar o commit: existem {}.", parts);
}

std::shared_ptr<ConflictExceptionStore> load_conflict_exceptions(const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / kFileName;
  std::vector<StoredMarkerException> entries;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT) throw internal_error(io_error_from_errno(errno).text);
    return std::make_shared<ConflictExceptionStore>(std::move(path), std::move(entries));
  }
  std::string bytes;
  if (const int failure = read_whole_fd(fd.get(), bytes)) throw internal_error(io_error_from_errno(failure).text);
  fd.reset();
  try {
    entries = json::decode_text<std::vector<StoredMarkerException>>(bytes);
  } catch (const json::Error&) {
    move_aside(path);
  }
  return std::make_shared<ConflictExceptionStore>(std::move(path), std::move(entries));
}

void save_conflict_exceptions(const std::filesystem::path& path, const std::vector<StoredMarkerException>& entries) {
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) throw app_error_from_io(error);
  }
  std::filesystem::path temp = path;
  temp.replace_extension("tmp");
  replace_file_by_rename(path, temp, store_text(entries));
}

void add_conflict_exception(ConflictExceptionStore& store, std::string root, GitMarkerFinding finding) {
  with_entries(store, [&](std::vector<StoredMarkerException>& entries) {
    std::erase_if(entries, [&](const StoredMarkerException& entry) {
      return entry.repository_root == root && entry.relative_path == finding.relative_path &&
             entry.line == finding.line;
    });
    entries.push_back(StoredMarkerException{std::move(root), std::move(finding.relative_path), finding.line,
                                            std::move(finding.fingerprint)});
    if (entries.size() > ConflictExceptionStore::kCapacity) {
      entries.erase(entries.begin(),
                    entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - ConflictExceptionStore::kCapacity));
    }
    save_conflict_exceptions(store.path(), entries);
  });
}

ConflictVerdict filter_conflict_exceptions(ConflictExceptionStore& store, const std::string& root,
                                           std::size_t conflicts, std::vector<GitMarkerFinding>& markers) {
  return with_entries(store, [&](std::vector<StoredMarkerException>& entries) {
    const auto matches = [&](const StoredMarkerException& entry, const GitMarkerFinding& finding) {
      return entry.relative_path == finding.relative_path && entry.line == finding.line &&
             entry.fingerprint == finding.fingerprint;
    };
    const std::size_t before = entries.size();
    // Pruning sees every finding first, so an entry that covers one survives.
    std::erase_if(entries, [&](const StoredMarkerException& entry) {
      if (entry.repository_root != root) return false;
      return std::none_of(markers.begin(), markers.end(),
                          [&](const GitMarkerFinding& finding) { return matches(entry, finding); });
    });
    std::erase_if(markers, [&](const GitMarkerFinding& finding) {
      return std::any_of(entries.begin(), entries.end(), [&](const StoredMarkerException& entry) {
        return entry.repository_root == root && matches(entry, finding);
      });
    });
    ConflictVerdict verdict;
    if (conflicts > 0 || !markers.empty()) {
      verdict.summary = commit_block_message(conflicts, markers.size());
    } else {
      verdict.allowed = true;
      verdict.summary = "Verificação concluída: o conteúdo preparado não possui conflitos não autorizados.";
    }
    if (entries.size() != before) save_conflict_exceptions(store.path(), entries);
    return verdict;
  });
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::StoredMarkerException> {
  using Form = Record<qv::StoredMarkerException, JsonForm>;
  static constexpr std::string_view name = "StoredMarkerException";
  static constexpr auto fields =
      std::tuple{qv::json::Field{"repositoryRoot", &qv::StoredMarkerException::repository_root},
                 qv::json::Field{"relativePath", &qv::StoredMarkerException::relative_path},
                 qv::json::Field{"line", &qv::StoredMarkerException::line},
                 qv::json::Field{"fingerprint", &qv::StoredMarkerException::fingerprint}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::StoredMarkerException)

}  // namespace qv::json
