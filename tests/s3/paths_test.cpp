// The texts the S3 browser derives from what the UI sends: the listed level,
// an upload's object key and a download's temporary file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "s3/browser.h"
#include "s3/client.h"

namespace qv {
namespace {

TEST(S3Paths, PrefixIsNormalisedToOneLevel) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},           {"///", ""},         {"/fotos", "fotos/"}, {"fotos", "fotos/"},
      {"fotos/", "fotos/"}, {"a//", "a//"},    {"//a/b", "a/b/"},    {"a\\b", "a\\b/"},
  };
  for (const auto& [prefix, level] : cases) EXPECT_EQ(normalize_s3_prefix(prefix), level) << prefix;
}

TEST(S3Paths, UploadKeyJoinsThePrefixAndTheFileName) {
  struct Case {
    std::string prefix;
    std::string local_path;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases{
      {"", "/dados/relatorio.pdf", "relatorio.pdf"},
      {"fotos", "/dados/relatorio.pdf", "fotos/relatorio.pdf"},
      {"fotos/", "/dados/relatorio.pdf", "fotos/relatorio.pdf"},
      {"/fotos", "/dados/relatorio.pdf", "/fotos/relatorio.pdf"},
      {"fotos//", "/dados/relatorio.pdf", "fotos//relatorio.pdf"},
      {"a\\b", "/dados/relatorio.pdf", "a\\b/relatorio.pdf"},
      {"", "/dados/relatorio.pdf/", "relatorio.pdf"},
      {"", "/dados/relatorio.pdf/.", "relatorio.pdf"},
      {"", "relatorio.pdf", "relatorio.pdf"},
      {"", "C:\\dados\\relatorio.pdf", "C:\\dados\\relatorio.pdf"},  // one name on this system
      {"x", "", std::nullopt},
      {"x", "/", std::nullopt},
      {"x", ".", std::nullopt},
      {"x", "/dados/..", std::nullopt},
      {"x", "..", std::nullopt},
      {"x", "/dados/\xff.bin", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(s3_upload_key(c.prefix, c.local_path), c.key) << c.prefix << " " << c.local_path;
}

TEST(S3Paths, KeysThatAServerCouldResolveElsewhereAreFaulted) {
  const std::vector<std::pair<std::string, S3KeyFault>> cases{
      {"", S3KeyFault::Empty},
      {"/", S3KeyFault::Empty},
      {"///", S3KeyFault::Empty},
      {".", S3KeyFault::DotSegment},
      {"..", S3KeyFault::DotSegment},
      {"../other/victim.txt", S3KeyFault::DotSegment},
      {"a/../b", S3KeyFault::DotSegment},
      {"a/./b", S3KeyFault::DotSegment},
      {"./a", S3KeyFault::DotSegment},
      {"a/.", S3KeyFault::DotSegment},
      {"a/..", S3KeyFault::DotSegment},
      {"/..", S3KeyFault::DotSegment},
      {"a//../b", S3KeyFault::DotSegment},
      {"a/../", S3KeyFault::DotSegment},
      {"a", S3KeyFault::None},
      {".env", S3KeyFault::None},
      {"..backup", S3KeyFault::None},
      {"...", S3KeyFault::None},
      {"a../b.", S3KeyFault::None},
      {"a/.../b", S3KeyFault::None},
      {"/a", S3KeyFault::None},
      {"a//b", S3KeyFault::None},
      {"fotos/", S3KeyFault::None},
      {"%2E%2E/x", S3KeyFault::None},
      {"a\\..\\b", S3KeyFault::None},
  };
  for (const auto& [key, fault] : cases) EXPECT_EQ(s3_object_key_fault(key), fault) << key;
}

TEST(S3Paths, DownloadTemporaryNameReplacesTheLastExtension) {
  const std::string id = "0b6c1b7e-2a1f-4c3e-9d7a-5f3e2d1c0b9a";
  const std::string suffix = "quorvalent-download-" + id;
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"/dados/relatorio.pdf", "/dados/relatorio." + suffix},
      {"/dados/backup.tar.gz", "/dados/backup.tar." + suffix},
      {"/dados/LEIAME", "/dados/LEIAME." + suffix},
      {"/dados/.env", "/dados/.env." + suffix},
      {"/dados/nome.", "/dados/nome." + suffix},
      {"relatorio.pdf", "relatorio." + suffix},
      {"/dados/relatorio.pdf/", "/dados/relatorio." + suffix},
      {"", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"/dados/..", std::nullopt},
  };
  for (const auto& [path, temp] : cases) EXPECT_EQ(s3_download_temp_path(path, id), temp) << path;
}

}  // namespace
}  // namespace qv
