#include "storage/json_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "json/decode.h"
#include "logging/log.h"
#include "storage/store_notices.h"
#include "support/file_modes.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "support/unprivileged_user.h"

namespace {

struct Entry {
  std::string name;
  std::uint32_t n = 0;
  std::vector<std::string> tags;
  friend bool operator==(const Entry&, const Entry&) = default;
};

}  // namespace

template <>
struct qv::json::Codec<Entry> : qv::json::Record<Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields = std::tuple{Field{"name", &Entry::name}, Field{"n", &Entry::n},
                                            Field{"tags", &Entry::tags, kDefaulted}};
};

namespace qv {
namespace {

using Store = std::vector<Entry>;

class JsonStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "folders.json"; }
  std::filesystem::path bak() const { return path_with_suffix(path(), ".bak"); }
  std::filesystem::path tmp() const { return path_with_suffix(path(), ".tmp"); }
  Store load() { return load_json_store<Store>(path(), Store{}, &notices_); }
  // The copies of damaged store files beside the store, by name.
  std::vector<std::filesystem::path> damaged_copies() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with("folders.json.damaged-")) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  std::filesystem::path notices_file() const { return dir_ / kStoreNoticesFile; }

  test::TempDir dir_;
  log::Capture capture_;
  // Kept in their file, as the application's are.
  StoreNotices notices_{notices_file()};
};

TEST_F(JsonStoreTest, FirstSaveCreatesOnlyTheStoreSecondCreatesBackup) {
  EXPECT_TRUE(load().empty());
  EXPECT_FALSE(std::filesystem::exists(path()));
  save_json_store(path(), Store{{"a", 1, {}}});
  EXPECT_TRUE(std::filesystem::exists(path()));
  EXPECT_FALSE(std::filesystem::exists(bak()));
  save_json_store(path(), Store{{"b", 2, {}}});
  EXPECT_EQ(test::read_file(bak()), "[\n  {\n    \"name\": \"a\",\n    \"n\": 1,\n    \"tags\": []\n  }\n]");
  EXPECT_EQ(load(), (Store{{"b", 2, {}}}));
  EXPECT_TRUE(capture_.records().empty());
}

TEST_F(JsonStoreTest, NewStoreFilesArePrivate) {
  save_json_store(path(), Store{});
  struct stat info;
  ASSERT_EQ(stat(path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Each unusable store file falls back to a valid ".bak", which takes its place
// byte for byte (layout kept, not re-indented) with a warning naming the file.
// The unusable file is not lost: it is kept beside the store, byte for byte
// and for its owner alone, and the user is told of it, the backup and the
// copy by name.
TEST_F(JsonStoreTest, UnusableStoreRecoveredFromBackupKeepsTheDamagedFile) {
  const std::string backup_text = "[{\"name\":\"kept\",   \"n\":7}]\n";
  const std::pair<std::string_view, std::string_view> bad_files[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[{\"name\":\"a\",\"n\":1},{\"name\":\"b\",\"n\":2}", "EOF while parsing a list at line 1 column 38"},
      {"[{\"name\":\"a\",\"n\":1,\"name\":\"b\"}]", "duplicate field `name` at line 1 column 25"},
      {"[{\"name\":\"a\"}]", "missing field `n` at line 1 column 13"},
      {"[{\"name\":\"a\",\"n\":22.0}]", "invalid type: floating point `22.0`, expected u32 at line 1 column 21"},
  };
  for (const auto& [bad, reason] : bad_files) {
    capture_.clear();
    for (const auto& copy : damaged_copies()) std::filesystem::remove(copy);
    test::write_file(path(), bad);
    std::filesystem::permissions(path(), std::filesystem::perms(0644));
    test::write_file(bak(), backup_text);
    EXPECT_EQ(load(), (Store{{"kept", 7, {}}})) << bad;
    EXPECT_EQ(test::read_file(path()), backup_text);
    EXPECT_EQ(test::read_file(bak()), backup_text);

    const auto copies = damaged_copies();
    ASSERT_EQ(copies.size(), 1u) << bad;
    EXPECT_EQ(test::read_file(copies[0]), bad);
    EXPECT_EQ(test::mode_of(copies[0]), 0600u) << bad;

    const auto warnings = capture_.with_message("estado local recuperado a partir do backup");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings[0].field("path"), path().string());
    EXPECT_EQ(*warnings[0].field("error"), reason);
    EXPECT_EQ(*warnings[0].field("damaged"), copies[0].string());
    EXPECT_EQ(warnings[0].target, "tervanel_osmeki_lib::storage");

    const std::vector<StoreNotice> told = notices_.take();
    ASSERT_EQ(told.size(), 1u) << bad;
    EXPECT_EQ(told[0].path, path());
    EXPECT_EQ(told[0].damaged_copy, copies[0]);
    EXPECT_EQ(told[0].backup, bak());
    EXPECT_EQ(told[0].message, "O arquivo \"" + path().string() +
                                   "\" estava danificado e foi substituído pela cópia de segurança \"" +
                                   bak().string() + "\". O arquivo danificado foi guardado em \"" +
                                   copies[0].string() + "\".");
    EXPECT_FALSE(notices_.pending());
  }
}

// Damage found again, even within the same second, never touches the copy
// an earlier damage left: each gets a name no file had.
TEST_F(JsonStoreTest, EachDamageKeepsACopyOfItsOwn) {
  const std::string damages[] = {"[{\"name\":\"first\"", "[{\"name\":\"second\"", "third"};
  for (const std::string& damage : damages) {
    test::write_file(path(), damage);
    test::write_file(bak(), "[]");
    EXPECT_TRUE(load().empty());
  }
  const auto copies = damaged_copies();
  ASSERT_EQ(copies.size(), 3u);
  std::vector<std::string> kept;
  for (const auto& copy : copies) kept.push_back(test::read_file(copy));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"[{\"name\":\"first\"", "[{\"name\":\"second\"", "third"}));
  EXPECT_EQ(notices_.take().size(), 3u);
}

