#include "sftp/reads.h"

#include <chrono>

#include "errors/error_mapping.h"
#include "json/declared_forms.h"
#include "runtime/deadline.h"
#include "sftp/errors.h"
#include "sftp/remote_values.h"
#include "text/base64.h"
#include "text_encoding/text_encoding.h"

namespace qv {
namespace {

// A folder (by its directory bit, which sockets and block devices share), or
// a FIFO or character device: a FIFO reports 0 bytes and would read as an
// empty file that a save then replaces.
void refuse_wrong_kind(const SftpAttributes& attributes) {
  if (is_folder_attributes(attributes) || (attributes.permissions && !attributes.is_regular())) {
    throw not_a_file_error();
  }
}

}  // namespace

std::string sftp_read_file_bytes(SftpClient& client, const std::string& path,
                                 std::optional<std::uint64_t> expected_size, const SftpCall& call) {
  const auto start = std::chrono::steady_clock::now();
  refuse_unsendable_path(path);
  if (expected_size && *expected_size == 0) {
    client.record_span("ssh.sftp.read", elapsed_ms(start), 0, 1, 0);
    return {};
  }
  if (!expected_size) {
    std::string bytes;
    try {
      ScopedSftpHandle file(client, client.open_for_reading(path, call));
      while (auto piece = client.read(file.get(), bytes.size(), client.max_read_length(), call)) {
        if (piece->empty()) break;
        bytes += *piece;
      }
    } catch (const SftpError& error) {
      throw map_sftp_error(error, path);
    }
    client.record_span("ssh.sftp.read", elapsed_ms(start), bytes.size(), 1, 2);
    return bytes;
  }

  std::optional<ScopedSftpHandle> file;
  try {
    file.emplace(client, client.open_for_reading(path, call));
  } catch (const SftpError& error) {
    throw map_sftp_error(error, path);
  }
  const std::uint64_t size = *expected_size;
  std::string bytes(size, '\0');
  std::uint64_t filled = 0;
  while (filled < size) {
    std::optional<std::string> piece;
    try {
      const std::uint64_t missing = size - filled;
      const auto ask = static_cast<std::uint32_t>(std::min<std::uint64_t>(missing, UINT32_MAX));
      piece = client.read(file->get(), filled, ask, call);
    } catch (const SftpError&) {
      throw connection_interrupted_error();
    }
    if (!piece || piece->empty()) throw file_changed_error(path);
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(piece->size(), size - filled));
    bytes.replace(filled, take, piece->data(), take);
    filled += take;
  }
  client.record_span("ssh.sftp.read", elapsed_ms(start), size, 1, 2);
  return bytes;
}

SftpAttributes stat_readable_file(SftpClient& client, const std::string& path, std::uint64_t limit) {
  refuse_unsendable_path(path);
  SftpAttributes attributes;
  try {
    attributes = client.stat(path);
  } catch (const SftpError& error) {
    throw map_sftp_error(error, path);
  }
  refuse_wrong_kind(attributes);
  const std::uint64_t size = attributes.size.value_or(0);
  if (size > limit) throw file_too_large_error(size, limit);
  return attributes;
}

SftpTextFile sftp_read_text_file(SftpClient& client, const std::string& path, const SftpCall& call) {
  const auto start = std::chrono::steady_clock::now();
  refuse_unsendable_path(path);
  SftpAttributes attributes;
  try {
    attributes = client.stat(path, call);
  } catch (const SftpError& error) {
    throw map_sftp_error(error, path);
  }
  client.record_span("ssh.sftp.stat", elapsed_ms(start), 0, 1, 1);
  refuse_wrong_kind(attributes);
  const std::uint64_t size = attributes.size.value_or(0);
  if (size > kSftpTextReadLimit) throw file_too_large_error(size, kSftpTextReadLimit);

  const std::string bytes = sftp_read_file_bytes(client, path, attributes.size, call);
  SftpTextFile file;
  file.content_hash = content_sha256(bytes);
  file.content = decode_text_bytes(bytes).text;
  file.size = size;
  file.modified_at = format_remote_mtime(attributes.mtime);
  file.path = path;
  client.record_span("ssh.file.read", elapsed_ms(start), size, 1, 3);
  return file;
}

std::pair<std::string, std::uint64_t> sftp_read_binary_file_bytes(SftpClient& client, const std::string& path) {
  const SftpAttributes attributes = stat_readable_file(client, path, kSftpBinaryReadLimit);
  std::string bytes = sftp_read_file_bytes(client, path, attributes.size);
  return {std::move(bytes), attributes.size.value_or(0)};
}

SftpBinaryFile sftp_read_binary_file(SftpClient& client, const std::string& path) {
  const SftpAttributes attributes = stat_readable_file(client, path, kSftpBinaryReadLimit);
  const std::string bytes = sftp_read_file_bytes(client, path, attributes.size);
  SftpBinaryFile file;
  file.path = path;
  file.content_base64 = text::base64_encode(bytes);
  file.size = attributes.size.value_or(0);
  file.modified_at = format_remote_mtime(attributes.mtime);
  file.content_hash = content_sha256(bytes);
  return file;
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::SftpTextFile> {
  using Form = Record<qv::SftpTextFile, JsonForm>;
  static constexpr std::string_view name = "SftpTextFile";
  static constexpr auto fields = std::tuple{
      Field{"path", &SftpTextFile::path}, Field{"content", &SftpTextFile::content}, Field{"size", &SftpTextFile::size},
      Field{"modifiedAt", &SftpTextFile::modified_at}, Field{"contentHash", &SftpTextFile::content_hash}};
};

template <>
struct JsonForm<qv::SftpBinaryFile> {
  using Form = Record<qv::SftpBinaryFile, JsonForm>;
  static constexpr std::string_view name = "SftpBinaryFile";
  static constexpr auto fields =
      std::tuple{Field{"path", &SftpBinaryFile::path}, Field{"contentBase64", &SftpBinaryFile::content_base64},
                 Field{"size", &SftpBinaryFile::size}, Field{"modifiedAt", &SftpBinaryFile::modified_at},
                 Field{"contentHash", &SftpBinaryFile::content_hash}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::SftpTextFile)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SftpBinaryFile)

}  // namespace qv::json
