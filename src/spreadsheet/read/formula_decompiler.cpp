#include "spreadsheet/read/formula_decompiler.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstring>
#include <optional>

#include "spreadsheet/model/workbook_source.h"
#include "spreadsheet/read/biff_reader.h"
#include "spreadsheet/read/xlsx_reader.h"
#include "text/float_digits.h"

namespace qv::spreadsheet {
namespace {

// Precedence of what a stack entry's text is, for deciding where
// parentheses are needed: higher binds tighter.
enum Precedence : int {
  kComparison = 1,
  kConcat = 2,
  kAdditive = 3,
  kMultiplicative = 4,
  kPower = 5,
  kPercent = 6,
  kUnary = 7,
  kUnion = 8,
  kIntersection = 9,
  kRange = 10,
  kAtom = 100,
};

struct Entry {
  std::string text;
  int precedence = kAtom;
};

struct Function {
  const char* name;
  int arity;  // -1: variable, given by the token
};

// The built-in function table of BIFF8 (ftab): index, name and arity.
constexpr std::pair<std::uint16_t, Function> kFunctions[] = {
    {0, {"COUNT", -1}},
    {1, {"IF", -1}},
    {2, {"ISNA", 1}},
    {3, {"ISERROR", 1}},
    {4, {"SUM", -1}},
    {5, {"AVERAGE", -1}},
    {6, {"MIN", -1}},
    {7, {"MAX", -1}},
    {8, {"ROW", -1}},
    {9, {"COLUMN", -1}},
    {10, {"NA", 0}},
    {11, {"NPV", -1}},
    {12, {"STDEV", -1}},
    {13, {"DOLLAR", -1}},
    {14, {"FIXED", -1}},
    {15, {"SIN", 1}},
    {16, {"COS", 1}},
    {17, {"TAN", 1}},
    {18, {"ATAN", 1}},
    {19, {"PI", 0}},
    {20, {"SQRT", 1}},
    {21, {"EXP", 1}},
    {22, {"LN", 1}},
    {23, {"LOG10", 1}},
    {24, {"ABS", 1}},
    {25, {"INT", 1}},
    {26, {"SIGN", 1}},
    {27, {"ROUND", 2}},
    {28, {"LOOKUP", -1}},
    {29, {"INDEX", -1}},
    {30, {"REPT", 2}},
    {31, {"MID", 3}},
    {32, {"LEN", 1}},
    {33, {"VALUE", 1}},
    {34, {"TRUE", 0}},
    {35, {"FALSE", 0}},
    {36, {"AND", -1}},
    {37, {"OR", -1}},
    {38, {"NOT", 1}},
    {39, {"MOD", 2}},
    {40, {"DCOUNT", 3}},
    {41, {"DSUM", 3}},
    {42, {"DAVERAGE", 3}},
    {43, {"DMIN", 3}},
    {44, {"DMAX", 3}},
    {45, {"DSTDEV", 3}},
    {46, {"VAR", -1}},
    {47, {"DVAR", 3}},
    {48, {"TEXT", 2}},
    {49, {"LINEST", -1}},
    {50, {"TREND", -1}},
    {51, {"LOGEST", -1}},
    {52, {"GROWTH", -1}},
    {56, {"PV", -1}},
    {57, {"FV", -1}},
    {58, {"NPER", -1}},
    {59, {"PMT", -1}},
    {60, {"RATE", -1}},
    {61, {"MIRR", 3}},
    {62, {"IRR", -1}},
    {63, {"RAND", 0}},
    {64, {"MATCH", -1}},
    {65, {"DATE", 3}},
    {66, {"TIME", 3}},
    {67, {"DAY", 1}},
    {68, {"MONTH", 1}},
    {69, {"YEAR", 1}},
    {70, {"WEEKDAY", -1}},
    {71, {"HOUR", 1}},
    {72, {"MINUTE", 1}},
    {73, {"SECOND", 1}},
    {74, {"NOW", 0}},
    {75, {"AREAS", 1}},
    {76, {"ROWS", 1}},
    {77, {"COLUMNS", 1}},
    {78, {"OFFSET", -1}},
    {82, {"SEARCH", -1}},
    {83, {"TRANSPOSE", 1}},
    {86, {"TYPE", 1}},
    {97, {"ATAN2", 2}},
    {98, {"ASIN", 1}},
    {99, {"ACOS", 1}},
    {100, {"CHOOSE", -1}},
    {101, {"HLOOKUP", -1}},
    {102, {"VLOOKUP", -1}},
    {105, {"ISREF", 1}},
    {109, {"LOG", -1}},
    {111, {"CHAR", 1}},
    {112, {"LOWER", 1}},
    {113, {"UPPER", 1}},
    {114, {"PROPER", 1}},
    {115, {"LEFT", -1}},
    {116, {"RIGHT", -1}},
    {117, {"EXACT", 2}},
    {118, {"TRIM", 1}},
    {119, {"REPLACE", 4}},
    {120, {"SUBSTITUTE", -1}},
    {121, {"CODE", 1}},
    {124, {"FIND", -1}},
    {125, {"CELL", -1}},
    {126, {"ISERR", 1}},
    {127, {"ISTEXT", 1}},
    {128, {"ISNUMBER", 1}},
    {129, {"ISBLANK", 1}},
    {130, {"T", 1}},
    {131, {"N", 1}},
    {140, {"DATEVALUE", 1}},
    {141, {"TIMEVALUE", 1}},
    {142, {"SLN", 3}},
    {143, {"SYD", 4}},
    {144, {"DDB", -1}},
    {148, {"INDIRECT", -1}},
    {162, {"CLEAN", 1}},
    {163, {"MDETERM", 1}},
    {164, {"MINVERSE", 1}},
    {165, {"MMULT", 2}},
    {167, {"IPMT", -1}},
    {168, {"PPMT", -1}},
    {169, {"COUNTA", -1}},
    {183, {"PRODUCT", -1}},
    {184, {"FACT", 1}},
    {189, {"DPRODUCT", 3}},
    {190, {"ISNONTEXT", 1}},
    {193, {"STDEVP", -1}},
    {194, {"VARP", -1}},
    {195, {"DSTDEVP", 3}},
    {196, {"DVARP", 3}},
    {197, {"TRUNC", -1}},
    {198, {"ISLOGICAL", 1}},
    {199, {"DCOUNTA", 3}},
    {204, {"USDOLLAR", -1}},
    {205, {"FINDB", -1}},
    {206, {"SEARCHB", -1}},
    {207, {"REPLACEB", 4}},
    {208, {"LEFTB", -1}},
    {209, {"RIGHTB", -1}},
    {210, {"MIDB", 3}},
    {211, {"LENB", 1}},
    {212, {"ROUNDUP", 2}},
    {213, {"ROUNDDOWN", 2}},
    {214, {"ASC", 1}},
    {215, {"DBCS", 1}},
    {216, {"RANK", -1}},
    {219, {"ADDRESS", -1}},
    {220, {"DAYS360", -1}},
    {221, {"TODAY", 0}},
    {222, {"VDB", -1}},
    {227, {"MEDIAN", -1}},
    {228, {"SUMPRODUCT", -1}},
    {229, {"SINH", 1}},
    {230, {"COSH", 1}},
    {231, {"TANH", 1}},
    {232, {"ASINH", 1}},
    {233, {"ACOSH", 1}},
    {234, {"ATANH", 1}},
    {235, {"DGET", 3}},
    {244, {"INFO", 1}},
    {247, {"DB", -1}},
    {252, {"FREQUENCY", 2}},
    {261, {"ERROR.TYPE", 1}},
    {269, {"AVEDEV", -1}},
    {270, {"BETADIST", -1}},
    {271, {"GAMMALN", 1}},
    {272, {"BETAINV", -1}},
    {273, {"BINOMDIST", 4}},
    {274, {"CHIDIST", 2}},
    {275, {"CHIINV", 2}},
    {276, {"COMBIN", 2}},
    {277, {"CONFIDENCE", 3}},
    {278, {"CRITBINOM", 3}},
    {279, {"EVEN", 1}},
    {280, {"EXPONDIST", 3}},
    {281, {"FDIST", 3}},
    {282, {"FINV", 3}},
    {283, {"FISHER", 1}},
    {284, {"FISHERINV", 1}},
    {285, {"FLOOR", 2}},
    {286, {"GAMMADIST", 4}},
    {287, {"GAMMAINV", 3}},
    {288, {"CEILING", 2}},
    {289, {"HYPGEOMDIST", 4}},
    {290, {"LOGNORMDIST", 3}},
    {291, {"LOGINV", 3}},
    {292, {"NEGBINOMDIST", 3}},
    {293, {"NORMDIST", 4}},
    {294, {"NORMSDIST", 1}},
    {295, {"NORMINV", 3}},
    {296, {"NORMSINV", 1}},
    {297, {"STANDARDIZE", 3}},
    {298, {"ODD", 1}},
    {299, {"PERMUT", 2}},
    {300, {"POISSON", 3}},
    {301, {"TDIST", 3}},
    {302, {"WEIBULL", 4}},
    {303, {"SUMXMY2", 2}},
    {304, {"SUMX2MY2", 2}},
    {305, {"SUMX2PY2", 2}},
    {306, {"CHITEST", 2}},
    {307, {"CORREL", 2}},
    {308, {"COVAR", 2}},
    {309, {"FORECAST", 3}},
    {310, {"FTEST", 2}},
    {311, {"INTERCEPT", 2}},
    {312, {"PEARSON", 2}},
    {313, {"RSQ", 2}},
    {314, {"STEYX", 2}},
    {315, {"SLOPE", 2}},
    {316, {"TTEST", 4}},
    {317, {"PROB", -1}},
    {318, {"DEVSQ", -1}},
    {319, {"GEOMEAN", -1}},
    {320, {"HARMEAN", -1}},
    {321, {"SUMSQ", -1}},
    {322, {"KURT", -1}},
    {323, {"SKEW", -1}},
    {324, {"ZTEST", -1}},
    {325, {"LARGE", 2}},
    {326, {"SMALL", 2}},
    {327, {"QUARTILE", 2}},
    {328, {"PERCENTILE", 2}},
    {329, {"PERCENTRANK", -1}},
    {330, {"MODE", -1}},
    {331, {"TRIMMEAN", 2}},
    {332, {"TINV", 2}},
    {336, {"CONCATENATE", -1}},
    {337, {"POWER", 2}},
    {342, {"RADIANS", 1}},
    {343, {"DEGREES", 1}},
    {344, {"SUBTOTAL", -1}},
    {345, {"SUMIF", -1}},
    {346, {"COUNTIF", 2}},
    {347, {"COUNTBLANK", 1}},
    {350, {"ISPMT", 4}},
    {351, {"DATEDIF", 3}},
    {352, {"DATESTRING", 1}},
    {353, {"NUMBERSTRING", 2}},
    {354, {"ROMAN", -1}},
    {358, {"GETPIVOTDATA", -1}},
    {359, {"HYPERLINK", -1}},
    {360, {"PHONETIC", 1}},
    {361, {"AVERAGEA", -1}},
    {362, {"MAXA", -1}},
    {363, {"MINA", -1}},
    {364, {"STDEVPA", -1}},
    {365, {"VARPA", -1}},
    {366, {"STDEVA", -1}},
    {367, {"VARA", -1}},
    // Functions of Excel 2007, which BIFF12 numbers in the same table
    // (BIFF8 reaches them through add-in names instead).
    {480, {"IFERROR", 2}},
    {481, {"COUNTIFS", -1}},
    {482, {"SUMIFS", -1}},
    {483, {"AVERAGEIF", -1}},
    {484, {"AVERAGEIFS", -1}},
};

std::optional<Function> function_of(std::uint16_t index) {
  for (const auto& [id, function] : kFunctions) {
    if (id == index) return function;
  }
  return std::nullopt;
}

[[noreturn]] void fail(const std::string& why) { throw WorkbookReadError("fórmula ilegível: " + why); }

std::string quoted_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string error_text(std::uint8_t code) {
  const std::string_view text = biff_error_text(code);
  if (text.empty()) fail(fmt::format("erro desconhecido {:#x}", code));
  return std::string(text);
}

// The two token layouts: BIFF8 (XLS) and BIFF12 (XLSB) share the tokens
// and their meaning; BIFF12 widens rows to 32 bits, strings to UTF-16
// throughout and the sheet to 1048576 rows by 16384 columns.
enum class Dialect { Biff8, Biff12 };

class Decompiler {
 public:
  Decompiler(Dialect dialect, std::string_view tokens, std::string_view extra, const FormulaBook& book,
             const FormulaCell& cell)
      : wide_(dialect == Dialect::Biff12),
        rows_(wide_ ? 1048576u : 65536u),
        columns_(wide_ ? 16384u : 256u),
        book_(book),
        cell_(cell) {
    in_.add(tokens);
    extra_.add(extra);
  }