// A file's bytes reach the watcher as they are read, a long file's a piece
// at a time on a thread beside the read and its parse, and all of them by
// the load's end: the pieces since the last first one are the bytes parsed,
// for a short file, one read into memory mapped for it, and the backup read
// after an unusable store file.
TEST_F(JsonStoreTest, AWatcherSeesEveryByteOfTheFileParsed) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const auto bytes_of = [](std::size_t size, int seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) % 251);
    return out;
  };
  const struct {
    std::size_t size;
    bool primary_usable;
  } cases[] = {{0, true},          {100, true},           {4 * kMiB - 1, true},   {4 * kMiB, true},
               {5 * kMiB + 3, true}, {9 * kMiB + 4097, true}, {6 * kMiB + 1, false}, {200, false}};
  for (const auto& c : cases) {
    const std::string primary = bytes_of(c.size, 1);
    const std::string backup = bytes_of(c.size + 4097, 2);
    test::write_file(path(), primary);
    test::write_file(bak(), backup);
    std::string watched;
    int firsts = 0;
    std::string parsed;
    const storage_detail::StoreWatcher watch = [&](std::string_view piece, bool first) {
      if (first) {
        watched.clear();
        ++firsts;
      }
      watched.append(piece);
    };
    const storage_detail::StoreParser parse = [&](std::string_view bytes, std::string& error) {
      parsed = bytes;
      error = "unusable";
      return c.primary_usable || bytes.size() == c.size + 4097;
    };
    ASSERT_EQ(storage_detail::load_store(path(), parse, watch),
              c.primary_usable ? storage_detail::StoreRead::File : storage_detail::StoreRead::RecoveredDamaged)
        << c.size;
    EXPECT_TRUE(parsed == (c.primary_usable ? primary : backup)) << c.size;
    EXPECT_TRUE(watched == parsed) << c.size << ": the watcher did not see the bytes parsed";
    EXPECT_EQ(firsts, c.primary_usable ? 1 : 2) << c.size;
  }
}

TEST_F(JsonStoreTest, TrailingBlanksAreFine) {
  test::write_file(path(), "[{\"name\":\"a\",\"n\":1}] \n\t\r\n");
  EXPECT_EQ(load(), (Store{{"a", 1, {}}}));
}

TEST_F(JsonStoreTest, MissingStoreRestoredFromValidBackup) {
  test::write_file(bak(), "[{\"name\":\"x\",\"n\":3}]");
  EXPECT_EQ(load(), (Store{{"x", 3, {}}}));
  EXPECT_EQ(test::read_file(path()), "[{\"name\":\"x\",\"n\":3}]");
  EXPECT_EQ(capture_.with_message("estado local principal ausente; backup restaurado").size(), 1u);
}

