// Package integrity, unpacking, the installation inventory, the
// active-update record and the choice of executable.
#include "codex/runtime_update/installation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "codex/connection.h"
#include "json/parse.h"
#include "runtime_support.h"
#include "support/temp_dir.h"
#include "text/base64.h"
#include "text/digest.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

std::string unpack_refusal(const std::string& archive, const fs::path& target, const std::string& version) {
  try {
    unpack_codex_package(archive, target, version);
  } catch (const AppError& error) {
    return error.message;
  }
  return "";
}

TEST(CodexPackagePaths, FollowThePathRule) {
  struct Case {
    std::string path;
    bool safe;
  };
  for (const Case& c : std::vector<Case>{
           {"bin/codex", true},
           {"codex-resources/voice/lib/libgio-2.0.so.0", true},
           {"com2", true},
           {"console.txt", true},
           {"", false},
           {"/bin/codex", false},
           {"bin//codex", false},
           {"bin/", false},
           {"bin/../bin/codex", false},
           {"./bin", false},
           {"my file", false},
           {"C:/codex", false},
           {"bin\\codex", false},
           {"aux.txt", false},
           {"NUL", false},
           {"Com1.log", false},
           {"lpt1", false},
           {"name.", false},
           {"name ", false},
           {"caf\xc3\xa9", false},
           {"a@b", false},
       }) {
    EXPECT_EQ(is_safe_package_path(c.path), c.safe) << c.path;
  }
}

TEST(CodexPackageIntegrity, ChecksTheSha512OfTheArchive) {
  const std::string archive = "the package bytes";
  const std::string good = integrity_of(archive);
  const text::Sha256Digest short_digest = text::sha256_bytes(archive);
  const std::string malformed = "Integridade SHA-512 ausente ou inválida.";
  const std::string differs = "A integridade do pacote do Codex não confere. Nada foi instalado.";
  struct Case {
    std::string integrity;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {good, ""},
           {"sha256-" + good.substr(7), malformed},
           {"sha512-" + text::base64_encode(std::string(63, 'x')), malformed},
           {"sha512-" + text::base64_encode(std::string_view(reinterpret_cast<const char*>(short_digest.data()), 32)),
            malformed},
           {"sha512-", malformed},
           {"sha512-not base64!", malformed},
           {integrity_of("other bytes"), differs},
       }) {
    try {
      verify_codex_package_integrity(archive, c.integrity);
      EXPECT_EQ(c.message, "") << c.integrity;
    } catch (const AppError& error) {
      EXPECT_EQ(error.message, c.message) << c.integrity;
      EXPECT_EQ(error.kind, AppErrorKind::Validation);
    }
  }
}

class CodexUnpack : public ::testing::Test {
 protected:
  fs::path target() {
    const fs::path path = dir_ / "target";
    fs::create_directories(path);
    return path;
  }
  TempDir dir_;
};

