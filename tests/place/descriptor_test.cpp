#include <gtest/gtest.h>

#include "json/command_args.h"
#include "json/parse.h"
#include "place/wire.h"

namespace qv {
namespace {

struct DecodeCase {
  const char* name;
  const char* json;
  std::optional<Place> expected;
  const char* reason;  // when refused
};

class DescriptorDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DescriptorDecoding, DecodesOrRefusesLikeTheShell) {
  const DecodeCase& c = GetParam();
  const Json payload = Json::object({{"descriptor", json::parse(c.json)}});
  const json::CommandArgs args("workspace_trust_status", payload);
  if (c.expected) {
    EXPECT_EQ(args.get<WorkspaceDescriptorForm>("descriptor").place, *c.expected);
    return;
  }
  try {
    args.get<WorkspaceDescriptorForm>("descriptor").place;
    FAIL() << "decoded";
  } catch (const json::ShellRejection& rejection) {
    EXPECT_EQ(rejection.text(),
              std::string("invalid args `descriptor` for command `workspace_trust_status`: ") + c.reason);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorDecoding,
    ::testing::Values(
        DecodeCase{"LocalIgnoresOtherKeys", R"({"sessionId": "s", "x": [1], "path": "C:/Work", "kind": "local"})",
                   Place::local("C:/Work"), nullptr},
        DecodeCase{"SshInAnyKeyOrder", R"({"path": "/srv/app", "sessionId": "s1", "kind": "ssh"})",
                   Place::ssh_session("s1", "/srv/app"), nullptr},
        DecodeCase{"BlankPathKeptAsIs", R"({"kind": "local", "path": "   "})", Place::local("   "),
                   nullptr},
        DecodeCase{"NoKind", R"({"path": "/a"})", std::nullopt, "missing field `kind`"},
        DecodeCase{"CapitalisedKind", R"({"kind": "Local", "path": "/a"})", std::nullopt,
                   "unknown variant `Local`, expected `local` or `ssh`"},
        DecodeCase{"KindNotText", R"({"kind": 1, "path": "/a"})", std::nullopt,
                   "invalid type: integer `1`, expected variant identifier"},
        DecodeCase{"SshWithoutAnything", R"({"kind": "ssh"})", std::nullopt, "missing field `sessionId`"},
        DecodeCase{"SshWithoutPath", R"({"kind": "ssh", "sessionId": "s"})", std::nullopt, "missing field `path`"},
        DecodeCase{"LocalWithoutPath", R"({"kind": "local", "sessionId": "s"})", std::nullopt,
                   "missing field `path`"},
        DecodeCase{"NullPath", R"({"kind": "local", "path": null})", std::nullopt,
                   "invalid type: null, expected a string"},
        DecodeCase{"NumericSession", R"({"kind": "ssh", "sessionId": 7, "path": "/"})", std::nullopt,
                   "invalid type: integer `7`, expected a string"},
        DecodeCase{"NotAnObject", R"("local")", std::nullopt,
                   "invalid type: string \"local\", expected internally tagged enum WorkspaceDescriptor"},
        DecodeCase{"ArrayForm", R"(["local", "/a"])", std::nullopt,
                   "invalid type: sequence, expected internally tagged enum WorkspaceDescriptor"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DescriptorArgument, MissingKeyIsRejectedNamingIt) {
  const Json payload = Json::object();
  const json::CommandArgs args("lsp_start", payload);
  try {
    args.get<WorkspaceDescriptorForm>("descriptor").place;
    FAIL() << "decoded";
  } catch (const json::ShellRejection& rejection) {
    EXPECT_NE(rejection.text().find("`descriptor`"), std::string::npos) << rejection.text();
    EXPECT_NE(rejection.text().find("lsp_start"), std::string::npos) << rejection.text();
  }
}

}  // namespace
}  // namespace qv
