#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/command_args.h"
#include "json/parse.h"
#include "place/wire.h"

namespace qv {
namespace {

enum class Form { GitTarget, Descriptor };

struct WireCase {
  const char* name;
  Form form;
  const char* json;
  std::optional<Place> expected;
  // When refused: the reason after the invoke layer's framing.
  const char* reason;
};

// Decodes `key` of a one-key argument object in the given form.
Place decode(Form form, const char* key, const Json& payload) {
  const json::CommandArgs args("place_test", payload);
  if (form == Form::GitTarget) return args.get<GitTargetForm>(key).place;
  return args.get<WorkspaceDescriptorForm>(key).place;
}

Json encode(Form form, const Place& place) {
  if (form == Form::GitTarget) return json::Codec<GitTargetForm>::encode(GitTargetForm{place});
  return json::Codec<WorkspaceDescriptorForm>::encode(WorkspaceDescriptorForm{place});
}

class PlaceWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(PlaceWire, DecodesIntoOnePlaceOrRefuses) {
  const WireCase& c = GetParam();
  const Json payload = Json::object({{"at", json::parse(c.json)}});
  if (c.expected) {
    const Place place = decode(c.form, "at", payload);
    EXPECT_EQ(place, *c.expected);
    // Written back in the same form, the place decodes to itself again.
    const Json again = Json::object({{"at", encode(c.form, place)}});
    EXPECT_EQ(decode(c.form, "at", again), place);
    return;
  }
  try {
    decode(c.form, "at", payload);
    FAIL() << "decoded";
  } catch (const json::ShellRejection& rejection) {
    EXPECT_EQ(rejection.text(), std::string("invalid args `at` for command `place_test`: ") + c.reason);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceWire,
    ::testing::Values(
        WireCase{"GitLocal", Form::GitTarget, R"({"root": "/w", "extra": 1, "kind": "local"})", Place::local("/w"),
                 nullptr},
        WireCase{"GitSshNamesAProfile", Form::GitTarget, R"({"path": "/srv/r", "profileId": "p1", "kind": "ssh"})",
                 Place::ssh_profile("p1", "/srv/r"), nullptr},
        WireCase{"GitLocalIgnoresDescriptorKey", Form::GitTarget, R"({"kind": "local", "path": "/a"})", std::nullopt,
                 "missing field `root`"},
        WireCase{"GitSshWithSessionInstead", Form::GitTarget, R"({"kind": "ssh", "sessionId": "s", "path": "/"})",
                 std::nullopt, "missing field `profileId`"},
        WireCase{"GitArrayForm", Form::GitTarget, R"(["local", "/w"])", std::nullopt,
                 "invalid type: sequence, expected internally tagged enum GitTarget"},
        WireCase{"DescriptorLocal", Form::Descriptor, R"({"kind": "local", "path": "C:/Work", "root": "/x"})",
                 Place::local("C:/Work"), nullptr},
        WireCase{"DescriptorSshNamesASession", Form::Descriptor,
                 R"({"path": "/srv/app", "sessionId": "s1", "kind": "ssh"})", Place::ssh_session("s1", "/srv/app"),
                 nullptr},
        WireCase{"DescriptorBlankPathKept", Form::Descriptor, R"({"kind": "local", "path": "   "})",
                 Place::local("   "), nullptr},
        WireCase{"DescriptorLocalWithGitKey", Form::Descriptor, R"({"kind": "local", "root": "/a"})", std::nullopt,
                 "missing field `path`"},
        WireCase{"DescriptorSshWithProfileInstead", Form::Descriptor,
                 R"({"kind": "ssh", "profileId": "p", "path": "/"})", std::nullopt, "missing field `sessionId`"},
        WireCase{"DescriptorKindCapitalised", Form::Descriptor, R"({"kind": "Ssh", "sessionId": "s", "path": "/"})",
                 std::nullopt, "unknown variant `Ssh`, expected `local` or `ssh`"},
        WireCase{"DescriptorNotAnObject", Form::Descriptor, R"("local")", std::nullopt,
                 "invalid type: string \"local\", expected internally tagged enum WorkspaceDescriptor"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlaceWireWriting, KeepsEachFormsKeysInOrder) {
  struct Case {
    Form form;
    Place place;
    const char* text;
  };
  const Case cases[] = {
      {Form::GitTarget, Place::local("/w"), R"({"kind":"local","root":"/w"})"},
      {Form::GitTarget, Place::ssh_profile(std::string("win\0p1", 6), "/srv"),
       R"({"kind":"ssh","profileId":"win\u0000p1","path":"/srv"})"},
      // The window a place is bound to never travels.
      {Form::GitTarget, Place::ssh_profile(WindowProfileKey{"win", "p1"}, "/srv"),
       R"({"kind":"ssh","profileId":"p1","path":"/srv"})"},
      {Form::Descriptor, Place::local("/w"), R"({"kind":"local","path":"/w"})"},
      {Form::Descriptor, Place::ssh_session("s1", "/srv"), R"({"kind":"ssh","sessionId":"s1","path":"/srv"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.form, c.place).dump(), c.text);
}

TEST(PlaceValue, ReplacingTheFolderKeepsTheConnection) {
  EXPECT_EQ(Place::local("/a").with_folder("/a/b"), Place::local("/a/b"));
  EXPECT_EQ(Place::ssh_profile("p", "/srv").with_folder("/srv/repo"), Place::ssh_profile("p", "/srv/repo"));
  const Place bound = Place::ssh_profile(WindowProfileKey{"w", "p"}, "/srv");
  EXPECT_EQ(bound.with_folder("/srv/repo"), Place::ssh_profile(WindowProfileKey{"w", "p"}, "/srv/repo"));
  EXPECT_EQ(bound.as_ssh()->profile_key(), (WindowProfileKey{"w", "p"}));
  EXPECT_NE(bound, Place::ssh_profile("p", "/srv"));
  EXPECT_EQ(Place::ssh_session("s", "/srv").folder(), "/srv");
  EXPECT_NE(Place::ssh_session("p", "/srv"), Place::ssh_profile("p", "/srv"));
}

}  // namespace
}  // namespace qv
