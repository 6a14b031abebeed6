// The database catalog: what a connected profile's server lists (databases,
// schemas, tables, views, routines, columns), the constraints and indexes
// of a table, its details behind a per-connection cache, the key the grid
// addresses its rows by, reconstructed DDL and the completion catalog of
// the SQL editor. Catalog reads take a turn of the key's metadata queue
// where the feature says so and run under the 60-second statement limit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/catalog_records.h"
#include "database/manager.h"

namespace qv {

class CancellationToken;

// ---- databases, schemas, tables, routines ---------------------------------

// The engine reads; each throws DbError or AppError and has no limit of its
// own (callers run them under the statement limit with `cancel`).
std::vector<std::string> query_database_names(const DbConnection& connection, const CancellationToken& cancel);
std::vector<std::string> query_schema_names(const DbConnection& connection, const CancellationToken& cancel);
std::vector<DbSchemaObject> query_table_list(const DbConnection& connection, const CancellationToken& cancel);
std::vector<DbSchemaObject> query_routine_list(const DbConnection& connection, const CancellationToken& cancel);

// "view" when the text holds "view" in any ASCII letter case, else "table".
std::string classify_object_kind(std::string_view type_text);

// A turn of the key's queue, the connected entry, one limited read. Throw
// AppError.
std::vector<std::string> list_databases(DatabaseManager& manager, const DbConnectionKey& key);
std::vector<std::string> list_database_schemas(DatabaseManager& manager, const DbConnectionKey& key);
std::vector<DbSchemaObject> list_database_tables(DatabaseManager& manager, const DbConnectionKey& key);
std::vector<DbSchemaObject> list_database_routines(DatabaseManager& manager, const DbConnectionKey& key);

// ---- columns ---------------------------------------------------------------

// PostgreSQL looks in "public" when no schema is given; MySQL and SQLite
// ignore the schema. A missing table gives no columns.
std::vector<DbColumn> query_table_columns(const DbConnection& connection, const std::optional<std::string>& schema,
                                          const std::string& table, const CancellationToken& cancel);
// The PostgreSQL read query_table_columns makes, for a caller that sends it
// along with another statement: its text, and the column of a row it gives.
inline constexpr std::string_view kPostgresSchemaWhenNone = "public";
std::string_view postgres_columns_sql();
DbColumn read_postgres_column(const DbRows& rows);
// Without a queue turn: the connected entry and one limited read.
// Cancelling `abandon` stops the read (its caller no longer wants it).
std::vector<DbColumn> list_table_columns(DatabaseManager& manager, const DbConnectionKey& key, const std::string& table,
                                         const std::optional<std::string>& schema,
                                         const CancellationToken* abandon = nullptr);

// The labels of a MySQL "enum('a','b')" type text; empty for any other text
// and for a malformed one.
std::vector<std::string> parse_mysql_enum_values(std::string_view column_type);

// ---- constraints and indexes ----------------------------------------------

struct DbConstraintsAndIndexes {
  std::vector<DbConstraint> constraints;
  std::vector<DbIndex> indexes;
};

DbConstraintsAndIndexes query_table_constraints_and_indexes(const DbConnection& connection,
                                                            const std::optional<std::string>& schema,
                                                            const std::string& table, const CancellationToken& cancel);

// ---- table details ---------------------------------------------------------

// How many tables' details the cache keeps, across all connections.
inline constexpr std::size_t kTableDetailsCacheCapacity = 256;

// The table's details from the cache of the key's current metadata
// generation, or read from the server and cached. Takes a turn of the key's
// queue on every call: a caller must not hold an interactive mark of the
// same key. Throws AppError.
DbTableDetails load_table_details(DatabaseManager& manager, const DbConnectionKey& key,
                                  const std::optional<std::string>& schema, const std::string& table);
// Reads the details from the server, columns beside constraints and
// indexes; the first failure wins and stops the other read.
DbTableDetails fetch_table_details(DatabaseManager& manager, const DbConnectionKey& key, const DbConnection& connection,
                                   const std::optional<std::string>& schema, const std::string& table);

// ---- row key ---------------------------------------------------------------

// MySQL unique indexes by name: (position in the index, column) pairs.
using MysqlIndexColumns = std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>>;
// The primary key when there is one (its name compared without ASCII case),
// else the first unique index by name.
std::optional<DbConstraint> choose_mysql_row_key(const MysqlIndexColumns& indexes);

// The primary or unique key the grid can address the table's rows by; none
// when it has no usable key. Throws AppError.
std::optional<DbConstraint> read_table_row_key(DatabaseManager& manager, const DbConnectionKey& key,
                                               const std::optional<std::string>& schema, const std::string& table);

// ---- DDL -------------------------------------------------------------------

// One PostgreSQL column as the DDL rebuild reads it.
struct DbDdlColumn {
  std::string name;
  std::string data_type;
  bool not_null = false;
  std::optional<std::string> default_expression;
  std::string identity;    // "", "a" (always) or "d" (by default)
  std::string generated;   // "" or "s" (stored)
};
struct DbDdlConstraint {
  std::string name;
  std::string definition;
};

// The text with ";" appended unless it already ends with one (trailing white
// space aside).
std::string ensure_trailing_semicolon(std::string text);
// The CREATE TABLE statement of a PostgreSQL table and its other indexes.
DbTableDdl render_create_table(const std::string& schema, const std::string& table,
                               const std::vector<DbDdlColumn>& columns, const std::vector<DbDdlConstraint>& constraints,
                               const std::vector<std::string>& index_definitions, bool has_advanced_constraints);
// The creation text of an object that the object list has confirmed.
DbTableDdl build_table_ddl(const DbConnection& connection, const std::optional<std::string>& schema,
                           const std::string& table, const DbSchemaObject& object, const CancellationToken& cancel);
// Confirms the object in a fresh object list (in a queue turn), then builds
// its text. Throws AppError.
DbTableDdl read_table_ddl(DatabaseManager& manager, const DbConnectionKey& key, const std::optional<std::string>& schema,
                          const std::string& table);

// ---- completion catalog ----------------------------------------------------

std::vector<DbCompletionObject> query_completion_objects(const DbConnection& connection, const std::string& database,
                                                         const std::optional<std::string>& schema,
                                                         const CancellationToken& cancel);
// Schemas, routines and objects, each read in its own queue turn, one after
// the other. Throws AppError.
DbCompletionCatalog read_completion_catalog(DatabaseManager& manager, const DbConnectionKey& key,
                                            const std::optional<std::string>& schema);

}  // namespace qv
