// Finding files under a remote folder by path or by a text inside them,
// breadth first, within fixed limits of time, entries and hits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec_fwd.h"
#include "runtime/waits.h"
#include "ssh/sftp_client.h"

namespace qv {

inline constexpr NamedWait kSftpSearchPathLimit{"sftp.search.path", std::chrono::seconds(8)};
inline constexpr NamedWait kSftpSearchContentsLimit{"sftp.search.contents", std::chrono::seconds(15)};
inline constexpr std::size_t kSftpSearchMaxEntries = 10'000;
inline constexpr std::size_t kSftpSearchMaxHits = 200;
inline constexpr std::uint64_t kSftpSearchMaxFileBytes = 1'048'576;

struct SftpSearchHit {
  std::string path;
  std::string relative_path;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  std::string preview;
};

bool is_ignored_search_folder(std::string_view name);

// The walk; every request is bounded by `call`. Throws AppError, the
// time-out error once the call's deadline has passed.
std::vector<SftpSearchHit> search_remote_files(SftpClient& client, const std::string& root, std::string_view query,
                                               bool contents, const SftpCall& call = {});

// The walk under the time limit of its mode, with its span and log.
std::vector<SftpSearchHit> sftp_search(SftpClient& client, const std::string& root, std::string_view query,
                                       bool contents);

}  // namespace qv

template <>
struct qv::json::Codec<qv::SftpSearchHit> : qv::json::Declared<qv::SftpSearchHit> {};
QV_JSON_DECLARED(qv::SftpSearchHit)
