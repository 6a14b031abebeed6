#include "database/cells/row_decoding.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <utility>

#include "database/cell_values.h"
#include "database/cells/cell_text.h"
#include "json/write.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace {

using Kind = DbRawCell::Kind;

// ---- PostgreSQL ------------------------------------------------------------------

namespace pg {
constexpr std::uint32_t kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23,
                        kText = 25, kJson = 114, kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpchar = 1042,
                        kVarchar = 1043, kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestamptz = 1184,
                        kNumeric = 1700, kUuid = 2950, kJsonb = 3802;

struct Named {
  std::uint32_t oid;
  std::string_view name;
};
// Built-in types by OID, and array types by OID with their element's name.
constexpr Named kTypes[] = {
    {16, "BOOL"},       {17, "BYTEA"},     {18, "\"CHAR\""},  {19, "NAME"},       {20, "INT8"},
    {21, "INT2"},       {23, "INT4"},      {25, "TEXT"},      {26, "OID"},        {114, "JSON"},
    {600, "POINT"},     {601, "LSEG"},     {602, "PATH"},     {603, "BOX"},       {604, "POLYGON"},
    {628, "LINE"},      {650, "CIDR"},     {700, "FLOAT4"},   {701, "FLOAT8"},    {705, "UNKNOWN"},
    {718, "CIRCLE"},    {774, "MACADDR8"}, {790, "MONEY"},    {829, "MACADDR"},   {869, "INET"},
    {1042, "CHAR"},     {1043, "VARCHAR"}, {1082, "DATE"},    {1083, "TIME"},     {1114, "TIMESTAMP"},
    {1184, "TIMESTAMPTZ"}, {1186, "INTERVAL"}, {1266, "TIMETZ"}, {1560, "BIT"},   {1562, "VARBIT"},
    {1700, "NUMERIC"},  {2249, "RECORD"},  {2278, "VOID"},    {2950, "UUID"},     {3802, "JSONB"},
    {3904, "INT4RANGE"}, {3906, "NUMRANGE"}, {3908, "TSRANGE"}, {3910, "TSTZRANGE"}, {3912, "DATERANGE"},
    {3926, "INT8RANGE"}, {4072, "JSONPATH"},
};
constexpr Named kArrays[] = {
    {1000, "BOOL"},     {1001, "BYTEA"},   {1002, "\"CHAR\""}, {1003, "NAME"},    {1016, "INT8"},
    {1005, "INT2"},     {1007, "INT4"},    {1009, "TEXT"},     {1028, "OID"},     {199, "JSON"},
    {1017, "POINT"},    {1018, "LSEG"},    {1019, "PATH"},     {1020, "BOX"},     {1027, "POLYGON"},
    {629, "LINE"},      {651, "CIDR"},     {1021, "FLOAT4"},   {1022, "FLOAT8"},  {719, "CIRCLE"},
    {775, "MACADDR8"},  {791, "MONEY"},    {1040, "MACADDR"},  {1041, "INET"},    {1014, "CHAR"},
    {1015, "VARCHAR"},  {1182, "DATE"},    {1183, "TIME"},     {1115, "TIMESTAMP"}, {1185, "TIMESTAMPTZ"},
    {1187, "INTERVAL"}, {1270, "TIMETZ"},  {1561, "BIT"},      {1563, "VARBIT"},  {1231, "NUMERIC"},
    {2287, "RECORD"},   {2951, "UUID"},    {3807, "JSONB"},    {3905, "INT4RANGE"}, {3907, "NUMRANGE"},
    {3909, "TSRANGE"},  {3911, "TSTZRANGE"}, {3913, "DATERANGE"}, {3927, "INT8RANGE"}, {4073, "JSONPATH"},
};

// Whether the built-in list names the type: asked for every cell a row
// brings, so it builds no name.
bool is_builtin(std::uint32_t oid) {
  for (const Named& type : kTypes) {
    if (type.oid == oid) return true;
  }
  for (const Named& type : kArrays) {
    if (type.oid == oid) return true;
  }
  return false;
}

std::optional<std::string> builtin_name(std::uint32_t oid) {
  for (const Named& type : kTypes) {
    if (type.oid == oid) return std::string(type.name);
  }
  for (const Named& type : kArrays) {
    if (type.oid == oid) return std::string(type.name) + "[]";
  }
  return std::nullopt;
}

// A text shown as it is, when it is valid UTF-8.
DecodedCell valid_text_cell(std::string_view text) {
  return text::is_valid_utf8(text) ? truncate_cell_view(text) : make_unsupported_cell();
}

DecodedCell text_or_unsupported(std::optional<std::string> text) {
  return text ? truncate_cell_text(std::move(text)) : make_unsupported_cell();
}

DecodedCell convert(const DbResultColumn& column, const DbRawCell& raw, const DbPgTypeCatalog& catalog) {
  if (raw.kind == Kind::Null) return {};
  const std::string_view text = raw.value();
  if (raw.whole_length) return head_cell(text, true);
  if (raw.kind == Kind::Bytes) return make_binary_cell_view(text);
  switch (column.type) {
    case kBool:
      return truncate_cell_text(std::string(text == "t" ? "true" : "false"));
    case kInt2:
    case kInt4:
    case kInt8:
      return truncate_cell_view(text);
    case kFloat4:
      return truncate_cell_text(float_text_cell_text(text, true));
    case kFloat8:
      return truncate_cell_text(float_text_cell_text(text, false));
    case kNumeric:
      return text_or_unsupported(decimal_cell_text(text));
    case kText:
    case kVarchar:
    case kBpchar:
    case kName:
    case kUnknown:
      return valid_text_cell(text);
    case kUuid:
      return text_or_unsupported(text.size() == 36 ? std::optional(text::ascii_lower(text)) : std::nullopt);
    case kDate:
      return text_or_unsupported(date_cell_text(text));
    case kTime:
      return text_or_unsupported(time_cell_text(text));
    case kTimestamp:
      return text_or_unsupported(timestamp_cell_text(text));
    case kTimestamptz:
      return text_or_unsupported(timestamptz_cell_text(text, false));
    case kJson:
    case kJsonb:
      return text_or_unsupported(json_cell_text(text));
    default:
      break;
  }
  const auto found = catalog.find(column.type);
  if (found != catalog.end() && (found->second.is_enum || found->second.name == "citext")) return valid_text_cell(text);
  return make_unsupported_cell();
}
}  // namespace pg