TEST_F(CodexUnpack, WritesTheVendorFilesAndAnInventoryTheLayoutCheckAccepts) {
  std::vector<PackageEntry> entries = complete_package("0.160.0");
  entries.insert(entries.begin() + 1, {vendor("bin"), "", "dir", 0755});
  entries.push_back({vendor("codex-resources/voice/lib/libgio-2.0.so.0"), "lib", "file", 04777});
  const fs::path folder = target();
  unpack_codex_package(build_package(entries), folder, "0.160.0");

  // Only the vendor folder's files, each with the digest of its bytes.
  const Json inventory = json::parse(read_file(folder / "installation.json"));
  ASSERT_TRUE(inventory.is_object());
  EXPECT_EQ(inventory.begin().key(), "version");
  EXPECT_EQ(inventory["version"], "0.160.0");
  std::size_t listed = 0;
  std::string previous;
  for (const auto& [path, hash] : inventory["files"].items()) {
    EXPECT_LT(previous, path);
    previous = path;
    ++listed;
    EXPECT_EQ(hash, text::sha256_hex(read_file(folder / path))) << path;
  }
  EXPECT_EQ(listed, entries.size() - 2);
  EXPECT_FALSE(fs::exists(folder / "package.json"));
  EXPECT_FALSE(fs::exists(folder / "package"));

  // Modes are 0755 or 0644 only; setuid and world-writable bits are dropped.
  struct stat info {};
  ASSERT_EQ(::stat((folder / "bin/codex").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((folder / "codex-package.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((folder / "codex-resources/voice/lib/libgio-2.0.so.0").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);

  EXPECT_TRUE(check_codex_installation_layout(folder, "0.160.0"));
  EXPECT_FALSE(check_codex_installation_layout(folder, "0.160.1"));
  // An unlisted file is not looked at; a changed or missing listed one is.
  write_file(folder / "extra.txt", "x");
  EXPECT_TRUE(check_codex_installation_layout(folder, "0.160.0"));
  const std::string program = read_file(folder / "bin/codex");
  std::string changed = program;
  changed.back() ^= 1;
  write_file(folder / "bin/codex", changed);
  EXPECT_FALSE(check_codex_installation_layout(folder, "0.160.0"));
  write_file(folder / "bin/codex", program);
  EXPECT_TRUE(check_codex_installation_layout(folder, "0.160.0"));
  fs::remove(folder / "bin/codex-code-mode-host");
  EXPECT_FALSE(check_codex_installation_layout(folder, "0.160.0"));
}

TEST_F(CodexUnpack, ReadsLongNamesAndBackslashesInEveryFormat) {
  const std::string long_name = "codex-resources/" + std::string(120, 'a') + "/file.txt";
  for (const std::string format : {"gnu", "pax"}) {
    std::vector<PackageEntry> entries = complete_package("0.160.0");
    entries.push_back({vendor(long_name), "long"});
    entries.push_back({"package\\vendor\\x86_64-unknown-linux-musl\\codex-resources\\win.txt", "win"});
    const fs::path folder = dir_ / format;
    fs::create_directories(folder);
    unpack_codex_package(build_package(entries, format), folder, "0.160.0");
    EXPECT_EQ(read_file(folder / long_name), "long") << format;
    EXPECT_EQ(read_file(folder / "codex-resources/win.txt"), "win") << format;
  }
}

TEST_F(CodexUnpack, RefusesWhatAPackageMustNotHold) {
  const std::string unsafe = "O pacote contém um caminho inseguro.";
  const std::string odd_entry = "Links e entradas especiais não são permitidos no runtime.";
  const std::string duplicate = "O pacote contém caminhos duplicados ou inválidos.";
  struct Case {
    std::string label;
    std::vector<PackageEntry> extra;  // placed before the package's own entries
    std::string message;
    std::string must_not_exist;  // relative to the target
  };
  const std::vector<Case> cases = {
      {"dot-dot", {{vendor("bin/../bin/evil"), "x"}}, unsafe, "bin/evil"},
      {"absolute", {{"/tmp/evil", "x"}}, unsafe, ""},
      {"double slash", {{vendor("bin//evil"), "x"}}, unsafe, "bin/evil"},
      {"space inside", {{vendor("bin/my evil"), "x"}}, unsafe, "bin/my evil"},
      {"drive letter", {{"C:/evil", "x"}}, unsafe, ""},
      {"device name", {{vendor("aux.txt"), "x"}}, unsafe, "aux.txt"},
      {"symbolic link outside the vendor folder",
       {{"package/link", "", "symlink", 0777, "/etc/passwd"}},
       odd_entry,
       ""},
      {"symbolic link inside", {{vendor("bin/link"), "", "symlink", 0777, "/etc/passwd"}}, odd_entry, "bin/link"},
      {"hard link", {{vendor("bin/hard"), "", "hardlink", 0644, "package/package.json"}}, odd_entry, "bin/hard"},
      {"character device", {{vendor("bin/null"), "", "char"}}, odd_entry, "bin/null"},
      {"block device", {{vendor("bin/disk"), "", "block"}}, odd_entry, "bin/disk"},
      {"fifo", {{vendor("bin/pipe"), "", "fifo"}}, odd_entry, "bin/pipe"},
      {"same file twice", {{vendor("bin/codex"), "first", "file", 0755}}, duplicate, ""},
      {"expanded size over the limit",
       {{"package/huge.bin", "", "file", 0644, "", std::uint64_t{734'003'201}}},
       "O runtime expandido excede o limite permitido.",
       ""},
  };
  for (const Case& c : cases) {
    std::vector<PackageEntry> entries = complete_package("0.160.0");
    entries.insert(c.message == duplicate ? entries.end() : entries.begin(), c.extra.begin(), c.extra.end());
    const fs::path folder = dir_ / ("case-" + std::to_string(&c - cases.data()));
    fs::create_directories(folder);
    EXPECT_EQ(unpack_refusal(build_package(entries), folder, "0.160.0"), c.message) << c.label;
    if (!c.must_not_exist.empty()) {
      std::error_code error;
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder / c.must_not_exist, error))) << c.label;
    }
    EXPECT_FALSE(fs::exists(folder / "installation.json")) << c.label;
  }
  EXPECT_FALSE(fs::exists("/tmp/evil"));
}

TEST_F(CodexUnpack, CountsEveryEntryTowardTheLimit) {
  // 1,000 entries pass, directories and files outside the vendor folder
  // included; the 1,001st fails.
  std::vector<PackageEntry> entries = complete_package("0.160.0");
  entries.push_back({"package/docs", "", "dir", 0755});
  while (entries.size() < kCodexPackageEntryLimit) {
    entries.push_back({"package/docs/f" + std::to_string(entries.size()), "x"});
  }
  const fs::path full = dir_ / "full";
  fs::create_directories(full);
  EXPECT_EQ(unpack_refusal(build_package(entries), full, "0.160.0"), "");
  entries.push_back({"package/docs/one-more", "x"});
  const fs::path over = dir_ / "over";
  fs::create_directories(over);
  EXPECT_EQ(unpack_refusal(build_package(entries), over, "0.160.0"), "O pacote contém arquivos demais.");
}

TEST_F(CodexUnpack, ChecksTheManifestAndTheRequiredFiles) {
  const std::string diverging = "Versão nativa divergente do registro.";
  struct Case {
    std::string label;
    std::optional<std::string> manifest;  // none: no manifest entry
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"no manifest", std::nullopt, "O pacote não contém todos os componentes do Codex."},
           {"not JSON", std::string("{layout"), "Manifesto nativo inválido."},
           {"layout 2", std::string(R"({"layoutVersion":2,"version":"0.160.0","target":"x86_64-unknown-linux-musl"})"),
            diverging},
           {"layout as text",
            std::string(R"({"layoutVersion":"1","version":"0.160.0","target":"x86_64-unknown-linux-musl"})"),
            diverging},
           {"layout 1.0",
            std::string(R"({"layoutVersion":1.0,"version":"0.160.0","target":"x86_64-unknown-linux-musl"})"),
            diverging},
           {"other version", manifest_text("0.160.1"), diverging},
           {"other target", std::string(R"({"layoutVersion":1,"version":"0.160.0","target":"x86_64-pc-windows-msvc"})"),
            diverging},
           {"an array", std::string("[]"), diverging},
       }) {
    std::vector<PackageEntry> entries = complete_package("0.160.0");
    entries.pop_back();
    if (c.manifest) entries.push_back({vendor("codex-package.json"), *c.manifest});
    const fs::path folder = dir_ / ("m" + std::to_string(std::hash<std::string>{}(c.label)));
    fs::create_directories(folder);
    EXPECT_EQ(unpack_refusal(build_package(entries), folder, "0.160.0"), c.message) << c.label;
  }
  std::vector<PackageEntry> without_rg = complete_package("0.160.0");
  std::erase_if(without_rg, [](const PackageEntry& e) { return e.name == vendor("codex-path/rg"); });
  EXPECT_EQ(unpack_refusal(build_package(without_rg), target(), "0.160.0"),
            "O pacote não contém todos os componentes do Codex.");
}