  std::string run() {
    while (!in_.at_end()) step();
    if (stack_.size() != 1) fail("expressão desequilibrada");
    return std::move(stack_.back().text);
  }

 private:
  Entry pop() {
    if (stack_.empty()) fail("expressão desequilibrada");
    Entry e = std::move(stack_.back());
    stack_.pop_back();
    return e;
  }

  void push(std::string text, int precedence = kAtom) {
    stack_.push_back(Entry{spaces_ + std::move(text), precedence});
    spaces_.clear();
  }

  static std::string wrap(const Entry& e, bool needed) { return needed ? "(" + e.text + ")" : e.text; }

  void binary(const char* op, int precedence) {
    Entry right = pop();
    Entry left = pop();
    std::string text =
        wrap(left, left.precedence < precedence) + spaces_ + op + wrap(right, right.precedence <= precedence);
    spaces_.clear();
    stack_.push_back(Entry{std::move(text), precedence});
  }

  void call(const std::string& name, std::size_t count) {
    if (count > stack_.size()) fail("argumentos em falta para " + name);
    std::string args;
    const std::size_t start = stack_.size() - count;
    for (std::size_t i = start; i < stack_.size(); ++i) {
      if (i > start) args += ',';
      // A union inside an argument list needs its own parentheses.
      args += wrap(stack_[i], stack_[i].precedence == kUnion);
    }
    stack_.resize(stack_.size() - count);
    push(name + "(" + args + ")");
  }

