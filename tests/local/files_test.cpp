#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "json/decode.h"
#include "local/local_files.h"
#include "local/test_hooks.h"
#include "local_fixture.h"
#include "text/digest.h"

namespace qv::test {
namespace {
namespace fs = std::filesystem;

const std::string kBom = "\xEF\xBB\xBF";

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using Reads = LocalRootTest;

TEST_F(Reads, TextAndBinaryReadsShareTheHashOfTheBytesOnDisk) {
  put("bom.txt", kBom + "olá");
  fs::create_directory_symlink(root_, outside("alias"));
  const LocalTextFile text = load_local_text_file(roots_, root(), outside("alias/bom.txt").string());
  EXPECT_EQ(text.path, at("bom.txt"));
  EXPECT_EQ(text.content, "olá");
  EXPECT_EQ(text.size, 7u);
  EXPECT_EQ(text.content_hash, text::sha256_hex(kBom + "olá"));
  EXPECT_TRUE(text.modified_at.has_value());
  const LocalBinaryFile binary = load_local_binary_file(roots_, root(), at("bom.txt"));
  EXPECT_EQ(binary.content_hash, text.content_hash);
  EXPECT_EQ(binary.content_base64, "77u/b2zDoQ==");

  put("empty", "");
  const Json empty = json::encode(load_local_text_file(roots_, root(), at("empty")));
  EXPECT_EQ(empty["content"], "");
  EXPECT_EQ(empty["size"], 0);
  EXPECT_EQ(empty["contentHash"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::vector<std::string> keys;
  for (auto it = empty.begin(); it != empty.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "content", "size", "modifiedAt", "contentHash"}));
}

TEST_F(Reads, EachReadHasItsOwnLimitAndTheTextReadRefusesBinaryContent) {
  put("limit", std::string(kLocalTextReadLimit, 'a'));
  put("over", std::string(kLocalTextReadLimit + 1, 'a'));
  put("bin", std::string("\x01\x00\x02", 3));
  EXPECT_EQ(load_local_text_file(roots_, root(), at("limit")).size, kLocalTextReadLimit);
  expect_error(error_of([&] { load_local_text_file(roots_, root(), at("over")); }), AppErrorKind::FileTooLarge,
               "O arquivo tem 5.0 MB e ultrapassa o limite de 5.0 MB para edição.",
               "Abra este arquivo por outra ferramenta ou edite-o diretamente pelo terminal.");
  EXPECT_EQ(load_local_binary_file(roots_, root(), at("over")).size, kLocalTextReadLimit + 1);
  EXPECT_EQ(error_of([&] { load_local_text_file(roots_, root(), at("bin")); }).kind, AppErrorKind::BinaryFile);
  EXPECT_EQ(load_local_binary_file(roots_, root(), at("bin")).content_base64, "AQAC");
}

using Saves = LocalRootTest;

TEST_F(Saves, ReplaceTheFileOnlyWhenTheExpectedHashMatches) {
  put("a.txt", "one");
  const LocalWriteResult saved = save_local_file_checked(roots_, saves_, root(), at("a.txt"), "two", false, text::sha256_hex("one"));
  EXPECT_EQ(read_file(root_ / "a.txt"), "two");
  EXPECT_EQ(saved.size, 3u);
  EXPECT_EQ(saved.content_hash, load_local_text_file(roots_, root(), at("a.txt")).content_hash);

  for (const std::string& stale : {text::sha256_hex("one"), std::string(), saved.content_hash.substr(0, 63) + "X"}) {
    expect_error(error_of([&] { save_local_file_checked(roots_, saves_, root(), at("a.txt"), "three", false, stale); }),
                 AppErrorKind::FileChanged, "\"" + at("a.txt") + "\" foi alterado fora do Quorvalent desde que você o abriu.",
                 "Reabra o arquivo para comparar as versões. Seu conteúdo editado continua preservado na aba.");
  }
  std::string upper = saved.content_hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(error_of([&] { save_local_file_checked(roots_, saves_, root(), at("a.txt"), "x", false, upper); }).kind,
            AppErrorKind::FileChanged);
  EXPECT_EQ(read_file(root_ / "a.txt"), "two");
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"a.txt"});
}