TEST_F(JsonStoreTest, MissingStoreWithInvalidBackupGivesDefaultAndTouchesNothing) {
  test::write_file(bak(), "{not json");
  EXPECT_TRUE(load().empty());
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(test::read_file(bak()), "{not json");
  EXPECT_TRUE(capture_.records().empty());
}

TEST_F(JsonStoreTest, ValidStoreIgnoresInvalidBackup) {
  test::write_file(path(), "[]");
  test::write_file(bak(), "garbage");
  EXPECT_TRUE(load().empty());
  EXPECT_EQ(test::read_file(bak()), "garbage");
}

// Without a backup to fall back on, the user is told which file could not be
// read and what the reader found, and the file stays as it is.
TEST_F(JsonStoreTest, InvalidStoreWithoutUsableBackupNamesTheFileAndKeepsIt) {
  for (const bool with_bad_backup : {false, true}) {
    capture_.clear();
    test::write_file(path(), "[1,");
    if (with_bad_backup) test::write_file(bak(), "[");
    try {
      load();
      FAIL();
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind, AppErrorKind::Internal);
      EXPECT_EQ(error.message, "O arquivo \"" + path().string() +
                                   "\" está danificado e não há cópia de segurança válida para recuperá-lo (EOF "
                                   "while parsing a value at line 1 column 3).");
      EXPECT_EQ(error.suggestion,
                "O arquivo não foi alterado. Corrija-o, ou mova-o para outra pasta para começar com um arquivo novo.");
    }
    EXPECT_EQ(test::read_file(path()), "[1,");
    EXPECT_TRUE(damaged_copies().empty());
    EXPECT_FALSE(notices_.pending());
    const auto records = capture_.with_message("estado local inválido e nenhum backup válido foi encontrado");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(*records[0].field("path"), path().string());
    EXPECT_EQ(*records[0].field("error"), "EOF while parsing a value at line 1 column 3");
  }
}

// A write-back that fails leaves the damaged file under its own name again,
// for the next start to try, and nothing told.
TEST_F(JsonStoreTest, FailedWriteBackFailsTheLoadEvenWithValidBackup) {
  test::write_file(path(), "broken");
  test::write_file(bak(), "[]");
  // A folder in the way of the ".tmp" companion makes the write-back fail.
  std::filesystem::create_directories(tmp() / "occupied");
  EXPECT_THROW(load(), AppError);
  EXPECT_EQ(test::read_file(path()), "broken");
  EXPECT_TRUE(damaged_copies().empty());
  EXPECT_FALSE(notices_.pending());
  EXPECT_FALSE(StoreNotices(notices_file()).pending());
  EXPECT_EQ(capture_.with_message("estado local recuperado a partir do backup").size(), 1u);
}

// A start that ends before any window heard of a damage (killed, or with no
// window) leaves its notice in the file, and every later start has it until
// one tells it; a start whose window went away before it was told keeps it.
TEST_F(JsonStoreTest, ANoticeIsKeptInItsFileUntilAWindowIsTold) {
  test::write_file(path(), "broken");
  test::write_file(bak(), "[]");
  EXPECT_TRUE(load().empty());
  ASSERT_EQ(damaged_copies().size(), 1u);

  StoreNotices next(notices_file());
  ASSERT_TRUE(next.pending());
  next.hand_over([](const StoreNotice&) { return false; });
  EXPECT_TRUE(next.pending());
  std::vector<StoreNotice> told;
  StoreNotices(notices_file()).hand_over([&](const StoreNotice& notice) {
    told.push_back(notice);
    return true;
  });
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].path, path());
  EXPECT_EQ(told[0].damaged_copy, damaged_copies()[0]);
  EXPECT_EQ(told[0].backup, bak());
  EXPECT_EQ(told[0].message, notices_.take().at(0).message);
  EXPECT_FALSE(std::filesystem::exists(notices_file()));
  EXPECT_FALSE(StoreNotices(notices_file()).pending());
}

