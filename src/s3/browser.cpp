#include "s3/browser.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <set>

#include "curl_transport/transport.h"
#include "errors/error_mapping.h"
#include "json/declared_forms.h"
#include "performance/performance.h"
#include "runtime/fd_io.h"
#include "runtime/working_file.h"
#include "s3/client.h"
#include "s3/errors.h"
#include "text/local_path.h"
#include "text/time_text.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "text/uuid.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

std::string system_text(int error_number) { return io_error_from_errno(error_number).text; }

std::string file_name_with_suffix(std::string_view name, std::string_view suffix) {
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  return fmt::format("{}.{}", stem, suffix);
}

// A key the client could not send safely is the caller's mistake, told in
// words, rather than a request that fails to build.
void require_object_key(std::string_view key) {
  switch (s3_object_key_fault(key)) {
    case S3KeyFault::None:
      return;
    case S3KeyFault::Empty:
      throw validation_error("Informe a chave do objeto S3.");
    case S3KeyFault::DotSegment:
      throw validation_error("Chave do objeto S3 inválida: segmentos \".\" e \"..\" não são aceitos.");
  }
}

}  // namespace

std::string normalize_s3_prefix(std::string_view prefix) {
  const std::size_t first = prefix.find_first_not_of('/');
  if (first == std::string_view::npos) return "";
  std::string out(prefix.substr(first));
  if (prefix.back() != '/') out.push_back('/');
  return out;
}

std::vector<S3ObjectEntry> list_s3_entries(const S3ConnectionConfig& config, std::string_view prefix,
                                           const CancellationToken* cancel) {
  S3Client client = build_s3_client(config, cancel);
  const std::string level = normalize_s3_prefix(prefix);
  std::vector<S3ObjectEntry> entries;
  std::optional<std::string> token;
  std::set<std::string> tokens_seen;
  while (true) {
    S3ListPage page;
    try {
      page = client.list_objects_v2(level, "/", token);
    } catch (const S3Failure& failure) {
      throw map_s3_list_error(failure);
    }
    for (std::optional<std::string>& common : page.common_prefixes) {
      if (!common || !common->starts_with(level)) continue;
      std::string_view name = std::string_view(*common).substr(level.size());
      while (!name.empty() && name.back() == '/') name.remove_suffix(1);
      if (name.empty()) continue;
      entries.push_back(S3ObjectEntry{std::string(name), std::move(*common), S3EntryKind::Folder, std::nullopt,
                                      std::nullopt});
    }
    for (S3ListedObject& object : page.contents) {
      if (!object.key || object.key->size() <= level.size() || !object.key->starts_with(level)) continue;
      const std::string_view name = std::string_view(*object.key).substr(level.size());
      if (name.find('/') != std::string_view::npos) continue;
      std::optional<std::string> modified;
      if (object.last_modified) modified = text::rfc3339_seconds(*object.last_modified);
      entries.push_back(
          S3ObjectEntry{std::string(name), std::move(*object.key), S3EntryKind::File, object.size, std::move(modified)});
    }
    if (!page.is_truncated || !page.next_continuation_token) break;
    // A service that hands back a token it already gave would list forever.
    if (!tokens_seen.insert(*page.next_continuation_token).second) {
      throw internal_error("listagem S3 repetiu um token de continuação");
    }
    token = std::move(page.next_continuation_token);
  }

  std::vector<std::pair<std::pair<int, std::string>, std::size_t>> order;
  order.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    order.push_back({{entries[i].kind == S3EntryKind::Folder ? 0 : 1, text::to_lower(entries[i].name)}, i});
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<S3ObjectEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& [key, index] : order) sorted.push_back(std::move(entries[index]));
  return sorted;
}

LatencySample probe_s3_bucket(const S3ConnectionConfig& config, PerformanceRecorder& performance) {
  S3Client client = build_s3_client(config);
  // The probe times the request; loading the transport at its first use in
  // the process (about 100 ms) is set-up like building the client.
  client.prepare_transport();
  const Clock::time_point start = Clock::now();
  try {
    client.head_bucket(start + kS3HealthProbeWait.get());
  } catch (const S3Failure& failure) {
    if (failure.deadline_passed) throw timeout_error();
    throw map_s3_head_error(failure);
  }
  LatencySample sample;
  sample.rtt_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  performance.record("s3.health_probe", sample.rtt_ms, 0, 1, 1);
  sample.sampled_at_ms = unix_time_ms();
  return sample;
}

AppError invalid_local_path_error() { return validation_error("Caminho local inválido."); }

std::optional<std::string> s3_upload_key(std::string_view prefix, std::string_view local_path) {
  const text::LocalPathParts parts = text::split_local_path(local_path);
  if (!parts.name || !text::is_valid_utf8(*parts.name)) return std::nullopt;
  if (!prefix.empty() && prefix.back() != '/') return fmt::format("{}/{}", prefix, *parts.name);
  return fmt::format("{}{}", prefix, *parts.name);
}