  // A cell reference; relative parts as stored, or as offsets from the
  // formula's cell for the shared (N) forms.
  std::string cell_text(std::uint32_t row_field, std::uint16_t column_field, bool offsets) const {
    const bool column_relative = column_field & 0x4000;
    const bool row_relative = column_field & 0x8000;
    std::uint32_t column = column_field & 0x3FFF;
    std::uint32_t row = row_field;
    if (offsets) {
      // Offsets wrap around the sheet's edges, as Excel reads them.
      if (row_relative) {
        const std::int64_t delta = wide_ ? static_cast<std::int32_t>(row_field) : static_cast<std::int16_t>(row_field);
        row = static_cast<std::uint32_t>(((cell_.row + delta) % rows_ + rows_) % rows_);
      }
      if (column_relative) {
        const std::int64_t delta =
            wide_ ? ((column_field & 0x3FFF) ^ 0x2000) - 0x2000 : static_cast<std::int8_t>(column_field & 0xFF);
        column = static_cast<std::uint32_t>(((cell_.column + delta) % columns_ + columns_) % columns_);
      }
    }
    return (column_relative ? "" : "$") + column_letters(column) + (row_relative ? "" : "$") + std::to_string(row + 1);
  }

  std::string area_text(std::uint32_t r1, std::uint32_t r2, std::uint16_t c1, std::uint16_t c2, bool offsets) const {
    const bool whole_columns = r1 == 0 && r2 == rows_ - 1 && (c1 & 0x8000) == (c2 & 0x8000) && !offsets;
    const bool whole_rows =
        (c1 & 0x3FFF) == 0 && (c2 & 0x3FFF) == columns_ - 1 && (c1 & 0x4000) == (c2 & 0x4000) && !offsets;
    if (whole_columns) {
      auto col = [](std::uint16_t f) { return ((f & 0x4000) ? "" : "$") + column_letters(f & 0x3FFF); };
      return col(c1) + ":" + col(c2);
    }
    if (whole_rows) {
      auto row = [&](std::uint32_t r) { return ((c1 & 0x8000) ? "" : "$") + std::to_string(r + 1); };
      return row(r1) + ":" + row(r2);
    }
    return cell_text(r1, c1, offsets) + ":" + cell_text(r2, c2, offsets);
  }

