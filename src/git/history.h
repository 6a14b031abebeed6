// The most recent commits reachable from HEAD, newest first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "git/detection.h"
#include "json/codec_fwd.h"

namespace qv {

struct GitHistoryEntry {
  std::string hash;
  std::string short_hash;
  std::string author_name;
  std::string author_email;
  std::string authored_at;
  std::string subject;
};

// One entry per record of exactly six fields; other records are skipped.
std::vector<GitHistoryEntry> split_git_history_records(std::string_view text);

// `limit` is clamped to 1..200. A repository without commits gives no entries.
std::vector<GitHistoryEntry> load_git_history(const GitContext& git, const Place& target,
                                              std::string_view workspace_folder, std::uint16_t limit);

}  // namespace qv

template <>
struct qv::json::Codec<qv::GitHistoryEntry> : qv::json::Declared<qv::GitHistoryEntry> {};
QV_JSON_DECLARED(qv::GitHistoryEntry)
