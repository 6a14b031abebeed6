#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "json/decode.h"
#include "local/local_listing.h"
#include "local_fixture.h"
#include "logging/log.h"

namespace qv::test {
namespace {
namespace fs = std::filesystem;

std::vector<std::string> names_of(const std::vector<LocalEntry>& entries) {
  std::vector<std::string> names;
  for (const LocalEntry& entry : entries) names.push_back(entry.name);
  return names;
}

using Listing = LocalRootTest;

TEST_F(Listing, PutsFoldersFirstThenEverythingElseByLowerCaseName) {
  put("b.txt", "bb");
  put("A.txt", "a");
  put(".hidden", "");
  fs::create_directory(root_ / "src");
  fs::create_directory(root_ / "a");
  fs::create_directory_symlink(root_ / "src", root_ / "B-link");
  const auto entries = list_local_dir(roots_, root(), root());
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"a", "src", ".hidden", "A.txt", "B-link", "b.txt"}));
  const Json link = json::encode(entries[4]);
  EXPECT_EQ(link["kind"], "symlink");
  EXPECT_TRUE(link["size"].is_null());
  const Json file = json::encode(entries[5]);
  EXPECT_EQ(file.dump().substr(0, 9), R"({"name":")");
  EXPECT_EQ(file["path"], at("b.txt"));
  EXPECT_EQ(file["size"], 2);
  EXPECT_EQ(file["permissionDenied"], false);
  EXPECT_EQ(json::encode(entries[0])["kind"], "directory");

  fs::create_directory(root_ / "empty");
  EXPECT_TRUE(list_local_dir(roots_, root(), at("empty")).empty());
}

TEST_F(Listing, WritesWholeSecondTimesWithoutAFraction) {
  put("t.txt", "x");
  const struct timespec times[2] = {{1672628645, 0}, {1672628645, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "t.txt").c_str(), times, 0), 0);
  EXPECT_EQ(list_local_dir(roots_, root(), root())[0].modified_at, "2023-01-02T03:04:05+00:00");
  const struct timespec fraction[2] = {{1672628645, 250000000}, {1672628645, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "t.txt").c_str(), fraction, 0), 0);
  EXPECT_EQ(list_local_dir(roots_, root(), root())[0].modified_at, "2023-01-02T03:04:05.250+00:00");
}

TEST_F(Listing, RefusesFoldersOutsideTheRoot) {
  fs::create_directory_symlink(outer_.path(), root_ / "up");
  expect_error(error_of([&] { list_local_dir(roots_, root(), at("up")); }), AppErrorKind::PermissionDenied,
               denied(at("up")), kOutsideRoot);
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string bytes;
  std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  archive_write_set_format_zip(writer.get());
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  archive_write_open(
      writer.get(), &bytes, nullptr,
      [](struct archive*, void* out, const void* data, size_t n) -> la_ssize_t {
        static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, content] : members) {
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    const bool dir = name.ends_with('/');
    archive_entry_set_filetype(entry.get(), dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), dir ? 0 : static_cast<la_int64_t>(content.size()));
    archive_write_header(writer.get(), entry.get());
    if (!dir) archive_write_data(writer.get(), content.data(), content.size());
  }
  archive_write_close(writer.get());
  return bytes;
}