  // The sheet part of a 3-D reference, with its "!".
  std::string sheet_prefix(std::uint16_t index) const {
    if (index >= book_.spans.size()) fail("referência externa inexistente");
    const FormulaBook::SheetSpan& span = book_.spans[index];
    if (span.book >= book_.books.size()) fail("livro de suporte inexistente");
    const FormulaBook::SupportingBook& source = book_.books[span.book];
    const std::vector<std::string>& sheets =
        source.kind == FormulaBook::BookKind::External ? source.sheets : book_.sheets;
    auto name = [&](std::int32_t i) -> std::optional<std::string> {
      if (i < 0 || static_cast<std::size_t>(i) >= sheets.size()) return std::nullopt;
      return sheets[i];
    };
    const auto first = name(span.first);
    const auto last = name(span.last);
    if (!first || !last) return "#REF!";
    const std::string sheets_text = *first == *last ? *first : *first + ":" + *last;
    const bool plain = quoted_sheet_name(*first) == *first && quoted_sheet_name(*last) == *last;
    if (source.kind == FormulaBook::BookKind::External) {
      return "'[" + std::to_string(span.book) + "]" + replace_quotes(sheets_text) + "'!";
    }
    return plain ? sheets_text + "!" : "'" + replace_quotes(sheets_text) + "'!";
  }