// ---- MySQL -------------------------------------------------------------------------

namespace my {
// Protocol column types and flags (the MySQL client protocol's numbers).
constexpr std::uint32_t kDecimal = 0, kTiny = 1, kShort = 2, kLong = 3, kFloat = 4, kDouble = 5, kNull = 6,
                        kTimestamp = 7, kLongLong = 8, kInt24 = 9, kDate = 10, kTime = 11, kDateTime = 12,
                        kYear = 13, kNewDate = 14, kVarchar = 15, kBit = 16, kJson = 245, kNewDecimal = 246,
                        kEnum = 247, kSet = 248, kTinyBlob = 249, kMediumBlob = 250, kLongBlob = 251, kBlob = 252,
                        kVarString = 253, kString = 254, kGeometry = 255;
constexpr std::uint32_t kUnsignedFlag = 32, kBinaryFlag = 128, kEnumFlag = 256;
constexpr std::uint32_t kBinaryCharset = 63;

bool is_integer(std::uint32_t type) {
  return type == kTiny || type == kShort || type == kInt24 || type == kLong || type == kLongLong || type == kYear;
}
bool is_string(std::uint32_t type) {
  return type == kVarchar || type == kVarString || type == kString || type == kEnum || type == kSet ||
         (type >= kTinyBlob && type <= kBlob);
}
// The BINARY flag also marks text under a binary collation (utf8mb4_bin);
// only the binary character set makes a value bytes rather than text.
bool is_binary(const DbResultColumn& column) { return column.charset == kBinaryCharset; }

bool zero_date(std::string_view text) {
  return text.starts_with("0000-00-00");
}

DecodedCell convert(const DbResultColumn& column, const DbRawCell& raw, bool text_protocol) {
  const std::uint32_t type = column.type;
  switch (raw.kind) {
    case Kind::Null:
      return {};
    case Kind::Int:
      return truncate_cell_text(std::to_string(raw.integer));
    case Kind::UInt:
      if (type == kBit && !(column.flags & kUnsignedFlag)) {
        return truncate_cell_text(std::string(raw.unsigned_integer ? "true" : "false"));
      }
      return truncate_cell_text(std::to_string(raw.unsigned_integer));
    case Kind::Float:
      return truncate_cell_text(type == kFloat ? float_cell_text(static_cast<float>(raw.real))
                                               : float_cell_text(raw.real));
    default:
      break;
  }
  const std::string_view bytes = raw.value();
  if (raw.whole_length) {
    // A string too long to keep: its head shows it as the whole would
    // have, text when all of it is valid UTF-8.
    return head_cell(bytes, is_binary(column) || !raw.whole_is_utf8);
  }
  switch (type) {
    case kDecimal:
    case kNewDecimal:
      return pg::text_or_unsupported(decimal_cell_text(bytes));
    case kDate:
    case kNewDate:
      if (zero_date(bytes) && !text_protocol) return {};
      return pg::text_or_unsupported(date_cell_text(bytes));
    case kTime:
      // Durations past a day or below zero are shown as the server wrote them.
      if (auto time = time_cell_text(bytes)) return truncate_cell_text(std::move(time));
      return pg::valid_text_cell(bytes);
    case kDateTime:
      if (zero_date(bytes) && !text_protocol) return {};
      return pg::text_or_unsupported(timestamp_cell_text(bytes));
    case kTimestamp:
      if (zero_date(bytes) && !text_protocol) return {};
      return pg::text_or_unsupported(timestamptz_cell_text(bytes, true));
    case kJson:
      if (auto json = json_cell_text(bytes)) return truncate_cell_text(std::move(json));
      return make_binary_cell_view(bytes);
    default:
      break;
  }
  if (is_string(type)) {
    if (!is_binary(column) && text::is_valid_utf8(bytes)) return truncate_cell_view(bytes);
    if (is_binary(column)) {
      if (auto json = json_cell_text(bytes)) return truncate_cell_text(std::move(json));
    }
    return make_binary_cell_view(bytes);
  }
  return make_unsupported_cell();
}

std::string type_name(const DbResultColumn& column) {
  const bool unsigned_flag = column.flags & kUnsignedFlag;
  const bool binary = is_binary(column);
  const auto integer = [&](std::string name) { return unsigned_flag ? name + " UNSIGNED" : name; };
  switch (column.type) {
    case kTiny: return column.length == 1 ? "BOOLEAN" : integer("TINYINT");
    case kShort: return integer("SMALLINT");
    case kInt24: return integer("MEDIUMINT");
    case kLong: return integer("INT");
    case kLongLong: return integer("BIGINT");
    case kFloat: return "FLOAT";
    case kDouble: return "DOUBLE";
    case kDecimal:
    case kNewDecimal: return "DECIMAL";
    case kNull: return "NULL";
    case kTimestamp: return "TIMESTAMP";
    case kDate:
    case kNewDate: return "DATE";
    case kTime: return "TIME";
    case kDateTime: return "DATETIME";
    case kYear: return "YEAR";
    case kBit: return "BIT";
    case kJson: return "JSON";
    case kEnum: return "ENUM";
    case kSet: return "SET";
    case kGeometry: return "GEOMETRY";
    case kVarchar:
    case kVarString: return binary ? "VARBINARY" : "VARCHAR";
    case kTinyBlob: return binary ? "TINYBLOB" : "TINYTEXT";
    case kMediumBlob: return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case kLongBlob: return binary ? "LONGBLOB" : "LONGTEXT";
    case kBlob: return binary ? "BLOB" : "TEXT";
    case kString:
      if (binary) return "BINARY";
      return (column.flags & kEnumFlag) ? "ENUM" : "CHAR";
    default: return "UNKNOWN";
  }
}
}  // namespace my

