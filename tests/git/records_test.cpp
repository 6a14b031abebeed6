// The JSON forms of the stash, revision, integration and rebase records: how
// they are written and what their decoders accept and refuse.
#include "git/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/decode.h"
#include "json/json.h"

namespace qv {
namespace {

// The decoder's reason for refusing `text` as a T, or "" when it decodes.
template <class T>
std::string refusal(const std::string& text) {
  try {
    json::decode_value<T>(Json::parse(text));
    return "";
  } catch (const json::Error& error) {
    return error.reason();
  }
}

TEST(GitRecords, EnumerationsTakeExactlyTheirNames) {
  EXPECT_EQ(json::decode_value<GitStashAction>(Json("drop")), GitStashAction::Drop);
  EXPECT_EQ(json::decode_value<GitIntegrationKind>(Json("cherry-pick")), GitIntegrationKind::CherryPick);
  EXPECT_EQ(json::decode_value<GitRebaseAction>(Json::parse(R"({"fixup":null})")), GitRebaseAction::Fixup);

  struct Case {
    std::string text;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {R"("pop")", "unknown variant `pop`, expected `apply` or `drop`"},
           {R"("Apply")", "unknown variant `Apply`, expected `apply` or `drop`"},
           {"1", "invalid type: integer `1`, expected string or map"},
       }) {
    EXPECT_EQ(refusal<GitStashAction>(c.text), c.reason) << c.text;
  }
  for (const std::string text : {R"("cherry_pick")", R"("cherrypick")", R"("Merge")"}) {
    EXPECT_NE(refusal<GitIntegrationKind>(text).find("expected one of `merge`, `rebase`, `cherry-pick`"),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(refusal<GitRebaseAction>(R"("Pick")"),
            "unknown variant `Pick`, expected one of `pick`, `reword`, `squash`, `fixup`, `drop`");
  EXPECT_EQ(refusal<GitRebaseAction>(R"({"pick":1})"), "invalid type: integer `1`, expected unit variant");
}

TEST(GitRecords, RebaseStepsDecodeFromObjectsAndFourElementArrays) {
  const GitRebaseStep object = json::decode_value<GitRebaseStep>(
      Json::parse(R"({"action":"reword","subject":"","hash":"abc","message":"novo"})"));
  EXPECT_EQ(object.hash, "abc");
  EXPECT_EQ(object.subject, "");
  EXPECT_EQ(object.action, GitRebaseAction::Reword);
  EXPECT_EQ(object.message, "novo");
  EXPECT_EQ(json::decode_value<GitRebaseStep>(Json::parse(R"({"hash":"h","subject":"s","action":"drop"})")).message,
            std::nullopt);
  EXPECT_EQ(
      json::decode_value<GitRebaseStep>(Json::parse(R"({"hash":"h","subject":"s","action":"drop","message":null})"))
          .message,
      std::nullopt);
  const GitRebaseStep array = json::decode_value<GitRebaseStep>(Json::parse(R"(["h","s",{"squash":null},null])"));
  EXPECT_EQ(array.action, GitRebaseAction::Squash);
  EXPECT_EQ(array.message, std::nullopt);

  struct Case {
    std::string text;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"hash":"h","subject":"s","action":"pick","zeta":1})",
            "unknown field `zeta`, expected one of `hash`, `subject`, `action`, `message`"},
           // Keys are examined in byte order: "action" comes before "extra",
           // and an unknown key comes before a missing one.
           {R"({"extra":1,"action":"Pick"})",
            "unknown variant `Pick`, expected one of `pick`, `reword`, `squash`, `fixup`, `drop`"},
           {R"({"subject":"s","extra":1})",
            "unknown field `extra`, expected one of `hash`, `subject`, `action`, `message`"},
           {R"({"action":"pick"})", "missing field `hash`"},
           {R"({"hash":"h","action":"pick"})", "missing field `subject`"},
           {R"({"hash":"h","subject":"s"})", "missing field `action`"},
           {R"({"hash":1,"subject":"s","action":"pick"})", "invalid type: integer `1`, expected a string"},
           {R"({"hash":"h","subject":"s","action":"pick","message":2})",
            "invalid type: integer `2`, expected a string"},
           {R"({"hash":"h","subject":"s","action":5})", "invalid type: integer `5`, expected string or map"},
           {R"(["h","s","pick"])", "invalid length 3, expected struct GitRebaseStep with 4 elements"},
           {R"(["h","s","pick",null,1])", "invalid length 5, expected fewer elements in array"},
           {R"("pick")", "invalid type: string \"pick\", expected struct GitRebaseStep"},
       }) {
    EXPECT_EQ(refusal<GitRebaseStep>(c.text), c.reason) << c.text;
  }
  EXPECT_EQ(refusal<std::vector<GitRebaseStep>>("{}"), "invalid type: map, expected a sequence");
}

TEST(GitRecords, RecordsWriteEveryKeyInOrder) {
  EXPECT_EQ(json::encode(GitStashEntry{"stash@{0}", "abc", "WIP", "2024-01-02T03:04:05+00:00"}).dump(),
            R"({"selector":"stash@{0}","hash":"abc","subject":"WIP","createdAt":"2024-01-02T03:04:05+00:00"})");
  EXPECT_EQ(json::encode(GitRevision{"main", "abc", "root", {}}).dump(),
            R"({"revision":"main","hash":"abc","subject":"root","parents":[]})");
  EXPECT_EQ(json::encode(GitRebaseStep{"abc", "s", GitRebaseAction::Pick, std::nullopt}).dump(),
            R"({"hash":"abc","subject":"s","action":"pick","message":null})");
  EXPECT_EQ(json::encode(GitConflictStage{2, "0123", "100644"}).dump(),
            R"({"stage":2,"objectId":"0123","mode":"100644"})");
  const GitRebasePreview preview{GitRevision{"v1", "b", "base", {"p"}}, "h",
                                 {GitRebaseStep{"c", "one", GitRebaseAction::Pick, std::nullopt}}};
  EXPECT_EQ(json::encode(preview).dump(),
            R"({"base":{"revision":"v1","hash":"b","subject":"base","parents":["p"]},"head":"h",)"
            R"("commits":[{"hash":"c","subject":"one","action":"pick","message":null}]})");
}

}  // namespace
}  // namespace qv