  static std::string replace_quotes(std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out;
  }

  std::string array_constant(std::uint32_t columns, std::uint32_t rows) {
    if (wide_) return wide_array_constant(columns, rows);
    std::string out = "{";
    for (std::uint32_t r = 0; r < rows; ++r) {
      if (r > 0) out += ';';
      for (std::uint32_t c = 0; c < columns; ++c) {
        if (c > 0) out += ',';
        const std::uint8_t type = extra_.u8();
        switch (type) {
          case 0x00:
            extra_.skip(8);
            break;
          case 0x01:
            out += number_text(extra_.f64());
            break;
          case 0x02: {
            const std::uint16_t count = extra_.u16();
            const bool wide = extra_.u8() & 0x01;
            out += quoted_string(extra_.chars(count, wide));
            break;
          }
          case 0x04:
            out += extra_.u8() ? "TRUE" : "FALSE";
            extra_.skip(7);
            break;
          case 0x10:
            out += error_text(extra_.u8());
            extra_.skip(7);
            break;
          default:
            fail(fmt::format("constante de matriz desconhecida {:#x}", type));
        }
      }
    }
    return out + "}";
  }

  // BIFF12 array values: a type byte, then a number, a counted UTF-16
  // string, a boolean byte, or an error byte with three bytes of padding.
  std::string wide_array_constant(std::uint32_t columns, std::uint32_t rows) {
    std::string out = "{";
    for (std::uint32_t r = 0; r < rows; ++r) {
      if (r > 0) out += ';';
      for (std::uint32_t c = 0; c < columns; ++c) {
        if (c > 0) out += ',';
        const std::uint8_t type = extra_.u8();
        switch (type) {
          case 0x00:
            out += number_text(extra_.f64());
            break;
          case 0x01:
            out += quoted_string(extra_.chars(extra_.u32(), true));
            break;
          case 0x02:
            out += extra_.u8() ? "TRUE" : "FALSE";
            break;
          case 0x04:
            out += error_text(extra_.u8());
            extra_.skip(3);
            break;
          default:
            fail(fmt::format("constante de matriz desconhecida {:#x}", type));
        }
      }
    }
    return out + "}";
  }

  std::uint32_t row_field() { return wide_ ? in_.u32() : in_.u16(); }

  static std::string number_text(double value) {
    if (!std::isfinite(value)) fail("número inválido");
    return text::plain_decimal(value);
  }

  std::string name_text(std::uint32_t index) const {
    if (index == 0 || index > book_.names.size()) fail("nome definido inexistente");
    return book_.names[index - 1];
  }

  std::string external_name(std::uint16_t span_index, std::uint32_t index) const {
    if (span_index >= book_.spans.size()) fail("referência externa inexistente");
    const FormulaBook::SheetSpan& span = book_.spans[span_index];
    if (span.book >= book_.books.size()) fail("livro de suporte inexistente");
    const FormulaBook::SupportingBook& source = book_.books[span.book];
    if (source.kind == FormulaBook::BookKind::Internal) return name_text(index);
    if (index == 0 || index > source.names.size()) fail("nome externo inexistente");
    std::string name = source.names[index - 1];
    // Functions newer than the format travel as names with this prefix; the
    // user knows them by their plain names.
    if (name.rfind("_xlfn.", 0) == 0) name.erase(0, 6);
    if (source.kind == FormulaBook::BookKind::External) return "[" + std::to_string(span.book) + "]" + name;
    return name;
  }

