// Attachments staged for a message: names made from the chosen name, files
// copied or written as new files of the attachment folder, folders described
// by a context text, and staged texts read back only from that folder.
#include "codex/attachments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "errors/app_error.h"
#include "json/json.h"
#include "json/write.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "support/unprivileged_user.h"

namespace qv {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

class CodexAttachments : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_CACHE_HOME")) saved_ = old;
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    folder_ = dir_.path() / "cache" / "com.quorvalent.app" / "codex-attachments";
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_CACHE_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
  }
  std::size_t staged_count() const {
    if (!std::filesystem::exists(folder_)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder_), {}));
  }
  static AppError error_of(const std::function<void()>& body) {
    try {
      body();
    } catch (const AppError& error) {
      return error;
    }
    ADD_FAILURE() << "no error";
    return AppError(AppErrorKind::Internal, "");
  }

  test::TempDir dir_;
  std::optional<std::string> saved_;
  std::filesystem::path folder_;
};

// The staged name with its 36-character identifier replaced by "ID".
std::string shape_of(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  for (std::size_t at = 0; at + 37 <= name.size(); ++at) {
    if (name[at] == '-' && name[at + 9] == '-' && name[at + 14] == '-' && name[at + 19] == '-' &&
        name[at + 24] == '-') {
      return name.substr(0, at) + "-ID" + name.substr(at + 37);
    }
  }
  return name;
}

TEST_F(CodexAttachments, NamesKeepLettersAndDigitsOnly) {
  const struct {
    std::string name;
    std::string stem;
    std::string extension;
  } cases[] = {{"Captura de Tela.PNG", "CapturadeTela", "png"},
               {"relatório final.pdf", "relatóriofinal", "pdf"},
               {"dados.tar.gz", "dadostar", "gz"},
               {"x.tar-gz", "x", "targz"},
               {"a." + std::string(20, 'b'), "a", std::string(12, 'b')},
               {std::string(100, 'z') + ".txt", std::string(64, 'z'), "txt"},
               {"!!!.txt", "arquivo", "txt"},
               {"nome.", "nome", "bin"},
               {".png", "png", "bin"},
               {"", "arquivo", "bin"},
               {"/pasta/sub/Foto.JPG", "Foto", "jpg"},
               {"/", "arquivo", "bin"},
               {"..", "arquivo", "bin"}};
  for (const auto& c : cases) {
    const auto [stem, extension] = split_attachment_name(c.name);
    EXPECT_EQ(stem, c.stem) << c.name;
    EXPECT_EQ(extension, c.extension) << c.name;
  }
}

