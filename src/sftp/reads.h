// Whole remote files into memory within fixed size limits, with the size,
// time and content hash that a later save of the file expects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "json/codec_fwd.h"
#include "ssh/sftp_client.h"

namespace qv {

inline constexpr std::uint64_t kSftpTextReadLimit = 5'242'880;
inline constexpr std::uint64_t kSftpBinaryReadLimit = 26'214'400;

struct SftpTextFile {
  std::string path;
  std::string content;
  std::uint64_t size = 0;
  std::optional<std::string> modified_at;
  std::string content_hash;
};

struct SftpBinaryFile {
  std::string path;
  std::string content_base64;
  std::uint64_t size = 0;
  std::optional<std::string> modified_at;
  std::string content_hash;
};

// The bytes of the file. With an expected size, exactly that many bytes are
// read (none at all for 0); a file that ends sooner is file_changed. Throws
// AppError.
std::string sftp_read_file_bytes(SftpClient& client, const std::string& path,
                                 std::optional<std::uint64_t> expected_size, const SftpCall& call = {});
// Text for the editor; throws AppError (folder, size, decoding, SFTP).
SftpTextFile sftp_read_text_file(SftpClient& client, const std::string& path, const SftpCall& call = {});
// The bytes and the reported size (0 when none) within the binary limit.
std::pair<std::string, std::uint64_t> sftp_read_binary_file_bytes(SftpClient& client, const std::string& path);
SftpBinaryFile sftp_read_binary_file(SftpClient& client, const std::string& path);

// STAT, folder refusal and the size limit; the attributes on success.
SftpAttributes stat_readable_file(SftpClient& client, const std::string& path, std::uint64_t limit);

}  // namespace qv

template <>
struct qv::json::Codec<qv::SftpTextFile> : qv::json::Declared<qv::SftpTextFile> {};
QV_JSON_DECLARED(qv::SftpTextFile)

template <>
struct qv::json::Codec<qv::SftpBinaryFile> : qv::json::Declared<qv::SftpBinaryFile> {};
QV_JSON_DECLARED(qv::SftpBinaryFile)