  void attribute() {
    const std::uint8_t flags = in_.u8();
    if (flags & 0x04) {  // choose: a jump table follows
      const std::uint16_t count = in_.u16();
      in_.skip((static_cast<std::size_t>(count) + 1) * 2);
      return;
    }
    const std::uint16_t data = in_.u16();
    if (flags & 0x10) {  // SUM with one argument
      Entry arg = pop();
      push("SUM(" + wrap(arg, arg.precedence == kUnion) + ")");
      return;
    }
    if (flags & 0x40) {  // spaces or line breaks before what follows
      const std::uint8_t kind = data & 0xFF;
      const std::uint8_t count = data >> 8;
      if (kind == 0x00 || kind == 0x02) spaces_.append(count, ' ');
      if (kind == 0x01 || kind == 0x03) spaces_.append(count, '\n');
    }
    // if, goto, volatile and the rest change nothing in the text.
  }

  void step() {
    const std::uint8_t token = in_.u8();
    switch (token) {
      case 0x03:
        return binary("+", kAdditive);
      case 0x04:
        return binary("-", kAdditive);
      case 0x05:
        return binary("*", kMultiplicative);
      case 0x06:
        return binary("/", kMultiplicative);
      case 0x07:
        return binary("^", kPower);
      case 0x08:
        return binary("&", kConcat);
      case 0x09:
        return binary("<", kComparison);
      case 0x0A:
        return binary("<=", kComparison);
      case 0x0B:
        return binary("=", kComparison);
      case 0x0C:
        return binary(">=", kComparison);
      case 0x0D:
        return binary(">", kComparison);
      case 0x0E:
        return binary("<>", kComparison);
      case 0x0F:
        return binary(" ", kIntersection);
      case 0x10:
        return binary(",", kUnion);
      case 0x11:
        return binary(":", kRange);
      case 0x12:
      case 0x13: {
        Entry operand = pop();
        const char* sign = token == 0x12 ? "+" : "-";
        push(sign + wrap(operand, operand.precedence < kUnary), kUnary);
        return;
      }
      case 0x14: {
        Entry operand = pop();
        push(wrap(operand, operand.precedence < kPercent) + "%", kPercent);
        return;
      }
      case 0x15: {
        Entry operand = pop();
        push("(" + operand.text + ")");
        return;
      }
      case 0x16:
        return push("");
      case 0x17: {
        if (wide_) {
          const std::uint16_t count = in_.u16();
          return push(quoted_string(in_.chars(count, true)));
        }
        const std::uint8_t count = in_.u8();
        const bool wide = in_.u8() & 0x01;
        return push(quoted_string(in_.chars(count, wide)));
      }
      case 0x19:
        return attribute();
      case 0x1C:
        return push(error_text(in_.u8()));
      case 0x1D:
        return push(in_.u8() ? "TRUE" : "FALSE");
      case 0x1E:
        return push(std::to_string(in_.u16()));
      case 0x1F:
        return push(number_text(in_.f64()));
      default:
        break;
    }
    if (token < 0x20 || token >= 0x80) fail(fmt::format("símbolo desconhecido {:#x}", token));
    switch ((token & 0x1F) | 0x20) {
      case 0x20: {  // array: its values follow the token stream
        if (wide_) {
          in_.skip(14);
          const std::uint32_t rows = extra_.u32();
          const std::uint32_t columns = extra_.u32();
          // Every value takes at least two bytes: a count beyond what is
          // left is damage, not a reason to loop.
          if (rows == 0 || columns == 0 || static_cast<std::uint64_t>(rows) * columns > extra_.left() / 2) {
            fail("matriz constante inválida");
          }
          return push(array_constant(columns, rows));
        }
        in_.skip(7);
        const std::uint32_t columns = extra_.u8() + 1u;
        const std::uint32_t rows = extra_.u16() + 1u;
        return push(array_constant(columns, rows));
      }
      case 0x21: {
        const std::uint16_t index = in_.u16();
        const auto function = function_of(index);
        if (!function || function->arity < 0) fail(fmt::format("função desconhecida {}", index));
        return call(function->name, static_cast<std::size_t>(function->arity));
      }
      case 0x22: {
        const std::size_t count = in_.u8() & 0x7F;
        const std::uint16_t index = in_.u16() & 0x7FFF;
        if (index == 255) {  // a user or add-in function: its name is the first argument
          if (count == 0 || count > stack_.size()) fail("função sem nome");
          std::string name = stack_[stack_.size() - count].text;
          stack_.erase(stack_.end() - static_cast<std::ptrdiff_t>(count));
          return call(name, count - 1);
        }
        const auto function = function_of(index);
        if (!function) fail(fmt::format("função desconhecida {}", index));
        return call(function->name, count);
      }
      case 0x23: {
        return push(name_text(in_.u32()));
      }
      case 0x24: {
        const std::uint32_t row = row_field();
        return push(cell_text(row, in_.u16(), false));
      }
      case 0x25: {
        const std::uint32_t r1 = row_field(), r2 = row_field();
        const std::uint16_t c1 = in_.u16(), c2 = in_.u16();
        return push(area_text(r1, r2, c1, c2, false));
      }
      case 0x26: {  // the memory tokens only mark a sub-expression's extent
        in_.skip(6);
        // The area's cached rectangles follow among the array constants.
        if (wide_) {
          const std::uint32_t count = extra_.u32();
          extra_.skip(static_cast<std::size_t>(count) * 16);
          return;
        }
        const std::uint16_t count = extra_.u16();
        extra_.skip(static_cast<std::size_t>(count) * 8);
        return;
      }
      case 0x27:
      case 0x28:
        in_.skip(6);
        return;
      case 0x29:
        in_.skip(2);
        return;
      case 0x2A:
        in_.skip(wide_ ? 6 : 4);
        return push("#REF!");
      case 0x2B:
        in_.skip(wide_ ? 12 : 8);
        return push("#REF!");
      case 0x2C: {
        const std::uint32_t row = row_field();
        return push(cell_text(row, in_.u16(), true));
      }
      case 0x2D: {
        const std::uint32_t r1 = row_field(), r2 = row_field();
        const std::uint16_t c1 = in_.u16(), c2 = in_.u16();
        return push(area_text(r1, r2, c1, c2, true));
      }
      case 0x39: {
        const std::uint16_t span = in_.u16();
        const std::uint32_t index = in_.u32();
        return push(external_name(span, index));
      }
      case 0x3A: {
        const std::uint16_t span = in_.u16();
        const std::uint32_t row = row_field();
        return push(sheet_prefix(span) + cell_text(row, in_.u16(), false));
      }
      case 0x3B: {
        const std::uint16_t span = in_.u16();
        const std::uint32_t r1 = row_field(), r2 = row_field();
        const std::uint16_t c1 = in_.u16(), c2 = in_.u16();
        return push(sheet_prefix(span) + area_text(r1, r2, c1, c2, false));
      }
      case 0x3C: {
        const std::uint16_t span = in_.u16();
        in_.skip(wide_ ? 6 : 4);
        return push(sheet_prefix(span) + "#REF!");
      }
      case 0x3D: {
        const std::uint16_t span = in_.u16();
        in_.skip(wide_ ? 12 : 8);
        return push(sheet_prefix(span) + "#REF!");
      }
      default:
        fail(fmt::format("símbolo desconhecido {:#x}", token));
    }
  }