TEST_F(Saves, KeepTheEncodingMarkAndPermissionsOfTheFile) {
  const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("a\0b\0", 4);
  put("bom.txt", kBom + "x");
  put("utf16.txt", utf16);
  put("run.sh", "echo");
  fs::permissions(root_ / "run.sh", fs::perms(0750));
  save_local_file_checked(roots_, saves_, root(), at("bom.txt"), "novo", false, text::sha256_hex(kBom + "x"));
  EXPECT_EQ(read_file(root_ / "bom.txt"), kBom + "novo");
  const LocalWriteResult r = save_local_file_checked(roots_, saves_, root(), at("utf16.txt"), "c", false, text::sha256_hex(utf16));
  EXPECT_EQ(read_file(root_ / "utf16.txt"), std::string("\xFF\xFE" "c\0", 4));
  EXPECT_EQ(r.content_hash, text::sha256_hex(std::string("\xFF\xFE" "c\0", 4)));
  save_local_file_checked(roots_, saves_, root(), at("run.sh"), "echo hi", false, text::sha256_hex("echo"));
  EXPECT_EQ(fs::status(root_ / "run.sh").permissions(), fs::perms(0750));
}

TEST_F(Saves, GuardAgainstEmptyingAFileUnlessConfirmed) {
  put("ten.txt", "0123456789");
  put("bom.txt", kBom + "x");
  put("empty.txt", "");
  expect_error(error_of([&] { save_local_file_checked(roots_, saves_, root(), at("ten.txt"), "", false, text::sha256_hex("0123456789")); }),
               AppErrorKind::WouldEmptyFile, "Salvar agora apagaria todo o conteúdo atual de \"" + at("ten.txt") + "\".",
               "Confirme explicitamente se realmente deseja esvaziar este arquivo.");
  EXPECT_EQ(save_local_file_checked(roots_, saves_, root(), at("ten.txt"), "", true, text::sha256_hex("0123456789")).size, 0u);
  EXPECT_NO_THROW(save_local_file_checked(roots_, saves_, root(), at("empty.txt"), "", false, text::sha256_hex("")));
  save_local_file_checked(roots_, saves_, root(), at("bom.txt"), "", true, text::sha256_hex(kBom + "x"));
  EXPECT_EQ(read_file(root_ / "bom.txt"), kBom);
  EXPECT_EQ(error_of([&] { save_local_file_checked(roots_, saves_, root(), at("bom.txt"), "", false, text::sha256_hex(kBom)); }).kind,
            AppErrorKind::WouldEmptyFile);
}

TEST_F(Saves, RefuseWhatIsNotAnExistingTextFileAndChangeNothing) {
  put("bin", std::string("\x00\x01", 2));
  fs::create_directory(root_ / "dir");
  EXPECT_EQ(error_of([&] { save_local_file_checked(roots_, saves_, root(), at("bin"), "x", false, text::sha256_hex(std::string("\x00\x01", 2))); }).kind,
            AppErrorKind::BinaryFile);
  expect_error(error_of([&] { save_local_file_checked(roots_, saves_, root(), at("new.txt"), "x", false, text::sha256_hex("")); }),
               AppErrorKind::NotFound, missing(at("new.txt")));
  expect_error(error_of([&] { save_local_file_checked(roots_, saves_, root(), at("dir"), "", false, text::sha256_hex("")); }),
               AppErrorKind::Validation, "Isso é uma pasta, não um arquivo.");
  EXPECT_EQ(read_file(root_ / "bin"), std::string("\x00\x01", 2));
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"bin", "dir"}));
}

TEST_F(Saves, TwoSavesOfOneFileRunOneAfterTheOther) {
  // Every writer starts from the same hash; serialised, exactly one of each
  // round wins and the others see a changed file.
  put("c.txt", "0");
  constexpr int kWriters = 8;
  for (int round = 0; round < 20; ++round) {
    const std::string expected = text::sha256_hex(read_file(root_ / "c.txt"));
    std::atomic<int> saved{0}, changed{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        try {
          save_local_file_checked(roots_, saves_, root(), at("c.txt"), std::to_string(round) + "-" + std::to_string(i), false,
                                  expected);
          ++saved;
        } catch (const AppError& error) {
          if (error.kind == AppErrorKind::FileChanged) ++changed;
        }
      });
    }
    for (auto& writer : writers) writer.join();
    ASSERT_EQ(saved.load(), 1) << "round " << round;
    ASSERT_EQ(changed.load(), kWriters - 1);
  }
}

