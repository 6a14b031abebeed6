// The small records and enumerations the stash, revision, integration,
// rebase and conflict commands exchange with the UI. Records are written with
// every key, in declaration order; enumerations are read exactly as spelled
// (letter case included), so a near miss never picks a neighbouring action.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec_fwd.h"

namespace qv {

// One stash as `git stash list` printed it.
struct GitStashEntry {
  std::string selector;
  std::string hash;
  std::string subject;
  std::string created_at;
};

// One resolved revision: the text as typed, the full lower-case commit id,
// its subject (URL credentials masked) and its parents, first parent first.
struct GitRevision {
  std::string revision;
  std::string hash;
  std::string subject;
  std::vector<std::string> parents;
};

enum class GitStashAction { Apply, Drop };

enum class GitIntegrationKind { Merge, Rebase, CherryPick };

enum class GitRebaseAction { Pick, Reword, Squash, Fixup, Drop };

// One commit of a visual rebase plan, or one step as the user arranged it.
struct GitRebaseStep {
  std::string hash;
  std::string subject;
  GitRebaseAction action = GitRebaseAction::Pick;
  std::optional<std::string> message;
};

// The plan shown before a visual rebase.
struct GitRebasePreview {
  GitRevision base;
  std::string head;
  std::vector<GitRebaseStep> commits;
};

// One index stage of a conflicted path.
struct GitConflictStage {
  std::uint8_t stage = 0;
  std::string object_id;
  std::string mode;
};

}  // namespace qv

template <>
struct qv::json::Codec<qv::GitStashEntry> : qv::json::Declared<qv::GitStashEntry> {};
QV_JSON_DECLARED(qv::GitStashEntry)

template <>
struct qv::json::Codec<qv::GitRevision> : qv::json::Declared<qv::GitRevision> {};
QV_JSON_DECLARED(qv::GitRevision)

template <>
struct qv::json::Codec<qv::GitStashAction> : qv::json::Declared<qv::GitStashAction> {};
QV_JSON_DECLARED(qv::GitStashAction)

template <>
struct qv::json::Codec<qv::GitIntegrationKind> : qv::json::Declared<qv::GitIntegrationKind> {};
QV_JSON_DECLARED(qv::GitIntegrationKind)

template <>
struct qv::json::Codec<qv::GitRebaseAction> : qv::json::Declared<qv::GitRebaseAction> {};
QV_JSON_DECLARED(qv::GitRebaseAction)

// Written with all four keys (an absent message as null). Read from an object
// whose members are examined in byte order of their keys, an unknown one
// refused, and only then missing ones reported; or from an array of exactly
// the four values.
template <>
struct qv::json::Codec<qv::GitRebaseStep> {
  static std::string expected() { return "struct GitRebaseStep"; }
  static qv::GitRebaseStep decode(const Node& node);
  static Json encode(const qv::GitRebaseStep& step);
};

template <>
struct qv::json::Codec<qv::GitRebasePreview> : qv::json::Declared<qv::GitRebasePreview> {};
QV_JSON_DECLARED(qv::GitRebasePreview)

template <>
struct qv::json::Codec<qv::GitConflictStage> : qv::json::Declared<qv::GitConflictStage> {};
QV_JSON_DECLARED(qv::GitConflictStage)