// A notice withdrawn while a window was being told of it (the change it told
// of was undone meanwhile) is gone, whether or not that window heard it.
TEST_F(JsonStoreTest, ANoticeWithdrawnWhileItIsToldStaysWithdrawn) {
  test::write_file(path(), "broken");
  test::write_file(bak(), "[]");
  EXPECT_TRUE(load().empty());
  ASSERT_EQ(damaged_copies().size(), 1u);

  StoreNotices notices(notices_file());
  ASSERT_TRUE(notices.pending());
  notices.hand_over([&](const StoreNotice& notice) {
    notices.withdraw(notice.damaged_copy);
    return false;
  });
  EXPECT_FALSE(notices.pending());
  EXPECT_TRUE(notices.take().empty());
  EXPECT_FALSE(StoreNotices(notices_file()).pending()) << "the file tells it again";
}

// What a later start cannot tell is not told: a notice whose copy is gone
// (the change it told of never happened, or the user removed the copy), or
// a notices file that does not read, which the next notice replaces.
TEST_F(JsonStoreTest, ANoticeWhoseCopyIsGoneOrAnUnreadableNoticesFileIsNotTold) {
  for (int i = 0; i < 2; ++i) {
    test::write_file(path(), "broken " + std::to_string(i));
    test::write_file(bak(), "[]");
    load();
  }
  const std::vector<std::filesystem::path> copies = damaged_copies();
  ASSERT_EQ(copies.size(), 2u);
  std::filesystem::remove(copies[0]);
  const std::vector<StoreNotice> later = StoreNotices(notices_file()).take();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].damaged_copy, copies[1]);

  test::write_file(notices_file(), "[{\"path\": ");
  StoreNotices unreadable(notices_file());
  EXPECT_FALSE(unreadable.pending());
  EXPECT_EQ(capture_.with_message("avisos de arquivos danificados ilegíveis").size(), 1u);
  test::write_file(path(), "broken again");
  EXPECT_TRUE(load_json_store<Store>(path(), Store{}, &unreadable).empty());
  EXPECT_EQ(StoreNotices(notices_file()).take().size(), 1u);
}

TEST_F(JsonStoreTest, LeftoverTempIsDeletedNeverRead) {
  test::write_file(tmp(), "[{\"name\":\"stale\",\"n\":1}]");
  EXPECT_TRUE(load().empty());
  save_json_store(path(), Store{{"new", 1, {}}});
  EXPECT_FALSE(std::filesystem::exists(tmp()));
  EXPECT_EQ(load(), (Store{{"new", 1, {}}}));
}

TEST_F(JsonStoreTest, WrittenFormHasNoFinalNewline) {
  save_json_store(path(), Store{{"a", 1, {"x"}}});
  EXPECT_EQ(test::read_file(path()),
            "[\n  {\n    \"name\": \"a\",\n    \"n\": 1,\n    \"tags\": [\n      \"x\"\n    ]\n  }\n]");
}

// A damaged store in a folder its user may read but not change: no copy can
// be kept, so the backup is not put in its place either. The load is
// refused, naming the file, and the folder stays as it was.
TEST(JsonStoreAside, ADamagedStoreThatCannotBeKeptIsLeftAsItIs) {
  if (!test::unprivileged_user()) {
    if (test::running_in_ci()) FAIL() << "the unprivileged user cannot be created";
    GTEST_SKIP() << "needs root to switch to an unprivileged user";
  }
  test::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::filesystem::path path = dir / "saved_commands.json";
  test::write_file(path, "{\"generation\": 4, \"payload\": \"x\"");
  test::write_file(path_with_suffix(path, ".bak"), "{\"generation\": 3, \"payload\": \"x\"}");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::filesystem::permissions(entry.path(), std::filesystem::perms(0644));
  }

  const std::string answer = test::run_unprivileged({QV_STORE_LOAD_PROBE, path.string()});
  EXPECT_EQ(answer, "refused Não foi possível guardar uma cópia do arquivo danificado \"" + path.string() + "\".\n");
  EXPECT_EQ(test::read_file(path), "{\"generation\": 4, \"payload\": \"x\"");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"saved_commands.json", "saved_commands.json.bak"}));
}

TEST(PathWithSuffix, AppendsToWholeFileName) {
  EXPECT_EQ(path_with_suffix("/d/profiles.json", ".bak"), std::filesystem::path("/d/profiles.json.bak"));
  EXPECT_EQ(path_with_suffix("store", ".tmp"), std::filesystem::path("store.tmp"));
}

}  // namespace
}  // namespace qv
