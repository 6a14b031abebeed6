// Rows of a result, read off a connection as the engine delivers them and
// turned into grid texts once the connection is back in its pool: column
// names and type names, one display text per cell, and a handle for every
// cell whose whole value is kept apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/connection_key.h"
#include "database/driver.h"
#include "database/query_result.h"

namespace qv {

class CellValueStore;

// One value as read off the driver, before any conversion.
struct DbRawCell {
  enum class Kind : std::uint8_t { Null, Int, UInt, Float, Text, Bytes };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double real = 0;
  std::string bytes;
  // Set while the value lies in the driver's current row, as `borrowed`
  // (`bytes` then empty): only until that row is released.
  bool is_borrowed = false;
  std::string_view borrowed;
  // Set when only the head of a value too long to keep was read (`bytes`):
  // the whole value's length, and whether all of it is valid UTF-8.
  std::uint64_t whole_length = 0;
  bool whole_is_utf8 = false;
  // Set while a long value that the driver can give only as a copy of its
  // own (a bytea to decode, a MySQL value left in the row's packet) is left
  // unread, `deferred_length` bytes long: it is copied out when its cell is
  // made, so a row of several such values holds one of them at a time
  // beside the driver's row, not all of them.
  bool deferred = false;
  std::uint64_t deferred_length = 0;
  // The value's bytes, wherever they are held.
  std::string_view value() const { return is_borrowed ? borrowed : std::string_view(bytes); }
  // Set once the cell was turned into its grid form as its row arrived:
  // `display` and `handle` are then what the grid gets, `bytes` is empty,
  // and `kind` stays as it was read.
  bool decoded = false;
  std::optional<std::string> display;
  std::optional<std::string> handle;
  // Back to a cell just made, keeping what its strings hold room for: each
  // field alone, as a fresh cell assigned over it clears the whole record.
  void reset() {
    kind = Kind::Null;
    integer = 0;
    unsigned_integer = 0;
    real = 0;
    bytes.clear();
    is_borrowed = false;
    borrowed = {};
    whole_length = 0;
    whole_is_utf8 = false;
    deferred = false;
    deferred_length = 0;
    decoded = false;
    display.reset();
    handle.reset();
  }
};

// A PostgreSQL type the built-in list does not name (an enum, citext, a
// composite or extension type), as the server's catalog names it.
struct DbPgTypeInfo {
  std::string name;
  bool is_enum = false;
};
using DbPgTypeCatalog = std::unordered_map<std::uint32_t, DbPgTypeInfo>;

// One row as it waits for the end of its read. Most rows are written as
// soon as they arrive: the compact JSON text of their cells' grid forms,
// made straight from the driver's values, which the answer takes as it
// stands. A row with a value long enough for the answer's writer to lend
// keeps its cells as texts instead (`display` and `handles`), so that the
// long text is not copied once more into the row's. A row with a cell whose
// form waits for the rest of the read (a PostgreSQL type that is not built
// in) keeps every cell as read, those made already marked `decoded`.
struct DbCapturedRow {
  // The written row; empty when it was not written.
  std::string text;
  // The written row's handles the same way; empty when it has none.
  std::string handles_text;
  std::size_t cells = 0;
  DbCellRow display;
  DbCellRow handles;
  // Empty unless a cell waits.
  std::vector<DbRawCell> raw;
  std::size_t size() const {
    if (!text.empty()) return cells;
    return raw.empty() ? display.size() : raw.size();
  }
};

// The rows one read kept, with the column list they came with.
struct DbFetchedRows {
  std::vector<DbResultColumn> columns;
  std::vector<DbCapturedRow> rows;
  // What the first row's values were stored as (SQLite names a column
  // without a declared type by them).
  std::vector<DbRawCell::Kind> first_kinds;
  // MySQL: read through the text protocol (a statement it cannot prepare).
  bool text_protocol = false;
  // Bytes of the values read off the driver, whatever became of them.
  std::uint64_t value_bytes = 0;
  DbPgTypeCatalog pg_types;
  // The cells of the row being captured: one buffer for every row of the
  // read, not a fresh one per row.
  std::vector<DbRawCell> row_cells;
  // The length of the last row written: room for the next one is made at
  // once instead of growing as its cells go in.
  std::size_t last_text_bytes = 0;
};

// The current row of `rows`, each cell turned into its grid form at once
// and a whole value kept in `store` for `owner`: a long value then lives
// only there, held to the store's limits, and not in every row that waits
// for the rest of the result. Values are read where the driver holds them,
// and copied out only as far as the display and the store need. `fetched`
// gives the columns and the protocol, and counts the bytes read. The
// driver's row is released once its cells are made.
// PostgreSQL cells of types that are not built in stay as read: their form
// depends on the server's catalog, looked up once the rows are in.
DbCapturedRow capture_row(DbEngine engine, DbRows& rows, DbFetchedRows& fetched, CellValueStore& store,
                          const DbConnectionKey& owner);

// PostgreSQL type OIDs of `columns` that the built-in list does not name.
std::vector<std::uint32_t> unnamed_postgres_types(const std::vector<DbResultColumn>& columns);

std::vector<std::string> postgres_column_names(const std::vector<DbResultColumn>& columns);
std::vector<std::string> mysql_column_names(const std::vector<DbResultColumn>& columns);
std::vector<std::string> sqlite_column_names(const std::vector<DbResultColumn>& columns);
std::vector<std::string> postgres_column_type_names(const std::vector<DbResultColumn>& columns,
                                                    const DbPgTypeCatalog& catalog);
std::vector<std::string> mysql_column_type_names(const std::vector<DbResultColumn>& columns);
// SQLite types values: a column without a declared type is named by the
// first row's value, when there is one.
std::vector<std::string> sqlite_column_type_names(const std::vector<DbResultColumn>& columns,
                                                  const std::vector<DbRawCell::Kind>* first_row = nullptr);

// The grid form of the rows; kept values are registered for `owner`.
DbQueryResult decode_postgres_rows(CellValueStore& store, const DbConnectionKey& owner, DbFetchedRows rows,
                                   bool truncated);
DbQueryResult decode_mysql_rows(CellValueStore& store, const DbConnectionKey& owner, DbFetchedRows rows, bool truncated);
DbQueryResult decode_sqlite_rows(CellValueStore& store, const DbConnectionKey& owner, DbFetchedRows rows, bool truncated);
DbQueryResult decode_rows(DbEngine engine, CellValueStore& store, const DbConnectionKey& owner, DbFetchedRows rows,
                          bool truncated);

// One engine's way from its driver's rows to grid cells, taken once for a
// read from the connection's engine: the rows and cells of the read then take
// no engine branch of their own.
struct DbRowDecoder {
  DbEngine engine;
  // As capture_row.
  DbCapturedRow (*capture)(DbRows& rows, DbFetchedRows& fetched, CellValueStore& store, const DbConnectionKey& owner);
  // As decode_rows.
  DbQueryResult (*decode)(CellValueStore& store, const DbConnectionKey& owner, DbFetchedRows rows, bool truncated);
  // As column_type_names.
  std::vector<std::string> (*column_type_names)(const std::vector<DbResultColumn>& columns,
                                                const DbPgTypeCatalog& catalog);
};
const DbRowDecoder& row_decoder(DbEngine engine);

// Column names and type names of a described statement (no rows).
std::vector<std::string> column_names(DbEngine engine, const std::vector<DbResultColumn>& columns);
std::vector<std::string> column_type_names(DbEngine engine, const std::vector<DbResultColumn>& columns,
                                           const DbPgTypeCatalog& catalog);

}  // namespace qv