// ---- SQLite ------------------------------------------------------------------------

namespace lite {
DecodedCell convert(const DbRawCell& raw) {
  switch (raw.kind) {
    case Kind::Null: return {};
    case Kind::Int: return truncate_cell_text(std::to_string(raw.integer));
    case Kind::Float: return truncate_cell_text(float_cell_text(raw.real));
    case Kind::Text:
      if (text::is_valid_utf8(raw.value())) return truncate_cell_view(raw.value());
      return make_binary_cell_view(raw.value());
    case Kind::Bytes: return make_binary_cell_view(raw.value());
    default: return make_unsupported_cell();
  }
}

// SQLite's own affinity rules on the declared type, with the names of the
// date and boolean declarations kept.
std::string declared_name(std::string_view declared) {
  std::string upper(declared);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper.find("INT") != std::string::npos) return "INTEGER";
  if (upper.find("BOOL") != std::string::npos) return "BOOLEAN";
  if (upper.find("CHAR") != std::string::npos || upper.find("CLOB") != std::string::npos ||
      upper.find("TEXT") != std::string::npos) {
    return "TEXT";
  }
  if (upper.find("BLOB") != std::string::npos) return "BLOB";
  if (upper.find("REAL") != std::string::npos || upper.find("FLOA") != std::string::npos ||
      upper.find("DOUB") != std::string::npos) {
    return "REAL";
  }
  if (upper.find("DATETIME") != std::string::npos || upper.find("TIMESTAMP") != std::string::npos) return "DATETIME";
  if (upper.find("DATE") != std::string::npos) return "DATE";
  if (upper.find("TIME") != std::string::npos) return "TIME";
  return "NUMERIC";
}

