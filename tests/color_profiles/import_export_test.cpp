#include "color_profiles/import_export.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/decode.h"
#include "json/write.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

std::string export_text(std::string_view colors = R"({"light":{"editor.bg":"#fff"}})",
                        std::string_view version = "1", std::string_view type = "quorvalent-color-profile") {
  return fmt::format(R"({{"type":"{}","schemaVersion":{},"name":"Tema","profileVersion":"2.0.0",)"
                     R"("baseProfile":"outro","colors":{},"extra":{{"a":[1]}}}})",
                     type, version, colors);
}

std::string many_tokens(std::size_t count) {
  std::string out = "{";
  for (std::size_t i = 0; i < count; ++i) out += fmt::format(R"({}"t.k{}":"#fff")", i ? "," : "", i);
  return out + "}";
}

std::string parse_refusal(std::string_view bytes) {
  try {
    parse_color_profile_import(bytes);
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    EXPECT_FALSE(error.suggestion);
    return error.message;
  }
  return "accepted";
}

TEST(ColorImportParse, ChecksInOrder) {
  const std::string valid = export_text();
  const std::string padded = valid + std::string(kMaxColorProfileImportBytes - valid.size(), ' ');
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {valid, "accepted"},
      {padded, "accepted"},
      {padded + " ", "O arquivo de perfil de cores é grande demais."},
      {"", "O arquivo de perfil de cores está vazio."},
      {"   ", "O arquivo de perfil de cores não é um JSON válido."},
      {"\xEF\xBB\xBF" + valid, "O arquivo de perfil de cores não é um JSON válido."},
      {"{\"name\":\"\xC3\x28\"}", "O arquivo de perfil de cores não é UTF-8 válido."},
      {valid + "x", "O arquivo de perfil de cores não é um JSON válido."},
      {R"({"type":"quorvalent-color-profile","type":"quorvalent-color-profile","schemaVersion":1,"name":"n",)"
       R"("profileVersion":"1","baseProfile":"b","colors":{}})",
       "O arquivo de perfil de cores não é um JSON válido."},
      {R"({"type":"quorvalent-color-profile","schemaVersion":1,"name":"n","profileVersion":"1","baseProfile":"b"})",
       "O arquivo de perfil de cores não é um JSON válido."},
      {export_text("{}", "\"1\""), "O arquivo de perfil de cores não é um JSON válido."},
      {export_text("{}", "1.5"), "O arquivo de perfil de cores não é um JSON válido."},
      {export_text("{}", "1", "Quorvalent-color-profile"), "Este arquivo não é um perfil de cores do Quorvalent."},
      {export_text("{}", "0"), "Este perfil de cores foi criado por uma versão incompatível do Quorvalent."},
      {export_text("{}", "2"), "Este perfil de cores foi criado por uma versão incompatível do Quorvalent."},
      {export_text("{}", "2", "other"), "Este arquivo não é um perfil de cores do Quorvalent."},
      {export_text(R"({"dark":)" + many_tokens(2048) + "}"), "accepted"},
      {export_text(R"({"dark":)" + many_tokens(2049) + "}"), "O perfil de cores contém tokens demais para ser importado."},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_refusal(c.bytes), c.expected) << c.bytes.substr(0, 120);
}

TEST(ColorImportParse, ReturnsEveryTokenForPreview) {
  const auto file = parse_color_profile_import(export_text(R"j({"light":{"x":"url(a)","editor.bg":" #fff"}})j"));
  EXPECT_EQ(file.colors.light, (ColorMap{{"editor.bg", " #fff"}, {"x", "url(a)"}}));
  EXPECT_EQ(file.base_profile, "outro");
  EXPECT_FALSE(file.description);
}

class ColorImportTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::shared_ptr<ColorProfileStore> store_ = load_color_profiles_store(dir_.path());
};

TEST_F(ColorImportTest, ImportKeepsTheSafeTokensAndReportsTheOthers) {
  ColorProfileExportFile file = parse_color_profile_import(export_text(
      R"j({"light":{"nodot":"#fff","editor.bg":"#abcde","editor.fg":"Red","same.id":"url(x)"},)j"
      R"j("dark":{"nodot":"#000","editor.lead":" #fff","same.id":"var(--x)","editor.fg":"#000"}})j"));
  file.description = "   ";
  file.author = " Ana ";
  file.profile_version = " ";
  const ColorProfileImportResult result = import_color_profile(*store_, file);
  EXPECT_EQ(result.unknown_tokens, (std::vector<std::string>{"nodot"}));
  EXPECT_EQ(result.invalid_tokens, (std::vector<std::string>{"editor.bg", "editor.lead", "same.id"}));
  const ColorProfile& profile = result.profile;
  EXPECT_EQ(profile.colors, (ColorModeColors{{{"editor.fg", "Red"}}, {{"editor.fg", "#000"}}}));
  EXPECT_FALSE(profile.description);
  EXPECT_EQ(profile.author, "Ana");
  EXPECT_EQ(profile.profile_version, "1.0.0");
  EXPECT_EQ(profile.base_profile, "quorvalent-default");
  EXPECT_FALSE(profile.is_native);
  EXPECT_EQ(profile.created_at, profile.updated_at);

  const ColorProfileState before = store_->snapshot();
  const ColorProfileImportResult again = import_color_profile(*store_, file);
  EXPECT_NE(again.profile.id, profile.id);
  const ColorProfileState after = store_->snapshot();
  EXPECT_EQ(after.profiles.size(), 2u);
  EXPECT_EQ(after.active_profile_id, "quorvalent-default");
  EXPECT_EQ(after.updated_at, before.updated_at);

  EXPECT_EQ(json::write_compact(json::encode(result)).substr(0, 12), R"({"profile":{)");
}

TEST_F(ColorImportTest, BadNameStopsTheImportBeforeAnyToken) {
  ColorProfileExportFile file = parse_color_profile_import(export_text());
  file.name = " \t ";
  try {
    import_color_profile(*store_, file);
    ADD_FAILURE();
  } catch (const AppError& error) {
    EXPECT_EQ(error.message, "Informe um nome para o perfil.");
  }
  EXPECT_TRUE(store_->snapshot().profiles.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "color_profiles.json"));
}

TEST_F(ColorImportTest, ExportReadsBackAsAnEqualRecord) {
  const ColorProfileExportFile factory = export_color_profile(*store_, "quorvalent-default");
  EXPECT_EQ(json::write_compact(json::encode(factory)),
            R"({"type":"quorvalent-color-profile","schemaVersion":1,"name":"Quorvalent Padrão",)"
            R"("description":"Visual de fábrica do Quorvalent. Somente leitura.","author":"Quorvalent",)"
            R"("profileVersion":"1.0.0","baseProfile":"quorvalent-default","colors":{"light":{},"dark":{}}})");

  ColorProfileInput input;
  input.name = "Tema";
  input.colors.dark = {{"editor.bg", "#123"}};
  const ColorProfile created = create_color_profile(*store_, input);
  const ColorProfileExportFile exported = export_color_profile(*store_, created.id);
  EXPECT_FALSE(exported.author);
  EXPECT_EQ(parse_color_profile_import(json::write_pretty(json::encode(exported))), exported);
  EXPECT_NE(json::write_compact(json::encode(exported)).find("\"author\":null"), std::string::npos);
  EXPECT_THROW(export_color_profile(*store_, "nope"), AppError);
}

}  // namespace
}  // namespace qv
