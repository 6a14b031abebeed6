// Whether a SELECT's result can be edited in place: the statement must be a
// plain SELECT of one named table, its result columns must line up with its
// SELECT list, and a primary key or unique constraint of the table must be
// among the columns it maps. The statement is read with a tokenizer of the
// engine's own quoting and a recogniser of exactly that shape; anything it
// does not fully understand is not editable.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/grid/records.h"
#include "database/manager.h"

namespace qv {

inline constexpr std::size_t kDbEditableColumnLimit = 4096;

// What one item of the SELECT list stands for.
struct SelectItemMapping {
  enum class Kind { Wildcard, Column, Computed };
  Kind kind = Kind::Computed;
  std::string name;     // Column: the identifier without its quotes
  bool quoted = false;  // Column: it was written in quotes
  friend bool operator==(const SelectItemMapping&, const SelectItemMapping&) = default;
};

struct EditableSourceAnalysis {
  std::string table;  // last part of the name, quotes removed
  bool table_quoted = false;
  std::string alias_or_name;
  std::optional<std::string> schema;
  std::vector<SelectItemMapping> mappings;
};

// The statement's source table and SELECT list; none when the statement is
// not exactly a plain single-table SELECT. `database` is the connection's
// current database (MySQL qualifies names with it).
std::optional<EditableSourceAnalysis> analyze_editable_source(DbEngine engine, std::string_view database,
                                                              std::string_view sql);

// The name as PostgreSQL's to_regclass reads it: unchanged when it was
// written bare, else in double quotes with inner ones doubled.
std::string regclass_text(std::string_view name, bool quoted);

// The mapping of every result column to the table column backing it; none
// when the counts differ or no row key is among the mapped columns.
std::optional<DbEditableSource> build_editable_source(const EditableSourceAnalysis& analysis,
                                                      const DbTableDetails& details, std::size_t result_columns);

// The command's body. Throws AppError.
std::optional<DbEditableSource> resolve_editable_source(DatabaseManager& manager, const DbConnectionKey& key,
                                                        std::string_view sql, std::size_t result_columns);

}  // namespace qv
