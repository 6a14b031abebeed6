// What the S3 browser does with a loaded profile: list one folder level,
// probe the bucket, upload a local file, download an object to a local file,
// delete an object; and for the agent's bucket tools, read an object as text
// and write one from memory. Every call builds its own client; failures are
// thrown as AppError. The calls that take a cancellation token stop at their
// current wait once it fires, with a canceled error.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/app_error.h"
#include "json/codec_fwd.h"
#include "performance/latency.h"
#include "runtime/cancellation.h"
#include "runtime/waits.h"
#include "s3/config.h"

namespace qv {

class PerformanceRecorder;

inline constexpr NamedWait kS3HealthProbeWait{"s3.health_probe", std::chrono::seconds(5)};

// Leading "/" removed; empty stays empty; otherwise it ends with "/" (one is
// added when the prefix did not end with one).
std::string normalize_s3_prefix(std::string_view prefix);

enum class S3EntryKind { File, Folder };

struct S3ObjectEntry {
  std::string name;
  std::string key;
  S3EntryKind kind = S3EntryKind::File;
  std::optional<std::int64_t> size;
  // "2024-05-01T12:00:00+00:00", whole seconds.
  std::optional<std::string> modified_at;
};

// The folders directly below the (normalised) prefix, then the objects at it,
// gathered over every page: folders before files, each by the lower-cased
// name byte by byte, equal names in the order they came.
std::vector<S3ObjectEntry> list_s3_entries(const S3ConnectionConfig& config, std::string_view prefix,
                                           const CancellationToken* cancel = nullptr);

// One HeadBucket, bounded by 5 seconds (timeout_error); records the span
// "s3.health_probe" on success.
LatencySample probe_s3_bucket(const S3ConnectionConfig& config, PerformanceRecorder& performance);

// "Caminho local inválido.": a local path without a final name.
AppError invalid_local_path_error();

// The object key of an upload: `prefix`, "/" unless it is empty or already
// ends with one, and the last component of `local_path`. None when the path
// has no final name ("", "/", ".", a final "..") or it is not UTF-8.
std::optional<std::string> s3_upload_key(std::string_view prefix, std::string_view local_path);

// Every call below that names an object first refuses, as a validation
// error, a key that is empty or only "/" ("Informe a chave do objeto S3.")
// or that has a "." or ".." segment, which a server or proxy on the way could
// resolve to another object or another bucket; nothing is sent for it.

// PutObject of the file's content, read while it is sent (and read again for
// a retry). A file that is not a regular file, or that changes size while it
// is sent, fails the call; no partial object is stored.
void upload_s3_object_from_file(const S3ConnectionConfig& config, std::string_view key, std::string_view local_path);
void put_s3_object_from_memory(const S3ConnectionConfig& config, std::string_view key, std::string_view content,
                               const CancellationToken* cancel = nullptr);
void delete_s3_object(const S3ConnectionConfig& config, std::string_view key,
                      const CancellationToken* cancel = nullptr);

// The temporary file of a download beside its destination: the last
// component's extension replaced by "quorvalent-download-<uuid>" (a leading
// "." does not begin an extension). None without a final name.
std::optional<std::string> s3_download_temp_path(std::string_view local_path, std::string_view uuid);

// Streams the object into the temporary file, then renames it over
// `local_path`; on any failure the temporary file is removed and the
// destination is untouched.
void download_s3_object_to_file(const S3ConnectionConfig& config, std::string_view key, std::string_view local_path);

// The whole object as UTF-8 text: file_too_large_error above `limit` bytes
// (declared or received; reading stops at limit + 1), binary_file_error when
// it is not UTF-8.
std::string read_s3_object_text(const S3ConnectionConfig& config, std::string_view key, std::uint64_t limit,
                                const CancellationToken* cancel = nullptr);

}  // namespace qv

template <>
struct qv::json::Codec<qv::S3EntryKind> : qv::json::Declared<qv::S3EntryKind> {};
QV_JSON_DECLARED(qv::S3EntryKind)

template <>
struct qv::json::Codec<qv::S3ObjectEntry> : qv::json::Declared<qv::S3ObjectEntry> {};
QV_JSON_DECLARED(qv::S3ObjectEntry)
