// Cell texts: truncation by characters, binary previews, and the shared
// forms of numbers, decimals, calendar values and JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "database/cell_values.h"
#include "database/cells/cell_text.h"

namespace qv {
namespace {

TEST(CellText, TextsAreCutByCharactersAndKeptWhole) {
  EXPECT_FALSE(truncate_cell_text(std::nullopt).display);

  const std::string exact(kCellTextLimit, 'a');
  DecodedCell cell = truncate_cell_text(exact);
  EXPECT_EQ(cell.display, exact);
  EXPECT_FALSE(cell.full);

  const std::string over = exact + "b";
  cell = truncate_cell_text(over);
  EXPECT_EQ(cell.display, exact + "… (valor truncado)");
  EXPECT_EQ(cell.full, over);
  EXPECT_FALSE(cell.binary);

  // 16,385 four-byte characters: cut after 65,536 bytes, never inside one.
  std::string wide;
  for (std::size_t i = 0; i <= kCellTextLimit; ++i) wide += "\xF0\x9F\x98\x80";
  cell = truncate_cell_text(wide);
  EXPECT_EQ(cell.display, wide.substr(0, 65536) + "… (valor truncado)");
  EXPECT_EQ(cell.full, wide);
  // Many bytes but few characters: not cut.
  const std::string short_wide = wide.substr(0, 4 * 100);
  EXPECT_FALSE(truncate_cell_text(short_wide).full);
}

TEST(CellText, BinaryValuesShowAPreviewAndAreAlwaysKept) {
  const struct {
    std::string bytes;
    std::string display;
  } cases[] = {
      {"", "0x"},
      {std::string("\x01\xab\x00", 3), "0x01ab00"},
      {std::string(32, '\xff'), "0x" + std::string(64, 'f')},
      {std::string(33, '\x10'), "0x" + [] {
         std::string s;
         for (int i = 0; i < 32; ++i) s += "10";
         return s;
       }() + "…"},
  };
  for (const auto& c : cases) {
    const DecodedCell cell = make_binary_cell(c.bytes);
    EXPECT_EQ(cell.display, c.display);
    EXPECT_EQ(cell.full, c.bytes);
    EXPECT_TRUE(cell.binary);
  }
  EXPECT_FALSE(make_binary_cell(std::nullopt).display);
  const DecodedCell mark = make_unsupported_cell();
  EXPECT_EQ(mark.display, "(tipo não suportado)");
  EXPECT_FALSE(mark.full);
}

// A value larger than the whole kept-value budget is shown as any long
// value is, from wherever it lies, and never kept: kept alone, it would hold
// the process's memory past the budget after its result is gone.
TEST(CellText, ValuesPastTheKeptValueBudgetAreShownButNotKept) {
  std::string huge(kCellValueMaxBytes + 1, 'y');
  const std::string cut = std::string(kCellTextLimit, 'y') + "… (valor truncado)";
  std::string preview = "0x";
  for (std::size_t i = 0; i < kBinaryPreviewBytes; ++i) preview += "79";
  preview += "…";
  const DecodedCell kept_view = truncate_cell_view(std::string_view(huge).substr(1));
  EXPECT_EQ(kept_view.display, cut);
  EXPECT_EQ(kept_view.full_view->size(), kCellValueMaxBytes);
  for (const DecodedCell& cell : {truncate_cell_view(huge), truncate_cell_text(huge), head_cell(huge, false)}) {
    EXPECT_EQ(cell.display, cut);
    EXPECT_FALSE(cell.full || cell.full_view);
    EXPECT_FALSE(cell.binary);
  }
  for (const DecodedCell& cell : {make_binary_cell_view(huge), make_binary_cell(huge), head_cell(huge, true)}) {
    EXPECT_EQ(cell.display, preview);
    EXPECT_FALSE(cell.full || cell.full_view);
    EXPECT_TRUE(cell.binary);
  }
  // The head of a text of four-byte characters shows as the whole would.
  std::string wide;
  while (wide.size() < kCellHeadBytes) wide += "\xF0\x9F\x98\x80";
  EXPECT_EQ(head_cell(std::string_view(wide).substr(0, kCellHeadBytes), false).display,
            wide.substr(0, 4 * kCellTextLimit) + "… (valor truncado)");
}

TEST(CellText, FloatsAreShortestWithoutExponent) {
  EXPECT_EQ(float_cell_text(2.0), "2");
  EXPECT_EQ(float_cell_text(0.1f), "0.1");
  EXPECT_EQ(float_cell_text(0.1), "0.1");
  EXPECT_EQ(float_cell_text(3.141592653589793), "3.141592653589793");
  EXPECT_EQ(float_cell_text(1e20), "100000000000000000000");
  EXPECT_EQ(float_cell_text(1e-7), "0.0000001");
  EXPECT_EQ(float_cell_text(-0.0), "-0");
  EXPECT_EQ(float_cell_text(std::nan("")), "NaN");
  EXPECT_EQ(float_cell_text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(float_cell_text(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_EQ(float_cell_text(16777217.0f), "16777216");
}

// Large and tiny magnitudes: the shortest digits that read back, padded
// with zeros to plain notation, never the exact binary expansion.
TEST(CellText, FloatsOfAnyMagnitudeKeepOnlyTheirShortestDigits) {
  const auto zeros = [](std::size_t count) { return std::string(count, '0'); };
  const struct {
    double value;
    std::string text;
  } doubles[] = {
      {std::numeric_limits<double>::max(), "17976931348623157" + zeros(292)},
      {-std::numeric_limits<double>::max(), "-17976931348623157" + zeros(292)},
      {1e300, "1" + zeros(300)},
      {1e22, "1" + zeros(22)},
      {1e23, "1" + zeros(23)},  // its exact value is 99999999999999991611392
      {9007199254740993.0, "9007199254740992"},
      {123456.789, "123456.789"},
      {0.3, "0.3"},
      {1e-7, "0.0000001"},
      {-1.5e-10, "-0.00000000015"},
      {std::numeric_limits<double>::min(), "0." + zeros(307) + "22250738585072014"},
      {std::numeric_limits<double>::denorm_min(), "0." + zeros(323) + "5"},
      {0.0, "0"},
      {-0.0, "-0"},
  };
  for (const auto& c : doubles) {
    EXPECT_EQ(float_cell_text(c.value), c.text) << c.value;
    // The text reads back to the very same value.
    EXPECT_EQ(std::strtod(c.text.c_str(), nullptr), c.value) << c.text;
  }
  const struct {
    float value;
    std::string text;
  } floats[] = {
      {std::numeric_limits<float>::max(), "34028235" + zeros(31)},
      {1e20f, "1" + zeros(20)},  // its exact value is 100000002004087734272
      {0.1f, "0.1"},
      {-2.5f, "-2.5"},
      {1e-7f, "0.0000001"},
      {std::numeric_limits<float>::denorm_min(), "0." + zeros(44) + "1"},
      {-0.0f, "-0"},
  };
  for (const auto& c : floats) {
    EXPECT_EQ(float_cell_text(c.value), c.text) << c.value;
    EXPECT_EQ(std::strtof(c.text.c_str(), nullptr), c.value) << c.text;
  }
  EXPECT_EQ(float_cell_text(std::numeric_limits<float>::quiet_NaN()), "NaN");
  EXPECT_EQ(float_cell_text(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(float_cell_text(std::numeric_limits<float>::infinity()), "inf");
}

// A float a server wrote as text shows as the value read from it would:
// texts already in that form are taken as they are, every other one
// (exponents, more digits than the precision holds exactly, zeros to drop,
// the servers' words for the special values) is read and written again.
TEST(CellText, FloatTextsShowAsTheValueTheyReadAs) {
  const struct {
    const char* text;
    bool single;
    std::string shown;
  } cases[] = {
      {"7500.25", false, "7500.25"},
      {"-0.001", false, "-0.001"},
      {"0", false, "0"},
      {"-0", false, "-0"},
      {"-0", true, "-0"},
      {"1200", false, "1200"},
      {"123456789012345", false, "123456789012345"},
      {"0.30000000000000004", false, "0.30000000000000004"},
      {"1234567890123456789", false, "1234567890123456800"},
      {"0.3000000000000000444", false, "0.30000000000000004"},
      {"0.1", true, "0.1"},
      {"0.33333334", true, "0.33333334"},
      {"16777217", true, "16777216"},
      {"3.4028235e+38", true, "340282350000000000000000000000000000000"},
      {"1e+20", false, "100000000000000000000"},
      {"1e-07", false, "0.0000001"},
      {"5e-324", false, "0." + std::string(323, '0') + "5"},
      {"2.50", false, "2.5"},
      {"2.", false, "2"},
      {"007", false, "7"},
      {"+3", false, "3"},
      {".5", false, "0.5"},
      {"NaN", false, "NaN"},
      {"Infinity", false, "inf"},
      {"-Infinity", true, "-inf"},
      {"100000000000000000000000000000000000000000", true, "inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(float_text_cell_text(c.text, c.single), c.shown);
    const std::string read_again = c.single ? float_cell_text(std::strtof(c.text, nullptr))
                                            : float_cell_text(std::strtod(c.text, nullptr));
    EXPECT_EQ(float_text_cell_text(c.text, c.single), read_again);
  }
}

TEST(CellText, DecimalsKeepTheirScaleWithinNinetySixBits) {
  const struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"1.50", "1.50"},
      {"-0.001", "-0.001"},
      {"007", "7"},
      {".5", "0.5"},
      {"79228162514264337593543950335", "79228162514264337593543950335"},
      {"7922816251426433759354395033.5", "7922816251426433759354395033.5"},
      {"79228162514264337593543950336", std::nullopt},
      {"0.0000000000000000000000000001", "0.0000000000000000000000000001"},
      {"0.00000000000000000000000000001", std::nullopt},
      {"NaN", std::nullopt},
      {"Infinity", std::nullopt},
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal_cell_text(c.in), c.out) << c.in;
}

TEST(CellText, CalendarValuesInTheSharedForms) {
  EXPECT_EQ(date_cell_text("2024-05-01"), "2024-05-01");
  EXPECT_EQ(date_cell_text("10000-01-01"), "+10000-01-01");
  EXPECT_EQ(date_cell_text("0045-03-15 BC"), "-0044-03-15");
  EXPECT_EQ(date_cell_text("2023-02-29"), std::nullopt);
  EXPECT_EQ(date_cell_text("infinity"), std::nullopt);

  EXPECT_EQ(time_cell_text("12:00:00.5"), "12:00:00.500");
  EXPECT_EQ(time_cell_text("13:45:00"), "13:45:00");
  EXPECT_EQ(time_cell_text("13:45:00.000001"), "13:45:00.000001");
  EXPECT_EQ(time_cell_text("13:45:00.123456789"), "13:45:00.123456789");
  EXPECT_EQ(time_cell_text("23:59:60"), "23:59:60");
  EXPECT_EQ(time_cell_text("24:00:00"), std::nullopt);
  EXPECT_EQ(time_cell_text("-01:00:00"), std::nullopt);

  EXPECT_EQ(timestamp_cell_text("2024-05-01 13:45:00.250000"), "2024-05-01 13:45:00.250");
  EXPECT_EQ(timestamp_cell_text("2024-05-01 13:45:00"), "2024-05-01 13:45:00");

  EXPECT_EQ(timestamptz_cell_text("2024-05-01 13:45:00+03", false), "2024-05-01 10:45:00 UTC");
  EXPECT_EQ(timestamptz_cell_text("2024-05-01 01:15:00.5-05:30", false), "2024-05-01 06:45:00.500 UTC");
  EXPECT_EQ(timestamptz_cell_text("2024-01-01 00:10:00+00:20", false), "2023-12-31 23:50:00 UTC");
  EXPECT_EQ(timestamptz_cell_text("2024-02-28 23:00:00-02", false), "2024-02-29 01:00:00 UTC");
  EXPECT_EQ(timestamptz_cell_text("2024-05-01 13:45:00", false), std::nullopt);
  EXPECT_EQ(timestamptz_cell_text("2024-05-01 13:45:00", true), "2024-05-01 13:45:00 UTC");
}

TEST(CellText, JsonIsWrittenCompactlyWithSortedKeys) {
  EXPECT_EQ(json_cell_text("{\"b\": 1, \"a\": 2}"), "{\"a\":2,\"b\":1}");
  EXPECT_EQ(json_cell_text("{\"a\": 1, \"a\": 2}"), "{\"a\":2}");
  EXPECT_EQ(json_cell_text("[1, 18446744073709551615, -9223372036854775808, 0.5, \"é\"]"),
            "[1,18446744073709551615,-9223372036854775808,0.5,\"é\"]");
  EXPECT_EQ(json_cell_text("{\"é\":1,\"z\":2,\"Z\":3}"), "{\"Z\":3,\"z\":2,\"é\":1}");
  EXPECT_EQ(json_cell_text("not json"), std::nullopt);
  EXPECT_EQ(json_cell_text(""), std::nullopt);
}

// The form is written while the text is read, not from a parsed tree: it
// must be the tree's compact dump for every shape, nesting and escape.
TEST(CellText, JsonFormIsTheParsedTreesCompactDump) {
  const char* const texts[] = {
      R"({"b": {"d": [3, {"z": 1, "y": 2}], "c": null}, "a": [true, false]})",
      R"({"k": 1, "j": {"x": 1, "x": 2}, "k": {"b": 2, "a": 1}, "i": 0})",
      R"([{"b":1,"a":2}, {"a":1,"b":2}, [], {}, [[{}]], ""])",
      R"({"": 1, " ": 2, "\u0000": 3, "a\u0000b": 4, "\uD83D\uDE00": 5, "é": 6, "e": 7})",
      R"("\" \\ \/ \b \f \n \r \t \u0001 \u001f \u007f \u00e9 \u2028 \uD83D\uDE00 é")",
      R"([0, -0, 1.0, -0.0, 1e5, 1E-7, 0.1, 1.5e300, 1e400, -1e400, 123456789012345678901234567890])",
      R"([9223372036854775807, 9223372036854775808, -9223372036854775809, 18446744073709551616])",
      " \n\t{ \"a\" : [ 1 , 2 ] } \r\n",
      "true", "null", "12", "\"x\"",
      // Not JSON: each is refused as the tree parse refuses it.
      "[1,]", "{\"a\":1,}", "{\"a\" 1}", "[1] [2]", "\"\\uD800\"", "\"\\uDC00\"", "\"\x80\"", "\"a\x01\"",
      "01", "[", "{\"a\":", "tru", "NaN", "// c\n1",
  };
  for (const char* text : texts) {
    const nlohmann::json tree = nlohmann::json::parse(text, nullptr, false);
    const std::optional<std::string> expected =
        tree.is_discarded() ? std::nullopt
                            : std::optional(tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    EXPECT_EQ(json_cell_text(text), expected) << text;
  }
  // A large aggregate of many small objects, as json_agg gives.
  std::string aggregate = "[";
  for (int i = 0; i < 20000; ++i) {
    aggregate += (i ? ", \n " : "") + std::string("{\"g\":") + std::to_string(i) + ",\"h\":\"v" + std::to_string(i) +
                 "\",\"b\":[" + std::to_string(i % 7) + "]}";
  }
  aggregate += "]";
  EXPECT_EQ(json_cell_text(aggregate), nlohmann::json::parse(aggregate).dump());
}

}  // namespace
}  // namespace qv
