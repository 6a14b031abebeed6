#include "git/records.h"

#include <algorithm>
#include <array>
#include <tuple>

#include "json/declared_forms.h"

namespace qv::json {
namespace {

constexpr std::array<std::string_view, 4> kStepKeys{"hash", "subject", "action", "message"};

// Written as a plain record: all four keys, an absent message as null.
struct StepForm {
  static constexpr std::string_view name = "GitRebaseStep";
  static constexpr auto fields =
      std::tuple{Field{"hash", &GitRebaseStep::hash}, Field{"subject", &GitRebaseStep::subject},
                 Field{"action", &GitRebaseStep::action}, Field{"message", &GitRebaseStep::message}};
};

void decode_step_member(const Node& member, std::size_t index, GitRebaseStep& out) {
  switch (index) {
    case 0: out.hash = Codec<std::string>::decode(member); break;
    case 1: out.subject = Codec<std::string>::decode(member); break;
    case 2: out.action = Codec<GitRebaseAction>::decode(member); break;
    default: out.message = Codec<std::optional<std::string>>::decode(member); break;
  }
}

}  // namespace

GitRebaseStep Codec<GitRebaseStep>::decode(const Node& node) {
  const Json& value = node.value();
  GitRebaseStep out;
  if (value.is_array()) {
    for (std::size_t i = 0; i < kStepKeys.size(); ++i) {
      if (i >= value.size()) node.invalid_length(value.size(), "struct GitRebaseStep with 4 elements");
      decode_step_member(Node(value[i], node, i), i, out);
    }
    if (value.size() > kStepKeys.size()) node.too_many_elements(kStepKeys.size());
    return out;
  }
  if (!value.is_object()) node.invalid_type(expected());

  // The UI's arguments reach the reader as a map sorted by key, so members
  // are examined in that order whatever order the text had.
  std::vector<std::pair<std::string_view, const Json*>> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::array<bool, kStepKeys.size()> seen{};
  const bool check_duplicates = node.source() && node.source()->duplicates && !node.source()->duplicates->empty();
  for (const auto& [key, member] : members) {
    const auto found = std::find(kStepKeys.begin(), kStepKeys.end(), key);
    if (found == kStepKeys.end()) node.unknown_field(key, kStepKeys);
    if (check_duplicates && node.has_duplicate(key)) node.duplicate_field(key);
    const auto index = static_cast<std::size_t>(found - kStepKeys.begin());
    decode_step_member(Node(*member, node, key), index, out);
    seen[index] = true;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!seen[i]) node.missing_field(kStepKeys[i]);
  }
  return out;
}

Json Codec<GitRebaseStep>::encode(const GitRebaseStep& step) { return Record<GitRebaseStep, StepForm>::encode(step); }

}  // namespace qv::json

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::GitStashEntry> {
  using Form = Record<qv::GitStashEntry, JsonForm>;
  static constexpr std::string_view name = "GitStashEntry";
  static constexpr auto fields = std::tuple{qv::json::Field{"selector", &qv::GitStashEntry::selector},
                                            qv::json::Field{"hash", &qv::GitStashEntry::hash},
                                            qv::json::Field{"subject", &qv::GitStashEntry::subject},
                                            qv::json::Field{"createdAt", &qv::GitStashEntry::created_at}};
};

template <>
struct JsonForm<qv::GitRevision> {
  using Form = Record<qv::GitRevision, JsonForm>;
  static constexpr std::string_view name = "GitRevision";
  static constexpr auto fields = std::tuple{
      qv::json::Field{"revision", &qv::GitRevision::revision}, qv::json::Field{"hash", &qv::GitRevision::hash},
      qv::json::Field{"subject", &qv::GitRevision::subject}, qv::json::Field{"parents", &qv::GitRevision::parents}};
};

template <>
struct JsonForm<qv::GitStashAction> {
  using Form = Enum<qv::GitStashAction, JsonForm>;
  static constexpr std::string_view name = "GitStashAction";
  static constexpr std::array variants{std::pair{qv::GitStashAction::Apply, std::string_view("apply")},
                                       std::pair{qv::GitStashAction::Drop, std::string_view("drop")}};
};

template <>
struct JsonForm<qv::GitIntegrationKind> {
  using Form = Enum<qv::GitIntegrationKind, JsonForm>;
  static constexpr std::string_view name = "GitIntegrationKind";
  static constexpr std::array variants{std::pair{qv::GitIntegrationKind::Merge, std::string_view("merge")},
                                       std::pair{qv::GitIntegrationKind::Rebase, std::string_view("rebase")},
                                       std::pair{qv::GitIntegrationKind::CherryPick, std::string_view("cherry-pick")}};
};

template <>
struct JsonForm<qv::GitRebaseAction> {
  using Form = Enum<qv::GitRebaseAction, JsonForm>;
  static constexpr std::string_view name = "GitRebaseAction";
  static constexpr std::array variants{std::pair{qv::GitRebaseAction::Pick, std::string_view("pick")},
                                       std::pair{qv::GitRebaseAction::Reword, std::string_view("reword")},
                                       std::pair{qv::GitRebaseAction::Squash, std::string_view("squash")},
                                       std::pair{qv::GitRebaseAction::Fixup, std::string_view("fixup")},
                                       std::pair{qv::GitRebaseAction::Drop, std::string_view("drop")}};
};

template <>
struct JsonForm<qv::GitRebasePreview> {
  using Form = Record<qv::GitRebasePreview, JsonForm>;
  static constexpr std::string_view name = "GitRebasePreview";
  static constexpr auto fields = std::tuple{qv::json::Field{"base", &qv::GitRebasePreview::base},
                                            qv::json::Field{"head", &qv::GitRebasePreview::head},
                                            qv::json::Field{"commits", &qv::GitRebasePreview::commits}};
};

template <>
struct JsonForm<qv::GitConflictStage> {
  using Form = Record<qv::GitConflictStage, JsonForm>;
  static constexpr std::string_view name = "GitConflictStage";
  static constexpr auto fields = std::tuple{qv::json::Field{"stage", &qv::GitConflictStage::stage},
                                            qv::json::Field{"objectId", &qv::GitConflictStage::object_id},
                                            qv::json::Field{"mode", &qv::GitConflictStage::mode}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitStashEntry)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitRevision)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitStashAction)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitIntegrationKind)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitRebaseAction)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitRebasePreview)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitConflictStage)

}  // namespace qv::json