std::string stored_name(Kind kind) {
  switch (kind) {
    case Kind::Int: return "INTEGER";
    case Kind::Float: return "REAL";
    case Kind::Text: return "TEXT";
    case Kind::Bytes: return "BLOB";
    default: return "NULL";
  }
}
}  // namespace lite

std::vector<std::string> names_of(const std::vector<DbResultColumn>& columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const auto& column : columns) out.push_back(column.name);
  return out;
}

// The handle of the cell's whole value, kept in the store; none when the
// display is all there is to it.
std::optional<std::string> keep_whole_value(CellValueStore& store, const DbConnectionKey& owner, DecodedCell& cell) {
  if (cell.full) return store.register_value(owner, std::move(*cell.full), cell.binary);
  if (cell.full_view) return store.register_copy(owner, *cell.full_view, cell.binary);
  return std::nullopt;
}

template <class Convert>
DbQueryResult decode_with(CellValueStore& store, const DbConnectionKey& owner, DbFetchedRows& fetched, bool truncated,
                          std::vector<std::string> names, std::vector<std::string> types, Convert convert) {
  DbQueryResult result;
  result.truncated = truncated;
  if (fetched.rows.empty()) return result;
  result.columns = std::move(names);
  result.column_types = std::move(types);
  result.rows.reserve(fetched.rows.size());
  result.cell_handles.reserve(fetched.rows.size());
  for (DbCapturedRow& captured : fetched.rows) {
    if (!captured.text.empty()) {
      result.rows.push_written(std::move(captured.text));
      if (captured.handles_text.empty()) {
        result.cell_handles.push_nulls(captured.cells);
      } else {
        result.cell_handles.push_written(std::move(captured.handles_text));
      }
      continue;
    }
    if (captured.raw.empty()) {
      result.rows.push_back(std::move(captured.display));
      result.cell_handles.push_back(std::move(captured.handles));
      continue;
    }
    std::vector<DbRawCell>& raw_row = captured.raw;
    DbCellRow row(raw_row.size());
    DbCellRow handles(raw_row.size());
    for (std::size_t i = 0; i < raw_row.size(); ++i) {
      DbRawCell& raw = raw_row[i];
      if (raw.decoded) {
        row[i] = std::move(raw.display);
        handles[i] = std::move(raw.handle);
        continue;
      }
      DecodedCell cell = convert(fetched.columns[i], raw);
      handles[i] = keep_whole_value(store, owner, cell);
      row[i] = std::move(cell.display);
    }
    result.rows.push_back(std::move(row));
    result.cell_handles.push_back(std::move(handles));
  }
  return result;
}

}  // namespace