TEST_F(CodexUnpack, RefusesDataShorterThanDeclaredAndACutStream) {
  // The last file states 100 bytes and the archive ends after 3.
  std::vector<PackageEntry> entries = complete_package("0.160.0");
  entries.push_back({vendor("codex-resources/short"), "abc", "file", 0644, "", std::uint64_t{100}});
  const fs::path short_target = target();
  EXPECT_EQ(unpack_refusal(build_package(entries, "gnu", std::nullopt, true), short_target, "0.160.0"),
            "O pacote do Codex está incompleto.");
  EXPECT_FALSE(fs::exists(short_target / "installation.json"));

  // The compressed stream cut in the middle: a stream error, never an
  // installation.
  entries.pop_back();
  const std::string archive = build_package(entries);
  const fs::path cut_target = dir_ / "cut";
  fs::create_directories(cut_target);
  EXPECT_NE(unpack_refusal(build_package(entries, "gnu", archive.size() / 2), cut_target, "0.160.0"), "");
  EXPECT_FALSE(fs::exists(cut_target / "installation.json"));
}

class CodexActiveRecord : public ::testing::Test {
 protected:
  fs::path runtime() const { return dir_ / "codex-runtime"; }
  fs::path updates() const { return native_updates_dir(runtime()); }
  void install(const std::string& version) {
    const fs::path folder = updates() / version;
    fs::create_directories(folder);
    unpack_codex_package(build_package(complete_package(version)), folder, version);
  }
  void record(const std::string& bytes) {
    fs::create_directories(updates());
    write_file(updates() / "active.json", bytes);
  }
  TempDir dir_;
};

