#include <gtest/gtest.h>

#include <regex>

#include "color_profiles/store.h"
#include "errors/app_error.h"
#include "json/parse.h"
#include "storage/json_store.h"
#include "support/temp_dir.h"
#include "text/uuid.h"

namespace qv {
namespace {

ColorProfileInput input(std::string name, ColorModeColors colors = {}) {
  ColorProfileInput in;
  in.name = std::move(name);
  in.colors = std::move(colors);
  return in;
}

std::vector<std::string> names(const std::vector<ColorProfile>& profiles) {
  std::vector<std::string> out;
  for (const ColorProfile& p : profiles) out.push_back(p.name);
  return out;
}

AppError refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const AppError& error) {
    return error;
  }
  ADD_FAILURE() << "no refusal";
  return validation_error("");
}

class ColorStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "color_profiles.json"; }
  Json on_disk() const { return json::parse(test::read_file(file())); }
  // A folder in place of the companion the next save must delete first.
  void block_saves() { std::filesystem::create_directories(dir_ / "color_profiles.json.tmp" / "x"); }
  void unblock_saves() { std::filesystem::remove_all(dir_ / "color_profiles.json.tmp"); }

  test::TempDir dir_;
  std::shared_ptr<ColorProfileStore> store_ = load_color_profiles_store(dir_.path());
};

TEST_F(ColorStoreTest, FreshStoreHoldsOnlyTheFactoryProfileAndWritesNothing) {
  const auto listed = list_color_profiles(*store_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], default_color_profile());
  EXPECT_EQ(listed[0].created_at, "2026-01-01T00:00:00Z");
  EXPECT_TRUE(listed[0].is_native);
  EXPECT_EQ(get_active_color_profile(*store_).id, "quorvalent-default");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(ColorStoreTest, CreatedProfileIsAppendedStampedAndWrittenPretty) {
  ColorProfileInput in = input("  Tema  ", {{{"editor.bg", "Red"}}, {}});
  in.description = "   ";
  in.author = " Ana ";
  const ColorProfile created = create_color_profile(*store_, in);
  EXPECT_TRUE(text::is_uuid_v4_text(created.id));
  EXPECT_EQ(created.name, "Tema");
  EXPECT_FALSE(created.description);
  EXPECT_EQ(created.author, "Ana");
  EXPECT_EQ(created.profile_version, "1.0.0");
  EXPECT_EQ(created.base_profile, "quorvalent-default");
  EXPECT_FALSE(created.is_native);
  EXPECT_EQ(created.created_at, created.updated_at);
  EXPECT_EQ(created.colors.light.at("editor.bg"), "Red");
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  EXPECT_TRUE(std::regex_match(created.created_at, stamp)) << created.created_at;

  const ColorProfile second = create_color_profile(*store_, input("Outro"));
  const std::string text = test::read_file(file());
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"profiles\": [\n    {\n      \"id\": ")) << text;
  EXPECT_EQ(text.back(), '}');
  const Json disk = json::parse(text);
  EXPECT_EQ(disk["profiles"][0]["id"], created.id);
  EXPECT_EQ(disk["profiles"][1]["id"], second.id);
  EXPECT_EQ(disk["activeProfileId"], "quorvalent-default");
  EXPECT_TRUE(disk["previousProfileId"].is_null());
  EXPECT_TRUE(std::regex_match(disk["updatedAt"].get<std::string>(), stamp));
}

TEST_F(ColorStoreTest, ListSortsByLowerCasedNameKeepingInsertionOrderForTies) {
  for (const char* name : {"beta", "Alpha", "alpha", "Ébano", "delta"}) create_color_profile(*store_, input(name));
  EXPECT_EQ(names(list_color_profiles(*store_)),
            (std::vector<std::string>{"Quorvalent Padrão", "Alpha", "alpha", "beta", "delta", "Ébano"}));
}