using Transactions = LocalRootTest;

std::vector<FileTransactionWrite> writes_of(const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<FileTransactionWrite> out;
  for (const auto& [path, content] : items) out.push_back(FileTransactionWrite{path, content, std::string(64, 'a'), false});
  return out;
}

TEST(TransactionValidation, ChecksCountPathsHashesDuplicatesAndTotalSize) {
  const std::string hash(64, 'A');
  auto entry = [&](std::string path, std::string content = "x", std::string expected = std::string(64, 'A')) {
    return FileTransactionWrite{std::move(path), std::move(content), std::move(expected), false};
  };
  constexpr std::string_view kInvalid = "Uma entrada da transação de arquivos é inválida.";
  std::vector<FileTransactionWrite> many;
  for (int i = 0; i < 33; ++i) many.push_back(entry("/f" + std::to_string(i)));
  const std::pair<std::vector<FileTransactionWrite>, std::string> refused[] = {
      {{}, "A transação de arquivos está vazia."},
      {many, "A transação excede o limite de 32 arquivos."},
      {{entry("  ")}, std::string(kInvalid)},
      {{entry("/" + std::string(4096, 'p'))}, std::string(kInvalid)},
      {{entry("/a\nb")}, std::string(kInvalid)},
      {{entry("/a", "x", std::string(63, 'a'))}, std::string(kInvalid)},
      {{entry("/a", "x", std::string(63, 'a') + "g")}, std::string(kInvalid)},
      {{entry("/a"), entry("/b"), entry("/a")}, "O arquivo \"/a\" aparece mais de uma vez na transação."},
  };
  for (const auto& [writes, message] : refused) {
    expect_error(error_of([&] { validate_write_transaction(writes); }), AppErrorKind::Validation, message);
  }
  many.pop_back();
  EXPECT_NO_THROW(validate_write_transaction(many));
  EXPECT_NO_THROW(validate_write_transaction({entry(std::string(4096, 'p'))}));
  const std::string half(kMaxTransactionContentBytes / 2, 'x');
  EXPECT_NO_THROW(validate_write_transaction({entry("/a", half), entry("/b", half)}));
  EXPECT_EQ(error_of([&] { validate_write_transaction({entry("/a", half), entry("/b", half + "y")}); }).kind,
            AppErrorKind::FileTooLarge);
}

TEST_F(Transactions, WriteEveryFileAndLeaveNoTemporaryOrBackupFile) {
  put("a.txt", "A");
  put("sub/b.txt", kBom + "B");
  auto writes = writes_of({{at("a.txt"), "A2"}, {at("sub/b.txt"), "B2"}});
  writes[0].expected_hash = text::sha256_hex("A");
  writes[1].expected_hash = text::sha256_hex(kBom + "B");
  const auto results = write_local_files_transaction(roots_, saves_, root(), writes);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].path, at("sub/b.txt"));
  EXPECT_EQ(results[1].content_hash, text::sha256_hex(kBom + "B2"));
  EXPECT_EQ(results[1].size, 5u);
  EXPECT_EQ(read_file(root_ / "a.txt"), "A2");
  EXPECT_EQ(read_file(root_ / "sub/b.txt"), kBom + "B2");
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_EQ(names_in(root_ / "sub"), std::vector<std::string>{"b.txt"});
}

TEST_F(Transactions, AStaleEntryLeavesEveryFileAndNoTemporaryFile) {
  put("a.txt", "A");
  put("b.txt", "B");
  auto writes = writes_of({{at("a.txt"), "A2"}, {at("b.txt"), "B2"}});
  writes[0].expected_hash = text::sha256_hex("A");
  writes[1].expected_hash = text::sha256_hex("old");
  EXPECT_EQ(error_of([&] { write_local_files_transaction(roots_, saves_, root(), writes); }).kind, AppErrorKind::FileChanged);
  EXPECT_EQ(read_file(root_ / "a.txt"), "A");
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"a.txt", "b.txt"}));
}

