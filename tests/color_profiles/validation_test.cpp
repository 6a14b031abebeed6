#include <gtest/gtest.h>

#include <fmt/format.h>

#include "color_profiles/validation.h"
#include "errors/app_error.h"

namespace qv {
namespace {

std::string refusal_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    EXPECT_FALSE(error.suggestion);
    return error.message;
  }
  return "accepted";
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ColorValidation, Names) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Tema  ", "accepted"},
      {"   ", "Informe um nome para o perfil."},
      {"\u3000\t\u00a0", "Informe um nome para o perfil."},
      {"", "Informe um nome para o perfil."},
      {repeat("é", 80), "accepted"},
      {" " + repeat("é", 80) + " ", "accepted"},
      {repeat("é", 81), "O nome do perfil é muito longo."},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(refusal_of([&] { validate_color_profile_name(name); }), expected) << name;
  }
}

TEST(ColorValidation, TokenIds) {
  const std::string long_valid = "a." + repeat("b", 94);  // 96 bytes
  ASSERT_EQ(long_valid.size(), 96u);
  const std::pair<std::string, bool> cases[] = {
      {"editor.selection", true},
      {"terminal.ansi-red2", true},
      {"a.b.c-D9", true},
      {long_valid, true},
      {long_valid + "b", false},  // 97 bytes, though the pattern matches
      {"editor", false},
      {"Editor.selection", false},
      {"editor.Selection", false},
      {"editor..x", false},
      {".editor.x", false},
      {"editor.x.", false},
      {"editor.x\n", false},
      {"editor.se lection", false},
      {"editor.seleção", false},
      {"", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_valid_color_token_id(id), valid) << id;
}

TEST(ColorValidation, Values) {
  const std::pair<std::string, bool> cases[] = {
      {"#fff", true},
      {"#FFFA", true},
      {"#a1b2c3", true},
      {"#a1b2c3d4", true},
      {"rgb(0, 0, 0)", true},
      {"rgba(0,0,0,0.5)", true},
      {"hsl(120deg 100% 50% / 0.5)", true},
      {"rgb(0,\u00a00,0)", true},   // no-break space is white space
      {"rgb(0,\u180e0,0)", false},  // U+180E no longer is
      {"Red", true},
      {"CurrentColor", true},
      {"transparent", true},
      {"#abcde", false},
      {"#abcdef1", false},
      {"#abcdef123", false},
      {"#ggg", false},
      {" #fff", false},
      {"#fff ", false},
      {"#fff\n", false},
      {"RGB(0,0,0)", false},
      {"rgb()", false},
      {"url(x)", false},
      {"var(--x)", false},
      {"rebeccapurple", false},
      {"magenta", false},
      {"rgb(" + repeat("1", 60) + ")", false},  // 65 bytes
      {"", false},
  };
  for (const auto& [value, safe] : cases) EXPECT_EQ(is_safe_color_value(value), safe) << value;
}

TEST(ColorValidation, SanitizeSortsEntriesAndStopsAfterTheLimit) {
  ColorMap map{{"b.ok", "Red"}, {"a.bad", "url(x)"}, {"Bad", "#fff"}, {"c.bad", "#abcde"}, {"z", "1"}};
  const SanitizedColorMap result = sanitize_color_map(map);
  EXPECT_EQ(result.accepted, (ColorMap{{"b.ok", "Red"}}));
  EXPECT_EQ(result.unknown_token_ids, (std::vector<std::string>{"Bad", "z"}));
  EXPECT_EQ(result.invalid_value_ids, (std::vector<std::string>{"a.bad", "c.bad"}));

  ColorMap big;
  for (int i = 0; i < 2049; ++i) big.emplace(fmt::format("token.t{:04}", i), "#fff");
  big.emplace("token.zzz", "url(x)");  // beyond the limit: neither kept nor reported
  const SanitizedColorMap limited = sanitize_color_map(big);
  EXPECT_EQ(limited.accepted.size(), 2048u);
  EXPECT_FALSE(limited.accepted.contains("token.t2048"));
  EXPECT_TRUE(limited.invalid_value_ids.empty());
}

TEST(ColorValidation, TokensOfAnInputAreRefusedWhole) {
  ColorModeColors both;
  both.light = {{"editor", "#fff"}};
  both.dark = {{"editor.x", "url(x)"}};
  EXPECT_EQ(refusal_of([&] { validate_color_tokens(both); }), "Um ou mais tokens de cor têm identificador inválido.");
  ColorModeColors value_only;
  value_only.dark = {{"editor.x", "url(x)"}, {"editor.y", "#fff"}};
  EXPECT_EQ(refusal_of([&] { validate_color_tokens(value_only); }),
            "Um ou mais valores de cor não são seguros ou válidos.");
  ColorModeColors good;
  good.light = {{"editor.x", "Red"}};
  EXPECT_EQ(validate_color_tokens(good), good);
}

}  // namespace
}  // namespace qv
