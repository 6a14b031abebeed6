// The cell-value store: chunked reads that never split a character, owners
// that never mix, eviction by count and bytes, and saving to a file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "database/cell_values.h"
#include "database/executions.h"
#include "errors/app_error.h"
#include "support/temp_dir.h"
#include "text/base64.h"
#include "text/digest.h"

namespace qv {
namespace {

const DbConnectionKey kOwner{"main", "p1"};

void expect_error(const std::function<void()>& call, AppErrorKind kind, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, kind);
    EXPECT_EQ(error.message, message);
    EXPECT_FALSE(error.suggestion);
  }
}

TEST(CellValueStore, ReadsTextInChunksOfWholeCharacters) {
  CellValueStore store;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "é";
  const std::string handle = store.register_value(kOwner, text, false);

  const struct {
    std::uint64_t offset, limit;
    std::string data;
    std::uint64_t next;
  } cases[] = {
      {0, 3, "é", 2},          // the second character does not fit whole
      {1, 3, "", 1},           // inside a character: nothing, no progress
      {0, 0, "", 0},           // limit 0 reads one byte: half a character
      {39998, 10, "é", 40000},
      {40000, 10, "", 40000},  // at the end: empty and complete
  };
  for (const auto& c : cases) {
    const DbCellValueChunk chunk = store.read_chunk(kOwner, handle, c.offset, c.limit);
    EXPECT_EQ(chunk.data, c.data) << c.offset;
    EXPECT_EQ(chunk.next_offset, c.next) << c.offset;
    EXPECT_EQ(chunk.encoding, "utf8");
    EXPECT_FALSE(chunk.binary);
    EXPECT_EQ(chunk.total_size, 40000u);
    EXPECT_EQ(chunk.complete, c.next >= 40000);
    EXPECT_EQ(chunk.sha256, text::sha256_hex(text));
  }
  expect_error([&] { store.read_chunk(kOwner, handle, 40001, 1); }, AppErrorKind::Validation,
               "Posição inválida no valor da célula.");
  // A huge limit is capped at one mebibyte.
  const std::string big(3 * 1024 * 1024, 'x');
  const std::string big_handle = store.register_value(kOwner, big, false);
  EXPECT_EQ(store.read_chunk(kOwner, big_handle, 0, 5000000).next_offset, 1048576u);
}

TEST(CellValueStore, BinaryChunksAreBase64AndOwnersNeverMix) {
  CellValueStore store;
  const std::string handle = store.register_value(kOwner, std::string("\x01\x02\x03", 3), true);
  const DbCellValueChunk chunk = store.read_chunk(kOwner, handle, 0, 100);
  EXPECT_EQ(chunk.data, "AQID");
  EXPECT_EQ(chunk.encoding, "base64");
  EXPECT_TRUE(chunk.binary);
  EXPECT_TRUE(chunk.complete);
  // Same value again: another handle.
  EXPECT_NE(store.register_value(kOwner, std::string("\x01\x02\x03", 3), true), handle);

  const std::string not_found = "\"valor completo da célula\" não foi encontrado.";
  for (const DbConnectionKey& other : {DbConnectionKey{"main", "p2"}, DbConnectionKey{"second", "p1"},
                                       DbConnectionKey{"", "p1"}, DbConnectionKey{"main\0p1", ""}}) {
    expect_error([&] { store.read_chunk(other, handle, 0, 1); }, AppErrorKind::NotFound, not_found);
  }
  expect_error([&] { store.read_chunk(kOwner, "00000000-0000-4000-8000-000000000000", 0, 1); },
               AppErrorKind::NotFound, not_found);
}

TEST(CellValueStore, EvictsTheOldestByCountAndBytes) {
  CellValueStore store;
  const std::string first = store.register_value(kOwner, "a", false);
  const std::string second = store.register_value(kOwner, "b", false);
  for (std::size_t i = 0; i < kCellValueMaxEntries - 1; ++i) store.register_value(kOwner, "x", false);
  EXPECT_EQ(store.size(), kCellValueMaxEntries);
  EXPECT_THROW(store.read_chunk(kOwner, first, 0, 1), AppError);
  EXPECT_EQ(store.read_chunk(kOwner, second, 0, 1).data, "b");

  CellValueStore bytes;
  const std::string half(kCellValueMaxBytes / 2, 'h');
  const std::string a = bytes.register_value(kOwner, half, false);
  const std::string b = bytes.register_value(kOwner, half, false);
  const std::string c = bytes.register_value(kOwner, "c", false);  // pushes the total past the limit
  EXPECT_THROW(bytes.read_chunk(kOwner, a, 0, 1), AppError);
  EXPECT_NO_THROW(bytes.read_chunk(kOwner, b, 0, 1));
  // A value larger than the whole limit empties the store and stays alone.
  const std::string huge_handle = bytes.register_value(kOwner, std::string(kCellValueMaxBytes + 1, 'z'), true);
  EXPECT_EQ(bytes.size(), 1u);
  EXPECT_EQ(bytes.read_chunk(kOwner, huge_handle, 0, 1).total_size, kCellValueMaxBytes + 1);
  EXPECT_THROW(bytes.read_chunk(kOwner, c, 0, 1), AppError);
}