namespace {

// A text or binary value of the current row: where the driver holds it
// when it can give it so, else copied out; a long one whose length the
// driver tells is left to read_deferred.
void read_value(const DbRows& rows, std::size_t column, bool text, DbRawCell& cell) {
  if (rows.view_bytes(column, cell.borrowed)) {
    cell.is_borrowed = true;
    return;
  }
  if (const auto length = rows.bytes_length(column); length && *length >= json::CompactPieces::kLentStringBytes) {
    cell.deferred = true;
    cell.deferred_length = *length;
    return;
  }
  cell.bytes = text ? *rows.get_text(column) : *rows.get_bytes(column);
}

// A deferred value copied out of the driver's row now. The drivers that
// tell a length ahead give get_bytes and get_text alike for such values.
void read_deferred(const DbRows& rows, std::size_t column, DbRawCell& cell) {
  if (!cell.deferred) return;
  cell.deferred = false;
  cell.bytes = *rows.get_bytes(column);
}

// A whole value that is the cell's own copy of the driver's bytes goes to
// the store as it is, not copied once more.
void own_whole_value(DecodedCell& cell, DbRawCell& raw) {
  if (!cell.full_view || raw.is_borrowed || raw.bytes.empty()) return;
  if (cell.full_view->data() != raw.bytes.data() || cell.full_view->size() != raw.bytes.size()) return;
  cell.full = std::move(raw.bytes);
  cell.full_view.reset();
}

// Whether a binary value whose first bytes these are may be JSON text.
bool may_be_json(std::string_view head) {
  const std::size_t start = head.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return true;
  const char c = head[start];
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

// A value too long to keep, read in pieces out of the driver's row (where it
// lies encoded, or in the client library's buffer): only its head stays, and
// whether the whole is valid UTF-8. False where the whole is needed instead
// (a value the store keeps; with `json_first`, a value that may be JSON
// text) or the driver cannot tell the length beforehand.
bool read_value_head(const DbRows& rows, std::size_t column, bool json_first, DbRawCell& cell) {
  const std::optional<std::uint64_t> length = rows.bytes_length(column);
  if (!length || cell_value_keepable(*length)) return false;
  std::string head;
  text::Utf8Validator utf8;
  rows.read_bytes_in_pieces(column, [&](std::string_view piece) {
    if (head.size() < kCellHeadBytes) head.append(piece.substr(0, kCellHeadBytes - head.size()));
    utf8.add(piece);
  });
  if (json_first && may_be_json(head)) return false;
  cell.bytes = std::move(head);
  cell.whole_length = *length;
  cell.whole_is_utf8 = utf8.valid();
  return true;
}

// The raw cells of one row as the engine's driver gives them; text and
// binary values may lie in the driver's row (DbRawCell::value).
template <DbEngine E>
void read_row(const DbRows& rows, std::vector<DbRawCell>& out) {
  const auto& columns = rows.columns();
  out.resize(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    DbRawCell& cell = out[i];
    cell.reset();
    if constexpr (E == DbEngine::Sqlite) {
      switch (rows.storage_class(i).value_or(DbStorageClass::Null)) {
        case DbStorageClass::Null: break;
        case DbStorageClass::Integer:
          cell.kind = Kind::Int;
          cell.integer = *rows.get_i64(i);
          break;
        case DbStorageClass::Real:
          cell.kind = Kind::Float;
          cell.real = *rows.get_f64(i);
          break;
        case DbStorageClass::Text:
          cell.kind = Kind::Text;
          read_value(rows, i, true, cell);
          break;
        case DbStorageClass::Blob:
          cell.kind = Kind::Bytes;
          read_value(rows, i, false, cell);
          break;
      }
    } else {
      if (rows.is_null(i)) continue;
      const std::uint32_t type = columns[i].type;
      if constexpr (E == DbEngine::Postgres) {
        cell.kind = type == pg::kBytea ? Kind::Bytes : Kind::Text;
        if (type != pg::kBytea || !read_value_head(rows, i, false, cell)) read_value(rows, i, type != pg::kBytea, cell);
      } else if (my::is_integer(type) || type == my::kBit) {
        if ((columns[i].flags & my::kUnsignedFlag) || type == my::kBit) {
          cell.kind = Kind::UInt;
          cell.unsigned_integer = *rows.get_u64(i);
        } else {
          cell.kind = Kind::Int;
          cell.integer = *rows.get_i64(i);
        }
      } else if (type == my::kFloat || type == my::kDouble) {
        cell.kind = Kind::Float;
        cell.real = *rows.get_f64(i);
      } else {
        cell.kind = Kind::Bytes;
        const bool head_read = my::is_string(type) && read_value_head(rows, i, my::is_binary(columns[i]), cell);
        if (!head_read) read_value(rows, i, false, cell);
      }
    }
  }
}

// A cell's grid form, made where the driver holds its value.
template <DbEngine E>
DecodedCell convert_cell(const DbResultColumn& column, const DbRawCell& raw, const DbFetchedRows& fetched) {
  static const DbPgTypeCatalog kNoCatalog;
  if constexpr (E == DbEngine::Postgres) return pg::convert(column, raw, kNoCatalog);
  else if constexpr (E == DbEngine::Mysql) return my::convert(column, raw, fetched.text_protocol);
  else return lite::convert(raw);
}

void append_integer(std::string& text, auto value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text.push_back('"');
  text.append(digits, end);
  text.push_back('"');
}

void append_double(std::string& text, double value) {
  text.push_back('"');
  append_float_cell_text(text, value);
  text.push_back('"');
}

// A text shown whole: valid UTF-8 of no more bytes than a cell shows. Most
// are plain ASCII, which one scan tells and which goes in as it is.
bool append_whole_text(std::string& text, std::string_view value) {
  if (value.size() > kCellTextLimit) return false;
  if (json::needs_no_escape(value)) {
    text.push_back('"');
    text.append(value);
    text.push_back('"');
    return true;
  }
  if (!text::is_valid_utf8(value)) return false;
  json::append_quoted(text, value);
  return true;
}

// Appends the grid form of the cells whose form is plain (numbers, short
// texts, SQL NULL) as the answer writes it, without making it as a text of
// its own first; false for any other cell, which goes through its engine's
// conversion. These are the forms that conversion gives the same values.
template <DbEngine E>
bool append_plain_cell(std::string& text, const DbResultColumn& column, const DbRawCell& raw) {
  if (raw.kind == Kind::Null) {
    text += "null";
    return true;
  }
  if constexpr (E == DbEngine::Sqlite) {
    switch (raw.kind) {
      case Kind::Int: append_integer(text, raw.integer); return true;
      case Kind::Float: append_double(text, raw.real); return true;
      case Kind::Text: return append_whole_text(text, raw.value());
      default: return false;
    }
  } else if constexpr (E == DbEngine::Mysql) {
    switch (raw.kind) {
      case Kind::Int: append_integer(text, raw.integer); return true;
      case Kind::UInt:
        if (column.type == my::kBit && !(column.flags & my::kUnsignedFlag)) return false;
        append_integer(text, raw.unsigned_integer);
        return true;
      case Kind::Float:
        if (column.type == my::kFloat) {
          json::append_quoted(text, float_cell_text(static_cast<float>(raw.real)));
        } else {
          append_double(text, raw.real);
        }
        return true;
      default:
        if (raw.whole_length || !my::is_string(column.type) || my::is_binary(column)) return false;
        return append_whole_text(text, raw.value());
    }
  } else {
    if (raw.kind != Kind::Text || raw.whole_length) return false;
    switch (column.type) {
      case pg::kBool: text += raw.value() == "t" ? "\"true\"" : "\"false\""; return true;
      case pg::kInt2:
      case pg::kInt4:
      case pg::kInt8:
        if (raw.value().size() > kCellTextLimit) return false;
        json::append_quoted(text, raw.value());
        return true;
      case pg::kFloat4: json::append_quoted(text, float_text_cell_text(raw.value(), true)); return true;
      case pg::kFloat8: json::append_quoted(text, float_text_cell_text(raw.value(), false)); return true;
      case pg::kText:
      case pg::kVarchar:
      case pg::kBpchar:
      case pg::kName:
      case pg::kUnknown: return append_whole_text(text, raw.value());
      default: return false;
    }
  }
}

// The handle of cell `index` into a row's handle text, which stays empty
// while every handle before was none.
void append_handle(std::string& handles, std::size_t index, const std::optional<std::string>& handle) {
  if (!handle) {
    if (!handles.empty()) handles += ",null";
    return;
  }
  if (handles.empty()) {
    handles.push_back('[');
    for (std::size_t i = 0; i < index; ++i) handles += i ? ",null" : "null";
  }
  if (index) handles.push_back(',');
  json::append_quoted(handles, *handle);
}

// The cells of a row's text written up to (not including) cell `count`.
DbCellRow written_cells(std::string& text, std::size_t count) {
  if (count == 0) return {};
  if (text.back() == ',') text.pop_back();
  text.push_back(']');
  DbResultRows::Row row;
  row.text = std::move(text);
  return DbResultRows::cells_of(row);
}

// The row written as its cells are made, each from the value where the
// driver holds it. A cell whose form turns out long enough to be lent turns
// the row back into cells, those written so far read back.
template <DbEngine E>
void write_row(std::vector<DbRawCell>& row, DbFetchedRows& fetched, CellValueStore& store, const DbConnectionKey& owner,
               DbCapturedRow& out) {
  std::string& text = out.text;
  std::string& handles = out.handles_text;
  text.reserve(fetched.last_text_bytes + 16);
  text.push_back('[');
  for (std::size_t i = 0; i < row.size(); ++i) {
    const DbResultColumn& column = fetched.columns[i];
    DbRawCell& raw = row[i];
    if (i) text.push_back(',');
    if (append_plain_cell<E>(text, column, raw)) {
      append_handle(handles, i, std::nullopt);
      continue;
    }
    DecodedCell cell = convert_cell<E>(column, raw, fetched);
    std::optional<std::string> handle = keep_whole_value(store, owner, cell);
    if (cell.display && cell.display->size() >= json::CompactPieces::kLentStringBytes) {
      out.display = written_cells(text, i);
      out.handles = handles.empty() ? DbCellRow(i) : written_cells(handles, i);
      text.clear();
      handles.clear();
      out.display.reserve(row.size());
      out.handles.reserve(row.size());
      out.display.push_back(std::move(cell.display));
      out.handles.push_back(std::move(handle));
      for (std::size_t j = i + 1; j < row.size(); ++j) {
        DecodedCell rest = convert_cell<E>(fetched.columns[j], row[j], fetched);
        out.handles.push_back(keep_whole_value(store, owner, rest));
        out.display.push_back(std::move(rest.display));
      }
      return;
    }
    if (cell.display) {
      json::append_quoted(text, *cell.display);
    } else {
      text += "null";
    }
    append_handle(handles, i, handle);
  }
  text.push_back(']');
  if (!handles.empty()) handles.push_back(']');
  out.cells = row.size();
  fetched.last_text_bytes = text.size();
}

template <DbEngine E>
DbCapturedRow capture_row_of(DbRows& rows, DbFetchedRows& fetched, CellValueStore& store, const DbConnectionKey& owner) {
  std::vector<DbRawCell>& row = fetched.row_cells;
  read_row<E>(rows, row);
  if (fetched.rows.empty()) {
    fetched.first_kinds.clear();
    for (const DbRawCell& raw : row) fetched.first_kinds.push_back(raw.kind);
  }
  if (row.size() > fetched.columns.size()) row.resize(fetched.columns.size());
  bool waiting = false;
  bool long_value = false;
  for (std::size_t i = 0; i < row.size(); ++i) {
    DbRawCell& raw = row[i];
    const std::size_t length =
        raw.whole_length ? raw.whole_length : raw.deferred ? raw.deferred_length : raw.value().size();
    fetched.value_bytes += length;
    long_value = long_value || length >= json::CompactPieces::kLentStringBytes;
    if constexpr (E == DbEngine::Postgres) {
      if (raw.kind != Kind::Null && !pg::is_builtin(fetched.columns[i].type)) waiting = true;
    }
  }
  DbCapturedRow captured;
  if (!waiting && !long_value) {
    write_row<E>(row, fetched, store, owner, captured);
    rows.release_row();
    return captured;
  }
  // Each cell is made from the value where the driver holds it, so a long
  // value is copied out at most once, into the store, and only when the
  // store keeps it.
  for (std::size_t i = 0; i < row.size(); ++i) {
    DbRawCell& raw = row[i];
    const DbResultColumn& column = fetched.columns[i];
    if constexpr (E == DbEngine::Postgres) {
      if (raw.kind != Kind::Null && !pg::is_builtin(column.type)) {
        // Its form waits for the catalog, after the driver's row is gone.
        read_deferred(rows, i, raw);
        if (raw.is_borrowed) raw.bytes.assign(raw.borrowed);
        raw.is_borrowed = false;
        continue;
      }
    }
    if (raw.deferred) {
      // The values kept before make room first, then this one is copied.
      if (cell_value_keepable(raw.deferred_length)) store.make_room(raw.deferred_length);
      read_deferred(rows, i, raw);
    }
    // Made in its place: a cell made empty first and assigned after is
    // cleared, every field of it, once more per cell.
    DecodedCell cell = convert_cell<E>(column, raw, fetched);
    own_whole_value(cell, raw);
    // Kept before the cell's own bytes go: the whole value may still be
    // read from them.
    raw.handle = keep_whole_value(store, owner, cell);
    raw.decoded = true;
    raw.is_borrowed = false;
    std::string().swap(raw.bytes);
    raw.display = std::move(cell.display);
  }
  rows.release_row();
  if (waiting) {
    for (DbRawCell& raw : row) raw.borrowed = {};
    captured.raw = std::move(row);
    row.clear();
    return captured;
  }
  captured.display.reserve(row.size());
  captured.handles.reserve(row.size());
  for (DbRawCell& raw : row) {
    captured.display.push_back(std::move(raw.display));
    captured.handles.push_back(std::move(raw.handle));
  }
  return captured;
}

std::vector<std::string> sqlite_described_type_names(const std::vector<DbResultColumn>& columns,
                                                     const DbPgTypeCatalog&) {
  return sqlite_column_type_names(columns);
}

std::vector<std::string> mysql_described_type_names(const std::vector<DbResultColumn>& columns,
                                                    const DbPgTypeCatalog&) {
  return mysql_column_type_names(columns);
}

}  // namespace

const DbRowDecoder& row_decoder(DbEngine engine) {
  static const DbRowDecoder kPostgres{DbEngine::Postgres, capture_row_of<DbEngine::Postgres>, decode_postgres_rows,
                                      postgres_column_type_names};
  static const DbRowDecoder kMysql{DbEngine::Mysql, capture_row_of<DbEngine::Mysql>, decode_mysql_rows,
                                   mysql_described_type_names};
  static const DbRowDecoder kSqlite{DbEngine::Sqlite, capture_row_of<DbEngine::Sqlite>, decode_sqlite_rows,
                                    sqlite_described_type_names};
  switch (engine) {
    case DbEngine::Postgres: return kPostgres;
    case DbEngine::Mysql: return kMysql;
    case DbEngine::Sqlite: break;
  }
  return kSqlite;
}

DbCapturedRow capture_row(DbEngine engine, DbRows& rows, DbFetchedRows& fetched, CellValueStore& store,
                          const DbConnectionKey& owner) {
  return row_decoder(engine).capture(rows, fetched, store, owner);
}

std::vector<std::uint32_t> unnamed_postgres_types(const std::vector<DbResultColumn>& columns) {
  std::vector<std::uint32_t> out;
  for (const auto& column : columns) {
    if (!pg::is_builtin(column.type) && std::find(out.begin(), out.end(), column.type) == out.end()) {
      out.push_back(column.type);
    }
  }
  return out;
}

std::vector<std::string> postgres_column_names(const std::vector<DbResultColumn>& columns) { return names_of(columns); }
std::vector<std::string> mysql_column_names(const std::vector<DbResultColumn>& columns) { return names_of(columns); }
std::vector<std::string> sqlite_column_names(const std::vector<DbResultColumn>& columns) { return names_of(columns); }

std::vector<std::string> postgres_column_type_names(const std::vector<DbResultColumn>& columns,
                                                    const DbPgTypeCatalog& catalog) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const auto& column : columns) {
    if (auto name = pg::builtin_name(column.type)) {
      out.push_back(std::move(*name));
    } else if (const auto found = catalog.find(column.type); found != catalog.end()) {
      out.push_back(found->second.name);
    } else {
      out.push_back(std::to_string(column.type));
    }
  }
  return out;
}

