// The two light questions about a target: where HEAD stands (git_head, which
// shares the status snapshots' generation counter) and whether the folder is
// a repository with how many changed entries (git_detect).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "git/detection.h"
#include "json/codec_fwd.h"

namespace qv {

struct GitHeadSnapshot {
  std::uint64_t generation = 0;
  std::uint64_t generated_at_ms = 0;
  bool repository = false;
  std::optional<std::string> root;
  std::optional<std::string> branch;
  std::optional<std::string> head;
  std::uint64_t duration_ms = 0;
};

struct GitDetection {
  bool repository = false;
  std::optional<std::string> root;
  std::optional<std::string> branch;
  // Entries of git's status, untracked files one by one.
  std::uint64_t changes = 0;
};

// Uses the SSH root cache; one status call without untracked files.
GitHeadSnapshot read_git_head(const GitContext& git, const Place& target, std::string_view workspace_folder);

// Always detects the root anew and lists untracked files in full.
GitDetection detect_git_repository(const GitContext& git, const Place& target, std::string_view workspace_folder);

}  // namespace qv

template <>
struct qv::json::Codec<qv::GitHeadSnapshot> : qv::json::Declared<qv::GitHeadSnapshot> {};
QV_JSON_DECLARED(qv::GitHeadSnapshot)

template <>
struct qv::json::Codec<qv::GitDetection> : qv::json::Declared<qv::GitDetection> {};
QV_JSON_DECLARED(qv::GitDetection)