class TransactionFailures : public LocalRootTest {
 protected:
  TransactionFailures() {
    for (const char* name : {"1.txt", "2.txt", "3.txt"}) {
      put(name, name);
      FileTransactionWrite write{at(name), std::string("new ") + name, text::sha256_hex(name), false};
      writes_.push_back(write);
    }
  }
  ~TransactionFailures() override { local_detail::set_transaction_hook({}); }

  // Something the new version cannot be renamed over: a folder with content.
  void block(const std::string& name) { fs::create_directories(root_ / name / "x"); }
  void remove_temp_of(const std::string& name) {
    for (const std::string& entry : names_in(root_)) {
      if (entry.starts_with("." + name + ".quorvalent-transaction-") && entry.ends_with(".tmp")) fs::remove(root_ / entry);
    }
  }

  std::vector<FileTransactionWrite> writes_;
};

TEST_F(TransactionFailures, AFailedMoveIntoPlaceRestoresEveryFile) {
  local_detail::set_transaction_hook([&](std::size_t index, local_detail::TransactionPhase phase) {
    if (index == 2 && phase == local_detail::TransactionPhase::TargetMovedToBackup) block("3.txt");
  });
  const AppError error = error_of([&] { write_local_files_transaction(roots_, saves_, root(), writes_); });
  EXPECT_EQ(error.kind, AppErrorKind::Validation);
  EXPECT_TRUE(error.message.starts_with("Não foi possível aplicar \"" + at("3.txt") + "\": ")) << error.message;
  // The third file could not be restored over the blocking folder either.
  EXPECT_NE(error.message.find("O rollback não foi completo: " + at("3.txt") + ": "), std::string::npos) << error.message;
  EXPECT_TRUE(error.message.ends_with(". Os arquivos .bak foram preservados.")) << error.message;
  EXPECT_EQ(read_file(root_ / "1.txt"), "1.txt");
  EXPECT_EQ(read_file(root_ / "2.txt"), "2.txt");
  for (const std::string& name : names_in(root_)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(TransactionFailures, ARestoreThatFailsIsListedAndItsBackupKept) {
  local_detail::set_transaction_hook([&](std::size_t index, local_detail::TransactionPhase phase) {
    if (index == 2 && phase == local_detail::TransactionPhase::TargetMovedToBackup) remove_temp_of("3.txt");
    if (index == 1 && phase == local_detail::TransactionPhase::BeforeRollback) {
      // The new version of 2.txt turns into a folder that cannot be removed as a file.
      fs::remove(root_ / "2.txt");
      block("2.txt");
    }
  });
  const AppError error = error_of([&] { write_local_files_transaction(roots_, saves_, root(), writes_); });
  EXPECT_TRUE(error.message.starts_with("Não foi possível aplicar \"" + at("3.txt") + "\": ")) << error.message;
  EXPECT_NE(error.message.find(". O rollback não foi completo: " + at("2.txt") + " (remover nova versão): "),
            std::string::npos)
      << error.message;
  EXPECT_EQ(read_file(root_ / "1.txt"), "1.txt");
  EXPECT_EQ(read_file(root_ / "3.txt"), "3.txt");
  bool backup_kept = false;
  for (const std::string& name : names_in(root_)) backup_kept |= name.starts_with(".2.txt.quorvalent-transaction-");
  EXPECT_TRUE(backup_kept);
}

TEST_F(TransactionFailures, AMissingTemporaryFileRollsBackCleanly) {
  local_detail::set_transaction_hook([&](std::size_t index, local_detail::TransactionPhase phase) {
    if (index == 2 && phase == local_detail::TransactionPhase::TargetMovedToBackup) remove_temp_of("3.txt");
  });
  const AppError error = error_of([&] { write_local_files_transaction(roots_, saves_, root(), writes_); });
  EXPECT_TRUE(error.message.starts_with("Não foi possível aplicar \"" + at("3.txt") + "\": No such file or directory (os error 2)"))
      << error.message;
  EXPECT_TRUE(error.message.ends_with(". As alterações anteriores foram revertidas.")) << error.message;
  for (const char* name : {"1.txt", "2.txt", "3.txt"}) EXPECT_EQ(read_file(root_ / name), name);
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"1.txt", "2.txt", "3.txt"}));
}

}  // namespace
}  // namespace qv::test
