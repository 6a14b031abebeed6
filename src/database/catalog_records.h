// The records of the database catalog as the UI, the query commands and the
// agent's tools receive them: objects, columns, constraints, indexes, table
// details, reconstructed DDL and the completion catalog. Every key is always
// written, in the order of the fields below.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/codec_fwd.h"
#include "profiles/profile.h"

namespace qv {

// A table, view or routine.
struct DbSchemaObject {
  std::optional<std::string> schema;  // none on SQLite
  std::string name;
  std::string kind;  // "table", "view"; a routine's type in lower case
  friend bool operator==(const DbSchemaObject&, const DbSchemaObject&) = default;
};

struct DbColumn {
  std::string name;
  std::string data_type;
  bool nullable = false;
  std::optional<std::string> default_value;
  std::vector<std::string> allowed_values;  // the labels of an enumeration type
  friend bool operator==(const DbColumn&, const DbColumn&) = default;
};

struct DbConstraint {
  std::string name;
  std::string kind;  // "primary key", "unique", "foreign key", "check"
  std::vector<std::string> columns;
  // A foreign key's target, or a check constraint's text.
  std::optional<std::string> reference;
  friend bool operator==(const DbConstraint&, const DbConstraint&) = default;
};

struct DbIndex {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;  // expression parts have no entry
  std::optional<std::string> definition;
  friend bool operator==(const DbIndex&, const DbIndex&) = default;
};

struct DbTableDetails {
  std::vector<DbColumn> columns;
  std::vector<DbConstraint> constraints;
  std::vector<DbIndex> indexes;
  friend bool operator==(const DbTableDetails&, const DbTableDetails&) = default;
};

// The creation text of a table or view and what it leaves out.
struct DbTableDdl {
  std::string sql;
  std::vector<std::string> warnings;
  friend bool operator==(const DbTableDdl&, const DbTableDdl&) = default;
};

// A table or view with its columns, for name completion in SQL text.
struct DbCompletionObject {
  std::optional<std::string> schema;
  std::string name;
  std::string kind;
  std::string qualified_name;
  std::vector<DbColumn> columns;
  friend bool operator==(const DbCompletionObject&, const DbCompletionObject&) = default;
};

struct DbCompletionCatalog {
  DbEngine engine = DbEngine::Postgres;
  std::string database;
  std::optional<std::string> schema;
  std::string identifier_quote;
  std::vector<std::string> schemas;
  std::vector<DbCompletionObject> objects;
  std::vector<DbSchemaObject> routines;
};

}  // namespace qv

template <>
struct qv::json::Codec<qv::DbSchemaObject> : qv::json::Declared<qv::DbSchemaObject> {};
QV_JSON_DECLARED(qv::DbSchemaObject)
template <>
struct qv::json::Codec<qv::DbColumn> : qv::json::Declared<qv::DbColumn> {};
QV_JSON_DECLARED(qv::DbColumn)
template <>
struct qv::json::Codec<qv::DbConstraint> : qv::json::Declared<qv::DbConstraint> {};
QV_JSON_DECLARED(qv::DbConstraint)
template <>
struct qv::json::Codec<qv::DbIndex> : qv::json::Declared<qv::DbIndex> {};
QV_JSON_DECLARED(qv::DbIndex)
template <>
struct qv::json::Codec<qv::DbTableDetails> : qv::json::Declared<qv::DbTableDetails> {};
QV_JSON_DECLARED(qv::DbTableDetails)
template <>
struct qv::json::Codec<qv::DbTableDdl> : qv::json::Declared<qv::DbTableDdl> {};
QV_JSON_DECLARED(qv::DbTableDdl)
template <>
struct qv::json::Codec<qv::DbCompletionObject> : qv::json::Declared<qv::DbCompletionObject> {};
QV_JSON_DECLARED(qv::DbCompletionObject)
template <>
struct qv::json::Codec<qv::DbCompletionCatalog> : qv::json::Declared<qv::DbCompletionCatalog> {};
QV_JSON_DECLARED(qv::DbCompletionCatalog)
