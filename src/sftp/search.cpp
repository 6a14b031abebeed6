#include "sftp/search.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "errors/app_error.h"
#include "json/declared_forms.h"
#include "logging/log.h"
#include "runtime/deadline.h"
#include "sftp/listing.h"
#include "sftp/reads.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "runtime/named_thread.h"

namespace qv {
namespace {

constexpr std::size_t kFoldersPerBatch = 8;
constexpr std::size_t kReadsInFlight = 16;
constexpr std::size_t kPreviewCharacters = 240;

AppError search_timeout_error() {
  return app_error_with_suggestion(
      new_app_error(AppErrorKind::Timeout, "A busca remota demorou mais que o limite de segurança."),
      "Refine o nome pesquisado ou abra uma pasta mais específica.");
}

void check_deadline(const SftpCall& call) {
  if (call.deadline != kNoDeadline && std::chrono::steady_clock::now() >= call.deadline) throw search_timeout_error();
}

std::string relative_to(std::string_view path, std::string_view prefix) {
  if (path.substr(0, prefix.size()) == prefix) path.remove_prefix(prefix.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path);
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < text.size() && seen < count) {
    const auto byte = static_cast<unsigned char>(text[i]);
    i += byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    ++seen;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

void sort_path_hits(std::vector<SftpSearchHit>& hits, const std::string& needle) {
  struct Key {
    int cls;
    std::size_t depth;
    std::string lower;
    std::size_t position;
  };
  std::vector<Key> keys;
  keys.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    std::string lower = text::to_lower(hits[i].relative_path);
    const std::size_t slash = lower.rfind('/');
    const std::string_view last = slash == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(slash + 1);
    const int cls = last == needle ? 0 : last.substr(0, needle.size()) == needle ? 1 : 2;
    const auto depth = static_cast<std::size_t>(std::count(lower.begin(), lower.end(), '/'));
    keys.push_back(Key{cls, depth, std::move(lower), i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return std::tie(a.cls, a.depth, a.lower) < std::tie(b.cls, b.depth, b.lower);
  });
  std::vector<SftpSearchHit> sorted;
  sorted.reserve(hits.size());
  for (const Key& key : keys) sorted.push_back(std::move(hits[key.position]));
  hits = std::move(sorted);
}

// Runs `work` over the items with at most `width` at once; the results come
// back in the order they completed.
template <class Item, class Result, class Work>
std::vector<Result> run_bounded(const std::vector<Item>& items, std::size_t width, Work work) {
  std::vector<Result> done;
  std::mutex mutex;
  std::atomic<std::size_t> next{0};
  std::vector<NamedThread> workers;
  const std::size_t count = std::min(width, items.size());
  workers.reserve(count);
  for (std::size_t w = 0; w < count; ++w) {
    workers.emplace_back("sftp-search", [&] {
      for (std::size_t i = next++; i < items.size(); i = next++) {
        Result result = work(items[i]);
        std::lock_guard lock(mutex);
        done.push_back(std::move(result));
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return done;
}

struct Listing {
  std::string folder;
  std::optional<std::vector<SftpDirEntry>> entries;
  std::optional<AppError> error;
};

struct FileRead {
  SftpDirEntry entry;
  std::optional<std::string> bytes;
};

void scan_file(const FileRead& file, const std::string& needle, const std::string& prefix,
               std::vector<SftpSearchHit>& hits) {
  if (!file.bytes || !text::is_valid_utf8(*file.bytes)) return;
  const std::string_view content = *file.bytes;
  std::size_t start = 0;
  std::uint32_t number = 0;
  while (start < content.size() && hits.size() < kSftpSearchMaxHits) {
    std::size_t end = content.find('\n', start);
    const bool terminated = end != std::string_view::npos;
    if (!terminated) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    const std::string lower = text::to_lower(line);
    const std::size_t found = lower.find(needle);
    if (found == std::string::npos) continue;
    hits.push_back(SftpSearchHit{file.entry.path, relative_to(file.entry.path, prefix), number,
                                 static_cast<std::uint32_t>(found + 1),
                                 first_characters(text::trim_white_space(line), kPreviewCharacters)});
  }
}

}  // namespace

bool is_ignored_search_folder(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kIgnored{".git",   "dist",   "build",        ".next",
                                                            "target", ".cache", "vendor", "node_modules"};
  return std::any_of(kIgnored.begin(), kIgnored.end(), [&](std::string_view ignored) {
    return ignored.size() == name.size() && std::equal(name.begin(), name.end(), ignored.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
  });
}

std::vector<SftpSearchHit> search_remote_files(SftpClient& client, const std::string& root, std::string_view query,
                                               bool contents, const SftpCall& call) {
  const std::string_view trimmed = text::trim_white_space(query);
  if (text::scalar_count(trimmed) < 2) throw validation_error("Digite pelo menos 2 caracteres para buscar.");
  const std::string needle = text::to_lower(trimmed);
  std::string prefix = root;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();

  std::deque<std::string> queue{root};
  std::vector<SftpSearchHit> hits;
  std::size_t examined = 0;
  const auto finish = [&] {
    if (!contents) sort_path_hits(hits, needle);
    return hits;
  };

  while (!queue.empty()) {
    check_deadline(call);
    std::vector<std::string> batch;
    while (!queue.empty() && batch.size() < kFoldersPerBatch) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    const std::size_t hits_before = hits.size();
    std::vector<Listing> listings =
        run_bounded<std::string, Listing>(batch, kFoldersPerBatch, [&](const std::string& folder) {
          Listing listing{folder, std::nullopt, std::nullopt};
          try {
            listing.entries = sftp_read_dir(client, folder, call);
          } catch (const AppError& error) {
            listing.error = error;
          }
          return listing;
        });
    check_deadline(call);

    std::vector<SftpDirEntry> to_read;
    for (Listing& listing : listings) {
      if (listing.error) {
        if (listing.folder == root) throw *listing.error;
        log::debug(log::kSftp, "pasta remota ignorada durante busca",
                   {{"path", listing.folder}, {"error", listing.error->message}});
        continue;
      }
      for (SftpDirEntry& entry : *listing.entries) {
        ++examined;
        if (examined > kSftpSearchMaxEntries || hits.size() >= kSftpSearchMaxHits) return finish();
        if (entry.kind == EntryKind::Directory) {
          if (!is_ignored_search_folder(entry.name)) queue.push_back(entry.path);
        } else if (entry.kind == EntryKind::Symlink) {
          continue;
        } else if (!contents) {
          std::string relative = relative_to(entry.path, prefix);
          if (text::to_lower(relative).find(needle) != std::string::npos) {
            hits.push_back(SftpSearchHit{entry.path, std::move(relative), std::nullopt, std::nullopt, {}});
          }
        } else if (entry.size && *entry.size <= kSftpSearchMaxFileBytes) {
          to_read.push_back(std::move(entry));
        }
      }
    }

    if (!contents) {
      if (hits.size() > hits_before) return finish();
      continue;
    }

    std::vector<FileRead> reads =
        run_bounded<SftpDirEntry, FileRead>(to_read, kReadsInFlight, [&](const SftpDirEntry& entry) {
          FileRead read{entry, std::nullopt};
          try {
            read.bytes = sftp_read_file_bytes(client, entry.path, entry.size, call);
          } catch (const AppError&) {
            // An unreadable file is skipped.
          }
          return read;
        });
    check_deadline(call);
    for (const FileRead& read : reads) {
      scan_file(read, needle, prefix, hits);
      if (hits.size() >= kSftpSearchMaxHits) return hits;
    }
  }
  return finish();
}

std::vector<SftpSearchHit> sftp_search(SftpClient& client, const std::string& root, std::string_view query,
                                       bool contents) {
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::milliseconds limit = contents ? kSftpSearchContentsLimit.get() : kSftpSearchPathLimit.get();
  const SftpCall call{deadline_after(limit), nullptr};
  std::vector<SftpSearchHit> hits;
  try {
    hits = search_remote_files(client, root, query, contents, call);
  } catch (const AppError&) {
    if (std::chrono::steady_clock::now() >= call.deadline) throw search_timeout_error();
    throw;
  }
  if (std::chrono::steady_clock::now() >= call.deadline) throw search_timeout_error();
  client.record_span("ssh.search", elapsed_ms(start), 0, 1, 0);
  log::debug(log::kSftp, "busca SSH concluída", {{"matches", hits.size()}});
  return hits;
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::SftpSearchHit> {
  using Form = Record<qv::SftpSearchHit, JsonForm>;
  static constexpr std::string_view name = "SftpSearchHit";
  static constexpr auto fields =
      std::tuple{Field{"path", &SftpSearchHit::path}, Field{"relativePath", &SftpSearchHit::relative_path},
                 Field{"line", &SftpSearchHit::line}, Field{"column", &SftpSearchHit::column},
                 Field{"preview", &SftpSearchHit::preview}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::SftpSearchHit)

}  // namespace qv::json