  bool wide_;
  std::uint32_t rows_;
  std::uint32_t columns_;
  BiffReader in_;
  BiffReader extra_;
  const FormulaBook& book_;
  FormulaCell cell_;
  std::vector<Entry> stack_;
  std::string spaces_;
};

bool reads_as_reference(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size() && ((name[i] >= 'A' && name[i] <= 'Z') || (name[i] >= 'a' && name[i] <= 'z'))) ++i;
  if (i == 0 || i > 3 || i == name.size()) return false;
  for (std::size_t j = i; j < name.size(); ++j) {
    if (name[j] < '0' || name[j] > '9') return false;
  }
  return true;
}

}  // namespace

std::string quoted_sheet_name(std::string_view name) {
  bool plain = !name.empty() && !(name.front() >= '0' && name.front() <= '9') && !reads_as_reference(name);
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || static_cast<unsigned char>(c) >= 0x80;
    if (!ok) plain = false;
  }
  if (plain) return std::string(name);
  std::string out = "'";
  for (char c : name) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string decompile_biff8_formula(std::string_view tokens, std::string_view extra, const FormulaBook& book,
                                    const FormulaCell& cell) {
  return Decompiler(Dialect::Biff8, tokens, extra, book, cell).run();
}

std::string decompile_biff12_formula(std::string_view tokens, std::string_view extra, const FormulaBook& book,
                                     const FormulaCell& cell) {
  return Decompiler(Dialect::Biff12, tokens, extra, book, cell).run();
}

}  // namespace qv::spreadsheet
