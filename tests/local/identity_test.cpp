#include "json/json.h"
#include "local/local_identity.h"
#include "local_fixture.h"
#include "text/digest.h"

namespace qv::test {
namespace {
namespace fs = std::filesystem;

TEST(LocalIdentity, IsTheSameForEverySpellingOfOneFolderAndDiffersByLetterCase) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directory(base / "Work");
  fs::create_directory(base / "work");
  fs::create_directory_symlink(base / "Work", base / "link");
  const LocalWorkspaceIdentity identity = local_workspace_identity((base / "Work").string());
  EXPECT_EQ(identity.canonical_path, (base / "Work").string());
  EXPECT_EQ(identity.canonical_key, identity.canonical_path);
  EXPECT_EQ(identity.display_name, identity.canonical_path);
  for (const std::string& spelling : {(base / "Work/").string(), (base / "./Work").string(), (base / "link").string()}) {
    EXPECT_EQ(local_workspace_identity(spelling).workspace_id, identity.workspace_id) << spelling;
  }
  EXPECT_NE(local_workspace_identity((base / "work").string()).workspace_id, identity.workspace_id);

  write_file(base / "file", "x");
  expect_error(error_of([&] { local_workspace_identity((base / "file").string()); }), AppErrorKind::Validation,
               "O workspace Local precisa ser uma pasta.");
  expect_error(error_of([&] { local_workspace_identity((base / "gone").string()); }), AppErrorKind::NotFound,
               missing((base / "gone").string()));
}

TEST(LocalIdentity, HashesLengthPrefixedParts) {
  std::string bytes;
  bytes.append(7, '\0');
  bytes.push_back('\x05');
  bytes.append("local");
  bytes.append(7, '\0');
  bytes.push_back('\x07');
  bytes.append("c:\\work");
  EXPECT_EQ(hash_identity_parts({"local", "c:\\work"}), text::sha256_hex(bytes));
  EXPECT_NE(hash_identity_parts({"ab", "c"}), hash_identity_parts({"a", "bc"}));
}

TEST(LocalTerminalPayloads, HaveTheirKeysInOrder) {
  EXPECT_EQ(serialize_local_terminal_data("t1", "ok").dump(), R"({"terminalId":"t1","chunk":"ok"})");
  EXPECT_EQ(serialize_local_terminal_closed("t1").dump(), R"({"terminalId":"t1"})");
}

}  // namespace
}  // namespace qv::test