TEST_F(Listing, ListsZipMembersInCentralDirectoryOrder) {
  put("a.zip", make_zip({{"docs/", ""}, {"docs/readme.txt", std::string(1000, 'r')}, {"z\\win.txt", "w"}}));
  const auto entries = list_local_archive(roots_, root(), at("a.zip"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "docs/");
  EXPECT_TRUE(entries[0].is_dir);
  EXPECT_EQ(entries[1].size, 1000u);
  EXPECT_LT(entries[1].compressed_size, 1000u);
  EXPECT_GT(entries[1].compressed_size, 0u);
  EXPECT_FALSE(entries[2].is_dir);
  EXPECT_EQ(json::encode(entries[1]).dump(),
            R"({"name":"docs/readme.txt","size":1000,"compressedSize":)" + std::to_string(entries[1].compressed_size) +
                R"(,"isDir":false})");
  // An archive without members is still a ZIP.
  EXPECT_TRUE(list_archive_entries(make_zip({})).empty());
}

TEST_F(Listing, RefusesWhatIsNotAZipOrTooLarge) {
  put("notes.txt", "just some text that is not an archive");
  const AppError error = error_of([&] { list_local_archive(roots_, root(), at("notes.txt")); });
  EXPECT_EQ(error.kind, AppErrorKind::Validation);
  EXPECT_TRUE(error.message.starts_with("Não foi possível ler o .zip: ")) << error.message;
  EXPECT_GT(error.message.size(), std::string("Não foi possível ler o .zip: ").size());
  // A damaged member header fails the whole listing.
  std::string zip = make_zip({{"a.txt", "aaaa"}, {"b.txt", "bbbb"}});
  zip[0] = 'X';
  EXPECT_EQ(error_of([&] { list_archive_entries(zip); }).kind, AppErrorKind::Validation);

  {
    std::ofstream big(root_ / "big.zip", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(kLocalArchiveReadLimit));
    big.put('\0');
  }
  EXPECT_EQ(error_of([&] { list_local_archive(roots_, root(), at("big.zip")); }).kind, AppErrorKind::FileTooLarge);
}

using Search = LocalRootTest;

TEST_F(Search, MatchesRelativePathsCaseInsensitivelyAndSkipsToolFolders) {
  put("src/main.rs", "fn main() {}");
  put("src/lib.rs", "");
  put("node_modules/src/main.rs", "");
  put("deep/Node_Modules/src/main.rs", "");
  put("TARGET/src/main.rs", "");
  put("x/.git/src/main.rs", "");
  put("build", "not a folder: searched");
  std::vector<std::string> found;
  for (const LocalSearchHit& hit : search_local_files(roots_, root(), "SRC\\MA", false)) {
    found.push_back(hit.relative_path);
    EXPECT_EQ(hit.path, at("src/main.rs"));
    EXPECT_FALSE(hit.line.has_value());
    EXPECT_EQ(hit.preview, "");
  }
  EXPECT_EQ(found, std::vector<std::string>{"src\\main.rs"});
  EXPECT_EQ(search_local_files(roots_, root(), "build", false).size(), 1u);

  expect_error(error_of([&] { search_local_files(roots_, root(), " a ", false); }), AppErrorKind::Validation,
               "Digite pelo menos 2 caracteres para buscar.");
  EXPECT_NO_THROW(search_local_files(roots_, root(), "é", false));
}

TEST_F(Search, FindsTheFirstMatchOfEachLineWithItsColumnAndPreview) {
  put("a.txt", "    return Foo;\r\nfoo foo\r\nlast foo");
  put("empty.txt", "");
  put("bin.dat", std::string("foo\0foo", 7));
  put("large.txt", std::string(kLocalSearchMaxFileBytes + 1 - 3, 'x') + "foo");
  const auto hits = search_local_files(roots_, root(), "foo", true);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].line, 1u);
  EXPECT_EQ(hits[0].column, 12u);
  EXPECT_EQ(hits[0].preview, "return Foo;");
  EXPECT_EQ(hits[1].column, 1u);
  EXPECT_EQ(hits[2].line, 3u);
  EXPECT_EQ(hits[2].preview, "last foo");
  EXPECT_EQ(hits[2].relative_path, "a.txt");
}

TEST_F(Search, StopsAtTwoHundredHits) {
  std::string many;
  for (int i = 0; i < 300; ++i) many += "match\n";
  put("many.txt", many);
  const auto hits = search_local_files(roots_, root(), "match", true);
  ASSERT_EQ(hits.size(), kLocalSearchMaxHits);
  EXPECT_EQ(hits.back().line, 200u);
}

using Sizes = LocalRootTest;

TEST_F(Sizes, MeasuresFilesAndTreesInsideRootsOnly) {
  put("ten", "0123456789");
  put("tree/x/three", "abc");
  put("tree/y/four", "abcd");
  fs::create_directory(root_ / "none");
  write_file(outside("secret"), std::string(50, 's'));
  fs::create_symlink(outside("secret"), root_ / "tree/link-out");
  fs::create_symlink(outside("secret"), root_ / "link-out");
  fs::create_symlink(root_ / "ten", outside("link-in"));
  const auto sizes = measure_local_paths(
      roots_, {at("missing"), at("ten"), at("tree"), at("none"), outside("secret").string(), at("link-out"),
               outside("link-in").string()});
  const std::vector<std::optional<std::uint64_t>> expected = {std::nullopt, 10, 7, 0, std::nullopt, std::nullopt, 10};
  EXPECT_EQ(sizes, expected);
  EXPECT_TRUE(measure_local_paths(roots_, {}).empty());
}

}  // namespace
}  // namespace qv::test