// The digests follow once a read has registered its values: those evicted in
// between are never hashed, those kept answer their own digest, and eviction
// goes on oldest first afterwards.
TEST(CellValueStore, SettledDigestsAreThoseOfTheValuesKept) {
  CellValueStore store;
  std::vector<std::string> handles;
  const std::size_t registered = kCellValueMaxEntries + 88;
  for (std::size_t i = 0; i < registered; ++i) {
    handles.push_back(store.register_value(kOwner, "v" + std::to_string(i), false));
  }
  store.settle_digests();
  for (std::size_t i = 0; i < registered; ++i) {
    if (i < registered - kCellValueMaxEntries) {
      EXPECT_THROW(store.read_chunk(kOwner, handles[i], 0, 1), AppError) << i;
      continue;
    }
    const DbCellValueChunk chunk = store.read_chunk(kOwner, handles[i], 0, 100);
    EXPECT_EQ(chunk.data, "v" + std::to_string(i));
    EXPECT_EQ(chunk.sha256, text::sha256_hex("v" + std::to_string(i))) << i;
  }
  const std::string last = store.register_value(kOwner, "last", false);
  EXPECT_THROW(store.read_chunk(kOwner, handles[88], 0, 1), AppError);
  EXPECT_EQ(store.read_chunk(kOwner, handles[89], 0, 100).data, "v89");
  // Settled again, or not at all: the same digest.
  EXPECT_EQ(store.read_chunk(kOwner, last, 0, 1).sha256, text::sha256_hex("last"));
  store.settle_digests();
  EXPECT_EQ(store.read_chunk(kOwner, last, 0, 1).sha256, text::sha256_hex("last"));
}

TEST(CellValueStore, SavesTheWholeValueInOneReplace) {
  test::TempDir dir;
  CellValueStore store;
  const std::string value = std::string("\x00\xff binary", 9);
  const std::string handle = store.register_value(kOwner, value, true);

  const auto target = dir / "out.bin";
  test::write_file(target, "old content that is longer");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  store.save_to_file(kOwner, handle, target);
  EXPECT_EQ(test::read_file(target), value);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A folder is refused and stays; a missing folder fails; the value stays.
  std::filesystem::create_directory(dir / "folder");
  EXPECT_THROW(store.save_to_file(kOwner, handle, dir / "folder"), AppError);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
  try {
    store.save_to_file(kOwner, handle, dir / "missing" / "out.bin");
    ADD_FAILURE() << "saved into a missing folder";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::NotFound);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  EXPECT_THROW(store.save_to_file(DbConnectionKey{"other", "p1"}, handle, dir / "x"), AppError);
  EXPECT_EQ(store.read_chunk(kOwner, handle, 0, 100).total_size, value.size());
}

TEST(DbExecutionRegistry, RegistersOncePerWindowProfileAndId) {
  DbExecutionRegistry registry;
  const DbConnectionKey key = kOwner;
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("a b"), std::string("é"),
                                 std::string("a/b")}) {
    expect_error([&] { register_query_execution(registry, key, bad); }, AppErrorKind::Validation,
                 "Identificador de execução inválido.");
  }
  std::optional<DbExecutionRegistration> first = register_query_execution(registry, key, std::string(128, 'x'));
  const std::optional<DbExecutionRegistration> run = register_query_execution(registry, key, "run-1.a_b");
  expect_error([&] { register_query_execution(registry, key, "run-1.a_b"); }, AppErrorKind::Validation,
               "Esta execução já está ativa. Aguarde ou cancele antes de tentar novamente.");
  // Another window or profile: its own key.
  const auto other_window = register_query_execution(registry, DbConnectionKey{"w2", "p1"}, "run-1.a_b");
  const auto other_profile = register_query_execution(registry, DbConnectionKey{"main", "p2"}, "run-1.a_b");

  EXPECT_FALSE(cancel_query_execution(registry, DbConnectionKey{"w3", "p1"}, "run-1.a_b"));
  EXPECT_FALSE(run->token().is_cancelled());
  EXPECT_TRUE(cancel_query_execution(registry, key, "run-1.a_b"));
  EXPECT_TRUE(run->token().is_cancelled());
  EXPECT_FALSE(other_window.token().is_cancelled());
  // Cancelled but not yet released: still blocks its key.
  EXPECT_THROW(register_query_execution(registry, key, "run-1.a_b"), AppError);

  const CancellationToken token = first->token();
  first.reset();
  EXPECT_TRUE(token.is_cancelled());  // released: waiters wake
  EXPECT_FALSE(cancel_query_execution(registry, key, std::string(128, 'x')));
  EXPECT_NO_THROW(register_query_execution(registry, key, std::string(128, 'x')));
}

TEST(DbExecutionRegistry, ARegistrationLeavesAReplacementAlone) {
  DbExecutionRegistry registry;
  std::optional<DbExecutionRegistration> old = register_query_execution(registry, kOwner, "e1");
  // A disconnect clears the key's entries; the id is taken again at once.
  {
    std::lock_guard lock(registry.mutex);
    registry.entries.clear();
  }
  const DbExecutionRegistration fresh = register_query_execution(registry, kOwner, "e1");
  old.reset();
  EXPECT_TRUE(cancel_query_execution(registry, kOwner, "e1"));
  EXPECT_TRUE(fresh.token().is_cancelled());
}

}  // namespace
}  // namespace qv