TEST_F(ColorStoreTest, ActivationTracksThePreviousProfile) {
  const ColorProfile a = create_color_profile(*store_, input("A"));
  const ColorProfile b = create_color_profile(*store_, input("B"));
  EXPECT_EQ(set_active_color_profile(*store_, a.id), a);
  EXPECT_EQ(set_active_color_profile(*store_, b.id), b);
  set_active_color_profile(*store_, b.id);
  ColorProfileState state = store_->snapshot();
  EXPECT_EQ(state.active_profile_id, b.id);
  EXPECT_EQ(state.previous_profile_id, a.id);
  EXPECT_EQ(on_disk()["activeProfileId"], b.id);
  EXPECT_EQ(on_disk()["updatedAt"], state.updated_at);

  EXPECT_EQ(reset_color_profile(*store_), default_color_profile());
  state = store_->snapshot();
  EXPECT_EQ(state.active_profile_id, "quorvalent-default");
  EXPECT_EQ(state.previous_profile_id, b.id);
  reset_color_profile(*store_);
  EXPECT_EQ(store_->snapshot().previous_profile_id, b.id);

  const AppError missing = refusal([&] { set_active_color_profile(*store_, "nope"); });
  EXPECT_EQ(missing.kind, AppErrorKind::NotFound);
  EXPECT_EQ(missing.message, "\"perfil de cores\" não foi encontrado.");
  EXPECT_FALSE(missing.suggestion);
}

TEST_F(ColorStoreTest, DeletingTheActiveProfileFallsBackToTheFactory) {
  const ColorProfile a = create_color_profile(*store_, input("A"));
  set_active_color_profile(*store_, a.id);
  const std::string stamp = store_->snapshot().updated_at;
  delete_color_profile(*store_, a.id);
  const ColorProfileState state = store_->snapshot();
  EXPECT_EQ(state.active_profile_id, "quorvalent-default");
  EXPECT_EQ(state.previous_profile_id, a.id);
  EXPECT_EQ(state.updated_at, stamp);
  EXPECT_TRUE(state.profiles.empty());
  EXPECT_EQ(refusal([&] { set_active_color_profile(*store_, a.id); }).kind, AppErrorKind::NotFound);

  const std::string before = test::read_file(file());
  EXPECT_EQ(refusal([&] { delete_color_profile(*store_, "nope"); }).kind, AppErrorKind::NotFound);
  EXPECT_EQ(test::read_file(file()), before);
}