// A cache folder that is not the user's own (another user's, made first in a
// shared cache home, or a link to elsewhere in a cache home open to all,
// where anyone could have put it) gets none of the user's files.
TEST_F(CodexAttachments, NothingIsStagedInACacheFolderNotTheUsersOwn) {
  const std::filesystem::path cache = dir_.path() / "cache" / "com.quorvalent.app";
  const std::filesystem::path elsewhere = dir_.path() / "elsewhere";
  const auto other = test::unprivileged_user();
  if (!other && test::running_in_ci()) ADD_FAILURE() << "another user's folder needs root";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  std::vector<Case> cases{{"a link to another folder, in a cache home open to all", [&] {
                             std::filesystem::create_directories(elsewhere);
                             ::chmod(cache.parent_path().c_str(), 0777);
                             std::filesystem::create_directory_symlink(elsewhere, cache);
                           }}};
  if (other) {
    cases.push_back({"another user's folder, open to all", [&] {
                       std::filesystem::create_directories(cache);
                       ASSERT_EQ(::chown(cache.c_str(), other->first, other->second), 0);
                       ::chmod(cache.c_str(), 0777);
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() / "cache");
    std::filesystem::create_directories(dir_.path() / "cache");
    c.make();
    EXPECT_EQ(error_of([] { stage_codex_image("foto.png", "image/png", {1, 2, 3}); }).message,
              "Não foi possível preparar o anexo.");
    EXPECT_TRUE(std::filesystem::is_empty(cache));
  }
}

TEST_F(CodexAttachments, PastedBytesBecomeNewFiles) {
  const struct {
    std::string name;
    std::string mime;
    std::string shape;
  } cases[] = {{"Captura de Tela.PNG", "text/plain", "CapturadeTela-ID.png"},
               {"clipboard", "image/jpeg", "clipboard-ID.jpg"},
               {"clipboard", "image/PNG", "clipboard-ID.bin"},
               {".png", "image/png", "png-ID.png"},
               {"", "application/json", "arquivo-ID.json"},
               {"nota.", "text/plain", "nota-ID.bin"}};
  for (const auto& c : cases) {
    const std::string path = stage_codex_image(c.name, c.mime, {1, 2, 3});
    EXPECT_EQ(shape_of(path), c.shape) << c.name;
    EXPECT_EQ(std::filesystem::path(path).parent_path(), folder_);
    EXPECT_EQ(read_all(path), std::string("\x01\x02\x03"));
  }
  // The same content twice gives two files.
  EXPECT_NE(stage_codex_image("a.txt", "", {}), stage_codex_image("a.txt", "", {}));
}

TEST_F(CodexAttachments, PastedBytesAtTheLimitAreTakenAndOneMoreIsRefused) {
  std::vector<std::uint8_t> bytes(kCodexAttachmentLimit, 7);
  const std::string path = stage_codex_image("big.bin", "", bytes);
  EXPECT_EQ(std::filesystem::file_size(path), kCodexAttachmentLimit);
  std::filesystem::remove(path);
  bytes.push_back(7);
  const AppError error = error_of([&] { (void)stage_codex_image("big.bin", "", bytes); });
  EXPECT_EQ(error.message, "O arquivo deve ter no máximo 100 MB.");
  EXPECT_EQ(staged_count(), 0u);
}

TEST_F(CodexAttachments, ChosenFilesAreCopiedAndDescribed) {
  const auto source = dir_.path() / "Foto.JPG";
  write_file(source, "jpeg bytes");
  const CodexAttachmentInfo info = prepare_codex_attachment(source.string());
  EXPECT_EQ(info.name, "Foto.JPG");
  EXPECT_EQ(info.mime, "image/jpeg");
  EXPECT_EQ(info.size, 10u);
  EXPECT_EQ(shape_of(info.path), "Foto-ID.jpg");
  EXPECT_EQ(read_all(info.path), "jpeg bytes");
  EXPECT_EQ(json::write_compact(codex_attachment_info_json(info)).find("{\"path\":"), 0u);

  const auto plain = dir_.path() / "LEIAME";
  write_file(plain, "x");
  const CodexAttachmentInfo untyped = prepare_codex_attachment(plain.string());
  EXPECT_EQ(untyped.mime, "application/octet-stream");
  EXPECT_EQ(shape_of(untyped.path), "LEIAME-ID.bin");

  // A file already staged is used in place.
  const std::size_t before = staged_count();
  const CodexAttachmentInfo again = prepare_codex_attachment(info.path);
  EXPECT_EQ(again.path, info.path);
  EXPECT_EQ(staged_count(), before);
  // Reached through "..", it is copied like any other file.
  const std::string around =
      (folder_ / ".." / "codex-attachments" / std::filesystem::path(info.path).filename()).string();
  EXPECT_NE(prepare_codex_attachment(around).path, around);

  for (const auto& [extension, mime] :
       std::vector<std::pair<std::string, std::string>>{{"png", "image/png"},
                                                        {"pdf", "application/pdf"},
                                                        {"json", "application/json"},
                                                        {"txt", "text/plain"},
                                                        {"bin", "application/octet-stream"},
                                                        {"JPEG", "image/jpeg"}}) {
    EXPECT_EQ(codex_mime_for_extension(extension), mime) << extension;
  }
}

TEST_F(CodexAttachments, ChosenFoldersGetAContextText) {
  const auto chosen = dir_.path() / "projetos" / "api";
  std::filesystem::create_directories(chosen);
  const CodexAttachmentInfo info = prepare_codex_attachment(chosen.string());
  const std::string expected =
      "CONTEXTO EXPLÍCITO DO QUORVALENT\nTipo: pasta\nAmbiente: local\nCaminho: " + chosen.string() +
      "\nUse somente as ferramentas do workspace ativo para inspecionar este caminho quando "
      "necessário.";
  EXPECT_EQ(read_all(info.path), expected);
  EXPECT_EQ(info.size, expected.size());
  EXPECT_EQ(info.name, "api");
  EXPECT_EQ(info.mime, "text/plain");
  EXPECT_EQ(shape_of(info.path), "api-ID.quorvalent-context.txt");

  const CodexAttachmentInfo root = prepare_codex_attachment("/");
  EXPECT_EQ(root.name, "pasta");
  EXPECT_EQ(shape_of(root.path), "arquivo-ID.quorvalent-context.txt");
}

TEST_F(CodexAttachments, RefusalsOfChosenPaths) {
  EXPECT_EQ(error_of([&] { (void)prepare_codex_attachment((dir_.path() / "gone").string()); }).message,
            "O arquivo selecionado não está mais disponível.");
  EXPECT_EQ(error_of([&] { (void)prepare_codex_attachment("/dev/null"); }).message,
            "Cada arquivo anexado deve ter no máximo 100 MB.");
  const auto big = dir_.path() / "big";
  { std::ofstream(big).close(); }
  std::filesystem::resize_file(big, kCodexAttachmentLimit + 1);
  EXPECT_EQ(error_of([&] { (void)prepare_codex_attachment(big.string()); }).message,
            "Cada arquivo anexado deve ter no máximo 100 MB.");
  EXPECT_EQ(staged_count(), 0u);
}

TEST_F(CodexAttachments, ACopyThatFailsLeavesNoPartialFile) {
  // Reading this file fails at once although opening it succeeds.
  const AppError error = error_of([&] { (void)prepare_codex_attachment("/proc/self/mem"); });
  EXPECT_NE(error.kind, AppErrorKind::Validation);
  EXPECT_EQ(staged_count(), 0u);
}

TEST_F(CodexAttachments, StagedTextsAreReadBackOnlyFromTheFolder) {
  const std::string staged = stage_codex_image("nota.txt", "", {'o', 'l', 0xC3, 0xA1});
  EXPECT_EQ(read_codex_staged_text(staged), "olá");

  const auto outside = dir_.path() / "fora.txt";
  write_file(outside, "x");
  const auto link_in = dir_.path() / "link-in";
  std::filesystem::create_symlink(staged, link_in);
  EXPECT_EQ(read_codex_staged_text(link_in.string()), "olá");
  const auto link_out = folder_ / "link-out.txt";
  std::filesystem::create_symlink(outside, link_out);

  const std::string limit_path =
      stage_codex_image("limite.txt", "", std::vector<std::uint8_t>(kCodexStagedTextLimit, 'a'));
  EXPECT_EQ(read_codex_staged_text(limit_path).size(), kCodexStagedTextLimit);
  const std::string over_path =
      stage_codex_image("maior.txt", "", std::vector<std::uint8_t>(kCodexStagedTextLimit + 1, 'a'));

  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {outside.string(), "Somente buffers temporários criados pelo Quorvalent podem ser relidos."},
      {(folder_ / ".." / ".." / ".." / "fora.txt").string(),
       "Somente buffers temporários criados pelo Quorvalent podem ser relidos."},
      {link_out.string(), "Somente buffers temporários criados pelo Quorvalent podem ser relidos."},
      {(folder_ / "nada.txt").string(), "O buffer temporário do Codex não está disponível."},
      {folder_.string(), "O buffer temporário do Codex deve ser um arquivo de até 10 MB."},
      {over_path, "O buffer temporário do Codex deve ser um arquivo de até 10 MB."},
      {stage_codex_image("img.png", "", {0xFF, 0xD8, 0xFF}), "O buffer temporário do Codex não contém texto válido."},
  };
  for (const auto& c : cases) {
    const AppError error = error_of([&] { (void)read_codex_staged_text(c.path); });
    EXPECT_EQ(error.kind, AppErrorKind::Validation) << c.path;
    EXPECT_EQ(error.message, c.message) << c.path;
  }
}

}  // namespace
}  // namespace qv
