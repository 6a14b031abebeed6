// Rows of a result, read off a connection as the engine delivers them and
// turned into grid texts once the connection is back in its pool: column
// names and type names, one display text per cell, and a handle for every
// cell whose whole value is kept apart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
};

// A PostgreSQL type the built-in list does not name (an enum, citext, a
// composite or extension type), as the server's catalog names it.
struct DbPgTypeInfo {
  std::string name;
  bool is_enum = false;
};
using DbPgTypeCatalog = std::unordered_map<std::uint32_t, DbPgTypeInfo>;

// The rows one read kept, with the column list they came with.
struct DbFetchedRows {
  std::vector<DbResultColumn> columns;
  std::vector<std::vector<DbRawCell>> rows;
  // MySQL: read through the text protocol (a statement it cannot prepare).
  bool text_protocol = false;
  DbPgTypeCatalog pg_types;
};

// The current row of `rows`, in the form its engine's decoder reads.
std::vector<DbRawCell> capture_row(DbEngine engine, const DbRows& rows);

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
                                                  const std::vector<DbRawCell>* first_row = nullptr);

// The grid form of the rows; kept values are registered for `owner`.
DbQueryResult decode_postgres_rows(CellValueStore& store, std::string_view owner, DbFetchedRows rows,
                                   bool truncated);
DbQueryResult decode_mysql_rows(CellValueStore& store, std::string_view owner, DbFetchedRows rows, bool truncated);
DbQueryResult decode_sqlite_rows(CellValueStore& store, std::string_view owner, DbFetchedRows rows, bool truncated);
DbQueryResult decode_rows(DbEngine engine, CellValueStore& store, std::string_view owner, DbFetchedRows rows,
                          bool truncated);

// Column names and type names of a described statement (no rows).
std::vector<std::string> column_names(DbEngine engine, const std::vector<DbResultColumn>& columns);
std::vector<std::string> column_type_names(DbEngine engine, const std::vector<DbResultColumn>& columns,
                                           const DbPgTypeCatalog& catalog);

}  // namespace qv