std::vector<std::string> mysql_column_type_names(const std::vector<DbResultColumn>& columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const auto& column : columns) out.push_back(my::type_name(column));
  return out;
}

std::vector<std::string> sqlite_column_type_names(const std::vector<DbResultColumn>& columns,
                                                  const std::vector<DbRawCell::Kind>* first_row) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!columns[i].declared_type.empty()) {
      out.push_back(lite::declared_name(columns[i].declared_type));
    } else {
      out.push_back(lite::stored_name(first_row && i < first_row->size() ? (*first_row)[i] : Kind::Null));
    }
  }
  return out;
}

DbQueryResult decode_postgres_rows(CellValueStore& store, const DbConnectionKey& owner, DbFetchedRows rows,
                                   bool truncated) {
  auto names = postgres_column_names(rows.columns);
  auto types = postgres_column_type_names(rows.columns, rows.pg_types);
  const DbPgTypeCatalog& catalog = rows.pg_types;
  return decode_with(store, owner, rows, truncated, std::move(names), std::move(types),
                     [&](const DbResultColumn& column, DbRawCell& raw) { return pg::convert(column, raw, catalog); });
}

DbQueryResult decode_mysql_rows(CellValueStore& store, const DbConnectionKey& owner, DbFetchedRows rows, bool truncated) {
  auto names = mysql_column_names(rows.columns);
  auto types = mysql_column_type_names(rows.columns);
  const bool text_protocol = rows.text_protocol;
  return decode_with(store, owner, rows, truncated, std::move(names), std::move(types),
                     [&](const DbResultColumn& column, DbRawCell& raw) {
                       return my::convert(column, raw, text_protocol);
                     });
}

DbQueryResult decode_sqlite_rows(CellValueStore& store, const DbConnectionKey& owner, DbFetchedRows rows, bool truncated) {
  auto names = sqlite_column_names(rows.columns);
  auto types = sqlite_column_type_names(rows.columns, rows.rows.empty() ? nullptr : &rows.first_kinds);
  return decode_with(store, owner, rows, truncated, std::move(names), std::move(types),
                     [](const DbResultColumn&, DbRawCell& raw) { return lite::convert(raw); });
}

DbQueryResult decode_rows(DbEngine engine, CellValueStore& store, const DbConnectionKey& owner, DbFetchedRows rows,
                          bool truncated) {
  return row_decoder(engine).decode(store, owner, std::move(rows), truncated);
}

std::vector<std::string> column_names(DbEngine, const std::vector<DbResultColumn>& columns) {
  return names_of(columns);
}

std::vector<std::string> column_type_names(DbEngine engine, const std::vector<DbResultColumn>& columns,
                                           const DbPgTypeCatalog& catalog) {
  return row_decoder(engine).column_type_names(columns, catalog);
}

}  // namespace qv