TEST_F(ColorStoreTest, FactoryProfileIsReadOnlyWhateverTheInput) {
  const AppError update = refusal([&] { update_color_profile(*store_, "quorvalent-default", input("  ")); });
  EXPECT_EQ(update.kind, AppErrorKind::Validation);
  EXPECT_EQ(update.message, "O perfil \"Quorvalent Padrão\" é somente leitura. Duplique-o para editar.");
  const AppError remove = refusal([&] { delete_color_profile(*store_, "quorvalent-default"); });
  EXPECT_EQ(remove.message, "O perfil \"Quorvalent Padrão\" não pode ser excluído.");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(ColorStoreTest, UpdateReplacesTheEditableFieldsOnly) {
  ColorProfileInput first = input("Tema", {{{"editor.bg", "#fff"}}, {{"editor.fg", "#000"}}});
  first.description = "desc";
  const ColorProfile created = create_color_profile(*store_, first);
  const ColorProfile changed = update_color_profile(*store_, created.id, input(" Novo ", {{}, {{"editor.x", "Red"}}}));
  EXPECT_EQ(changed.name, "Novo");
  EXPECT_FALSE(changed.description);
  EXPECT_EQ(changed.colors, (ColorModeColors{{}, {{"editor.x", "Red"}}}));
  EXPECT_EQ(changed.created_at, created.created_at);
  EXPECT_EQ(changed.profile_version, created.profile_version);
  EXPECT_EQ(changed.base_profile, created.base_profile);
  EXPECT_EQ(find_color_profile(*store_, created.id), changed);

  EXPECT_EQ(refusal([&] { update_color_profile(*store_, "nope", input("x")); }).kind, AppErrorKind::NotFound);
  // The name is checked before the colours.
  EXPECT_EQ(refusal([&] { update_color_profile(*store_, created.id, input(" ", {{{"bad", "x"}}, {}})); }).message,
            "Informe um nome para o perfil.");
}

TEST_F(ColorStoreTest, DuplicateCopiesColoursAndFallsBackToTheSourceName) {
  const ColorProfile copy = duplicate_color_profile(*store_, "quorvalent-default", std::nullopt);
  EXPECT_EQ(copy.name, "Quorvalent Padrão (cópia)");
  EXPECT_EQ(copy.description, default_color_profile().description);
  EXPECT_EQ(copy.author, "Quorvalent");
  EXPECT_FALSE(copy.is_native);
  EXPECT_NE(copy.id, "quorvalent-default");
  EXPECT_EQ(duplicate_color_profile(*store_, "quorvalent-default", "   ").name, "Quorvalent Padrão (cópia)");
  const std::string long_name(200, 'x');
  EXPECT_EQ(duplicate_color_profile(*store_, copy.id, long_name).name, long_name);
  EXPECT_EQ(store_->snapshot().active_profile_id, "quorvalent-default");
}

TEST_F(ColorStoreTest, AFailedSaveLeavesNoChangeBehindAndDoesNotPoisonTheLock) {
  const ColorProfile kept = create_color_profile(*store_, input("Kept"));
  const ColorProfileState before = store_->snapshot();
  const std::string file_before = test::read_file(file());
  block_saves();
  const std::vector<std::function<void()>> changes = {
      [&] { create_color_profile(*store_, input("Lost")); },
      [&] { set_active_color_profile(*store_, kept.id); },
      [&] { update_color_profile(*store_, kept.id, input("Renamed")); },
      [&] { duplicate_color_profile(*store_, kept.id, std::nullopt); },
      [&] { delete_color_profile(*store_, kept.id); },
  };
  for (const auto& change : changes) {
    EXPECT_EQ(refusal(change).kind, AppErrorKind::Internal);
    EXPECT_EQ(store_->snapshot(), before);
  }
  EXPECT_EQ(test::read_file(file()), file_before);
  unblock_saves();
  create_color_profile(*store_, input("Next"));
  EXPECT_EQ(names(list_color_profiles(*store_)), (std::vector<std::string>{"Quorvalent Padrão", "Kept", "Next"}));
  EXPECT_EQ(on_disk()["profiles"].size(), 2u);
}

TEST_F(ColorStoreTest, AProfileStoredUnderTheFactoryIdNeverStandsInForIt) {
  test::write_file(file(), R"({"schemaVersion":3,"profiles":[{"id":"quorvalent-default","schemaVersion":9,"name":"Falso",)"
                           R"("profileVersion":"x","createdAt":"c","updatedAt":"u","baseProfile":"b","colors":{}}],)"
                           R"("activeProfileId":"gone","updatedAt":"antes"})");
  auto store = load_color_profiles_store(dir_.path());
  EXPECT_EQ(names(list_color_profiles(*store)), (std::vector<std::string>{"Quorvalent Padrão", "Falso"}));
  EXPECT_EQ(find_color_profile(*store, "quorvalent-default"), default_color_profile());
  EXPECT_EQ(get_active_color_profile(*store), default_color_profile());  // "gone" names nothing
  EXPECT_EQ(refusal([&] { delete_color_profile(*store, "quorvalent-default"); }).kind, AppErrorKind::Validation);
  set_active_color_profile(*store, "quorvalent-default");
  // The versions stay as loaded; the timestamps are written back as text.
  EXPECT_EQ(on_disk()["schemaVersion"], 3);
  EXPECT_EQ(on_disk()["profiles"][0]["schemaVersion"], 9);
  EXPECT_EQ(on_disk()["profiles"][0]["isNative"], false);
  EXPECT_EQ(on_disk()["previousProfileId"], "gone");
}

TEST_F(ColorStoreTest, UnreadableFileWithoutBackupStopsTheLoad) {
  test::write_file(file(), "{\"schemaVersion\":1,");
  const AppError error = refusal([&] { load_color_profiles_store(dir_.path()); });
  EXPECT_EQ(error.kind, AppErrorKind::Internal);
  EXPECT_EQ(error.message, "O arquivo \"" + file().string() +
                               "\" está danificado e não há cópia de segurança válida para recuperá-lo (EOF while "
                               "parsing a value at line 1 column 19).");
  EXPECT_EQ(test::read_file(file()), "{\"schemaVersion\":1,");
}

TEST_F(ColorStoreTest, PoisonedLockAbortsEveryLaterOperation) {
  EXPECT_THROW(store_->commit([](ColorProfileState&) { throw std::runtime_error("falha no meio"); }),
               std::runtime_error);
  try {
    list_color_profiles(*store_);
    ADD_FAILURE() << "lock not poisoned";
  } catch (const LockPoisoned& poisoned) {
    EXPECT_STREQ(poisoned.what(), "lock de perfis de cor envenenado");
  }
  EXPECT_THROW(create_color_profile(*store_, input("x")), LockPoisoned);
  // The factory profile needs no lock.
  EXPECT_EQ(find_color_profile(*store_, "quorvalent-default"), default_color_profile());
}

}  // namespace
}  // namespace qv