TEST_F(CodexActiveRecord, NamesAnIntactStableUpdateNotOlderThanTheShippedCopy) {
  for (const std::string version : {"0.159.2", "0.160.0", "0.158.9"}) install(version);
  struct Case {
    std::string record;
    std::optional<std::string> active;
  };
  const std::string padded = "\"0.160.0\"" + std::string(128 - 9, ' ');
  for (const Case& c : std::vector<Case>{
           {"\"0.160.0\"", "0.160.0"},
           {"\"0.159.2\"", "0.159.2"},
           {" \n\"0.160.0\"\n", "0.160.0"},
           {padded, "0.160.0"},
           {padded + " ", std::nullopt},
           {"\"0.158.9\"", std::nullopt},
           {"\"0.160.0-beta.1\"", std::nullopt},
           {"\"0.160\"", std::nullopt},
           {"\"v0.160.0\"", std::nullopt},
           {"\"0.161.0\"", std::nullopt},
           {"null", std::nullopt},
           {"{\"version\":\"0.160.0\"}", std::nullopt},
           {"\"0.160.0\" trailing", std::nullopt},
       }) {
    record(c.record);
    const auto active = resolve_active_codex_update(runtime());
    ASSERT_EQ(active.has_value(), c.active.has_value()) << c.record;
    if (active) {
      EXPECT_EQ(active->version, *c.active);
      EXPECT_EQ(active->executable, updates() / *c.active / "bin/codex");
    }
    // Nothing is repaired or removed.
    EXPECT_EQ(read_file(updates() / "active.json"), c.record);
  }
  record("\"0.160.0\"");
  fs::remove(updates() / "0.160.0" / "codex-path/rg");
  EXPECT_FALSE(resolve_active_codex_update(runtime()).has_value());
}

TEST_F(CodexActiveRecord, IsWrittenCompactAndReplacedWhole) {
  write_active_codex_update(runtime(), std::nullopt);
  EXPECT_EQ(read_file(updates() / "active.json"), "null");
  write_active_codex_update(runtime(), std::string("0.160.0"));
  EXPECT_EQ(read_file(updates() / "active.json"), "\"0.160.0\"");
  // Only the record is left in the folder: no temporary file stays behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(updates())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(CodexActiveRecord, ChoosesTheUpdateUnlessShippedOnlyOrAnOverrideIsPresent) {
  install("0.160.0");
  record("\"0.160.0\"");
  write_file(dir_ / "shipped", "#!/bin/sh\n");
  write_file(dir_ / "override", "#!/bin/sh\n");
  CodexManager::Locations locations;
  locations.shipped = dir_ / "shipped";
  locations.shipped_version = "0.159.2";

  ResolvedCodexRuntime chosen = choose_codex_executable(locations, runtime(), false);
  EXPECT_EQ(chosen.executable, updates() / "0.160.0" / "bin/codex");
  EXPECT_EQ(chosen.version, "0.160.0");

  chosen = choose_codex_executable(locations, runtime(), true);
  EXPECT_EQ(chosen.executable, dir_ / "shipped");
  EXPECT_EQ(chosen.version, "0.159.2");

  // The variable's presence alone switches updates off, even when it names
  // nothing usable.
  locations.override_present = true;
  chosen = choose_codex_executable(locations, runtime(), false);
  EXPECT_EQ(chosen.executable, dir_ / "shipped");
  locations.override_path = dir_ / "override";
  chosen = choose_codex_executable(locations, runtime(), false);
  EXPECT_EQ(chosen.executable, dir_ / "override");
  EXPECT_EQ(chosen.version, "0.159.2");
}

}  // namespace
}  // namespace qv::test
