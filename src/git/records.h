// The small records and enumerations the stash, revision, integration,
// rebase and conflict commands exchange with the UI. Records are written with
// every key, in declaration order; enumerations are read exactly as spelled
// (letter case included), so a near miss never picks a neighbouring action.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/decode.h"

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
struct qv::json::Codec<qv::GitStashEntry> : qv::json::Record<qv::GitStashEntry> {
  static constexpr std::string_view name = "GitStashEntry";
  static constexpr auto fields = std::tuple{qv::json::Field{"selector", &qv::GitStashEntry::selector},
                                            qv::json::Field{"hash", &qv::GitStashEntry::hash},
                                            qv::json::Field{"subject", &qv::GitStashEntry::subject},
                                            qv::json::Field{"createdAt", &qv::GitStashEntry::created_at}};
};

template <>
struct qv::json::Codec<qv::GitRevision> : qv::json::Record<qv::GitRevision> {
  static constexpr std::string_view name = "GitRevision";
  static constexpr auto fields = std::tuple{qv::json::Field{"revision", &qv::GitRevision::revision},
                                            qv::json::Field{"hash", &qv::GitRevision::hash},
                                            qv::json::Field{"subject", &qv::GitRevision::subject},
                                            qv::json::Field{"parents", &qv::GitRevision::parents}};
};

template <>
struct qv::json::Codec<qv::GitStashAction> : qv::json::Enum<qv::GitStashAction> {
  static constexpr std::string_view name = "GitStashAction";
  static constexpr std::array variants{std::pair{qv::GitStashAction::Apply, std::string_view("apply")},
                                       std::pair{qv::GitStashAction::Drop, std::string_view("drop")}};
};

template <>
struct qv::json::Codec<qv::GitIntegrationKind> : qv::json::Enum<qv::GitIntegrationKind> {
  static constexpr std::string_view name = "GitIntegrationKind";
  static constexpr std::array variants{
      std::pair{qv::GitIntegrationKind::Merge, std::string_view("merge")},
      std::pair{qv::GitIntegrationKind::Rebase, std::string_view("rebase")},
      std::pair{qv::GitIntegrationKind::CherryPick, std::string_view("cherry-pick")}};
};

template <>
struct qv::json::Codec<qv::GitRebaseAction> : qv::json::Enum<qv::GitRebaseAction> {
  static constexpr std::string_view name = "GitRebaseAction";
  static constexpr std::array variants{std::pair{qv::GitRebaseAction::Pick, std::string_view("pick")},
                                       std::pair{qv::GitRebaseAction::Reword, std::string_view("reword")},
                                       std::pair{qv::GitRebaseAction::Squash, std::string_view("squash")},
                                       std::pair{qv::GitRebaseAction::Fixup, std::string_view("fixup")},
                                       std::pair{qv::GitRebaseAction::Drop, std::string_view("drop")}};
};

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
struct qv::json::Codec<qv::GitRebasePreview> : qv::json::Record<qv::GitRebasePreview> {
  static constexpr std::string_view name = "GitRebasePreview";
  static constexpr auto fields = std::tuple{qv::json::Field{"base", &qv::GitRebasePreview::base},
                                            qv::json::Field{"head", &qv::GitRebasePreview::head},
                                            qv::json::Field{"commits", &qv::GitRebasePreview::commits}};
};

template <>
struct qv::json::Codec<qv::GitConflictStage> : qv::json::Record<qv::GitConflictStage> {
  static constexpr std::string_view name = "GitConflictStage";
  static constexpr auto fields = std::tuple{qv::json::Field{"stage", &qv::GitConflictStage::stage},
                                            qv::json::Field{"objectId", &qv::GitConflictStage::object_id},
                                            qv::json::Field{"mode", &qv::GitConflictStage::mode}};
};