void upload_s3_object_from_file(const S3ConnectionConfig& config, std::string_view key, std::string_view local_path) {
  require_object_key(key);
  S3Client client = build_s3_client(config);
  const std::string path(local_path);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    throw internal_error(fmt::format("falha ao ler o tamanho do arquivo local: {}", system_text(errno)));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  try {
    client.put_object(key, [&path, size] { return http::file_body(path, size); });
  } catch (const S3Failure& failure) {
    throw map_s3_put_error(failure);
  }
}

void put_s3_object_from_memory(const S3ConnectionConfig& config, std::string_view key, std::string_view content,
                               const CancellationToken* cancel) {
  require_object_key(key);
  S3Client client = build_s3_client(config, cancel);
  try {
    client.put_object(key, [content] { return http::memory_body(content); });
  } catch (const S3Failure& failure) {
    throw map_s3_put_error(failure);
  }
}

void delete_s3_object(const S3ConnectionConfig& config, std::string_view key, const CancellationToken* cancel) {
  require_object_key(key);
  S3Client client = build_s3_client(config, cancel);
  try {
    client.delete_object(key);
  } catch (const S3Failure& failure) {
    throw map_s3_delete_error(failure);
  }
}

std::optional<std::string> s3_download_temp_path(std::string_view local_path, std::string_view uuid) {
  const text::LocalPathParts parts = text::split_local_path(local_path);
  if (!parts.name || !parts.parent) return std::nullopt;
  return text::join_local_path(*parts.parent,
                               file_name_with_suffix(*parts.name, fmt::format("quorvalent-download-{}", uuid)));
}

void download_s3_object_to_file(const S3ConnectionConfig& config, std::string_view key, std::string_view local_path) {
  // A path without a final name has nowhere to put the temporary file:
  // refused before anything is sent.
  if (!s3_download_temp_path(local_path, "")) throw invalid_local_path_error();
  require_object_key(key);
  const std::string destination(local_path);
  S3Client client = build_s3_client(config);

  // The temporary file, once created by us; removed unless it was renamed.
  WorkingFile temporary;

  S3ObjectSink sink;
  sink.on_head = [&](const http::ResponseHead&) {
    // The name is ours alone, never a link or a file someone else placed
    // there (which must then not be removed either).
    if (const int error = temporary.create(*s3_download_temp_path(local_path, text::new_uuid_v4()))) {
      throw app_error_from_io(io_error_from_errno(error));
    }
  };
  sink.on_body = [&](std::string_view bytes) {
    if (const int error = write_all_fd(temporary.fd(), bytes)) throw app_error_from_io(io_error_from_errno(error));
  };
  try {
    client.get_object(key, sink);
  } catch (const S3Failure& failure) {
    if (!failure.during_body) throw map_s3_get_error(failure);
    const IoErrorKind kind =
        failure.category == S3FailureCategory::Timeout ? IoErrorKind::TimedOut : IoErrorKind::Other;
    throw app_error_from_io(io_error(kind, failure.diagnostic()));
  }
  // An object has no permission bits: the file gets a new file's.
  if (const int error = temporary.place(destination, WorkingFile::Flush::None)) {
    throw app_error_from_io(io_error_from_errno(error));
  }
}

std::string read_s3_object_text(const S3ConnectionConfig& config, std::string_view key, std::uint64_t limit,
                                const CancellationToken* cancel) {
  require_object_key(key);
  S3Client client = build_s3_client(config, cancel);
  // Reading stops at the first byte past the limit.
  const std::uint64_t keep_at_most = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  std::string content;
  S3ObjectSink sink;
  sink.on_head = [&](const http::ResponseHead& head) {
    std::int64_t declared = 0;
    if (const std::string* length = head.find("content-length")) {
      declared = std::strtoll(length->c_str(), nullptr, 10);
    }
    const auto signed_limit = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));
    if (declared > signed_limit) throw file_too_large_error(static_cast<std::uint64_t>(declared), limit);
  };
  sink.on_body = [&](std::string_view bytes) {
    const std::uint64_t room = keep_at_most - content.size();
    content.append(bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()))));
    if (content.size() > limit) throw file_too_large_error(content.size(), limit);
  };
  try {
    client.get_object(key, sink);
  } catch (const S3Failure& failure) {
    if (failure.during_body) throw internal_error(failure.diagnostic());
    throw map_s3_get_error(failure);
  }
  if (!text::is_valid_utf8(content)) throw binary_file_error();
  return content;
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::S3EntryKind> {
  using Form = Enum<qv::S3EntryKind, JsonForm>;
  static constexpr std::string_view name = "S3EntryKind";
  static constexpr std::array variants{
      std::pair{S3EntryKind::File, std::string_view("file")},
      std::pair{S3EntryKind::Folder, std::string_view("folder")},
  };
};

template <>
struct JsonForm<qv::S3ObjectEntry> {
  using Form = Record<qv::S3ObjectEntry, JsonForm>;
  using R = qv::S3ObjectEntry;
  static constexpr std::string_view name = "S3ObjectEntry";
  static constexpr auto fields = std::tuple{
      Field{"name", &R::name},
      Field{"key", &R::key},
      Field{"kind", &R::kind},
      Field{"size", &R::size},
      Field{"modifiedAt", &R::modified_at},
  };
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::S3EntryKind)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::S3ObjectEntry)

}  // namespace qv::json
