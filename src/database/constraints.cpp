// The constraints and indexes of one table, per engine, as constraint and
// index records.
#include <algorithm>
#include <map>

#include "database/catalog.h"
#include "database/catalog_query.h"
#include "database/identifiers.h"
#include "text/ascii.h"

namespace qv {
namespace {

// Every function, operator, type and table by its pg_catalog name (see the
// catalog's listings for why).
constexpr std::string_view kPostgresConstraints =
    "SELECT con.conname, CASE WHEN con.contype OPERATOR(pg_catalog.=) 'p' THEN 'primary key' WHEN con.contype "
    "OPERATOR(pg_catalog.=) 'u' THEN 'unique' WHEN con.contype OPERATOR(pg_catalog.=) 'f' THEN 'foreign key' WHEN "
    "con.contype OPERATOR(pg_catalog.=) 'c' THEN 'check' ELSE con.contype::pg_catalog.text END, "
    "pg_catalog.array_to_string(ARRAY( SELECT att.attname FROM pg_catalog.unnest(con.conkey) WITH ORDINALITY "
    "key(attnum, ord) JOIN pg_catalog.pg_attribute att ON att.attrelid OPERATOR(pg_catalog.=) con.conrelid AND "
    "att.attnum OPERATOR(pg_catalog.=) key.attnum ORDER BY key.ord ), pg_catalog.chr(31)), ref_ns.nspname, "
    "ref_rel.relname, pg_catalog.array_to_string(ARRAY( SELECT att.attname FROM pg_catalog.unnest(con.confkey) WITH "
    "ORDINALITY key(attnum, ord) JOIN pg_catalog.pg_attribute att ON att.attrelid OPERATOR(pg_catalog.=) "
    "con.confrelid AND att.attnum OPERATOR(pg_catalog.=) key.attnum ORDER BY key.ord ), pg_catalog.chr(31)), "
    "pg_catalog.pg_get_constraintdef(con.oid, true) FROM pg_catalog.pg_constraint con JOIN pg_catalog.pg_class rel "
    "ON rel.oid OPERATOR(pg_catalog.=) con.conrelid JOIN pg_catalog.pg_namespace ns ON ns.oid OPERATOR(pg_catalog.=) "
    "rel.relnamespace LEFT JOIN pg_catalog.pg_class ref_rel ON ref_rel.oid OPERATOR(pg_catalog.=) con.confrelid LEFT "
    "JOIN pg_catalog.pg_namespace ref_ns ON ref_ns.oid OPERATOR(pg_catalog.=) ref_rel.relnamespace WHERE ns.nspname "
    "OPERATOR(pg_catalog.=) $1 AND rel.relname OPERATOR(pg_catalog.=) $2 AND con.contype OPERATOR(pg_catalog.=) ANY "
    "('{p,u,f,c}'::pg_catalog.\"char\"[]) ORDER BY con.conname";
constexpr std::string_view kPostgresIndexes =
    "SELECT index_rel.relname, idx.indisunique, pg_catalog.array_to_string(ARRAY( SELECT att.attname FROM "
    "pg_catalog.unnest(idx.indkey::smallint[]) WITH ORDINALITY key(attnum, ord) JOIN pg_catalog.pg_attribute att "
    "ON att.attrelid OPERATOR(pg_catalog.=) idx.indrelid AND att.attnum OPERATOR(pg_catalog.=) key.attnum WHERE "
    "key.attnum OPERATOR(pg_catalog.>) 0 ORDER BY key.ord ), pg_catalog.chr(31)), "
    "pg_catalog.pg_get_indexdef(idx.indexrelid) FROM pg_catalog.pg_index idx JOIN pg_catalog.pg_class rel ON "
    "rel.oid OPERATOR(pg_catalog.=) idx.indrelid JOIN pg_catalog.pg_namespace ns ON ns.oid OPERATOR(pg_catalog.=) "
    "rel.relnamespace JOIN pg_catalog.pg_class index_rel ON index_rel.oid OPERATOR(pg_catalog.=) idx.indexrelid "
    "WHERE ns.nspname OPERATOR(pg_catalog.=) $1 AND rel.relname OPERATOR(pg_catalog.=) $2 ORDER BY "
    "index_rel.relname";
constexpr std::string_view kMysqlConstraints =
    "SELECT tc.constraint_name, tc.constraint_type, kcu.column_name, kcu.referenced_table_schema, "
    "kcu.referenced_table_name, kcu.referenced_column_name, cc.check_clause FROM information_schema.table_constraints "
    "tc LEFT JOIN information_schema.key_column_usage kcu ON tc.constraint_schema = kcu.constraint_schema AND "
    "tc.table_name = kcu.table_name AND tc.constraint_name = kcu.constraint_name LEFT JOIN "
    "information_schema.check_constraints cc ON cc.constraint_schema = tc.constraint_schema AND cc.constraint_name = "
    "tc.constraint_name WHERE tc.table_schema = DATABASE() AND tc.table_name = ? AND tc.constraint_type IN ('PRIMARY "
    "KEY', 'UNIQUE', 'FOREIGN KEY', 'CHECK') ORDER BY tc.constraint_name, kcu.ordinal_position";
constexpr std::string_view kMysqlIndexes =
    "SELECT index_name, non_unique, column_name FROM information_schema.statistics WHERE table_schema = DATABASE() "
    "AND table_name = ? ORDER BY index_name, seq_in_index";
// The pragmas' tables named in the temp schema, where they answer too: a
// bare name would read a table of that name that the file holds instead (a
// file has no objects in temp).
constexpr std::string_view kSqliteIndexes =
    "SELECT il.name AS index_name, il.[unique] AS is_unique, il.origin AS origin, ii.name AS column_name, sm.sql AS "
    "definition FROM temp.pragma_index_list(?) AS il LEFT JOIN temp.pragma_index_info(il.name) AS ii LEFT JOIN "
    "sqlite_schema sm ON sm.type = 'index' AND sm.name = il.name ORDER BY il.seq, ii.seqno";

std::string join(const std::vector<std::string>& names, std::string_view separator) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined.append(separator);
    joined.append(name);
  }
  return joined;
}

void append_new(std::vector<std::string>& names, std::string name) {
  if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

template <class Record>
std::vector<Record> values_of(std::map<std::string, Record>& grouped) {
  std::vector<Record> records;
  records.reserve(grouped.size());
  for (auto& [name, record] : grouped) records.push_back(std::move(record));
  return records;
}

DbConstraint decode_postgres_constraint_row(const DbRows& rows) {
  DbConstraint constraint{read_text_or_empty(rows, 0), read_text_or_empty(rows, 1),
                          split_unit_separated(read_text_or_empty(rows, 2)), std::nullopt};
  const std::optional<std::string> ref_schema = read_text(rows, 3);
  const std::optional<std::string> ref_table = read_text(rows, 4);
  if (constraint.kind == "check") {
    constraint.reference = read_text_or_empty(rows, 6);
  } else if (constraint.kind == "foreign key") {
    if (ref_schema && ref_table) {
      constraint.reference = *ref_schema + "." + *ref_table + "(" +
                             join(split_unit_separated(read_text_or_empty(rows, 5)), ", ") + ")";
    } else {
      constraint.reference = read_text_or_empty(rows, 6);
    }
  }
  return constraint;
}

DbIndex decode_postgres_index_row(const DbRows& rows) {
  return {read_text_or_empty(rows, 0), read_bool(rows, 1).value_or(false),
          split_unit_separated(read_text_or_empty(rows, 2)), read_text(rows, 3)};
}

void group_mysql_constraint_row(const DbRows& rows, std::map<std::string, DbConstraint>& grouped) {
  std::string name = read_text_or_empty(rows, 0);
  std::string kind = read_text_or_empty(rows, 1);
  for (char& c : kind) c = text::ascii_lower(c);
  auto found = grouped.find(name);
  if (found == grouped.end()) {
    std::optional<std::string> reference;
    if (kind == "check") {
      reference = read_text(rows, 6);
    } else if (kind == "foreign key") {
      const auto schema = read_text(rows, 3), table = read_text(rows, 4), column = read_text(rows, 5);
      if (schema && table && column) reference = *schema + "." + *table + "(" + *column + ")";
    }
    found = grouped.emplace(name, DbConstraint{name, std::move(kind), {}, std::move(reference)}).first;
  }
  append_new(found->second.columns, read_text_or_empty(rows, 2));
}

void group_mysql_index_row(const DbRows& rows, std::map<std::string, DbIndex>& grouped) {
  std::string name = read_text_or_empty(rows, 0);
  auto found = grouped.find(name);
  if (found == grouped.end()) {
    const bool unique = read_i64(rows, 1) == std::optional<std::int64_t>(0);
    found = grouped.emplace(name, DbIndex{name, unique, {}, std::nullopt}).first;
  }
  append_new(found->second.columns, read_text_or_empty(rows, 2));
}

std::optional<DbConstraint> collect_sqlite_primary_key_columns(const std::vector<std::pair<std::int64_t, std::string>>& keyed) {
  std::vector<std::pair<std::int64_t, std::string>> kept;
  for (const auto& pair : keyed) {
    if (pair.first >= 1) kept.push_back(pair);
  }
  if (kept.empty()) return std::nullopt;
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  DbConstraint primary{"PRIMARY", "primary key", {}, std::nullopt};
  for (auto& [position, name] : kept) primary.columns.push_back(std::move(name));
  return primary;
}

DbConstraintsAndIndexes query_sqlite(const DbPool& pool, const std::string& table, const CancellationToken& cancel) {
  const std::string quoted = quote_sqlite_table_name(table);
  DbConstraintsAndIndexes result;

  std::vector<std::pair<std::int64_t, std::string>> key_columns;
  for_each_row(pool, "PRAGMA table_info(" + quoted + ")", {}, cancel, [&](const DbRows& rows) {
    if (const std::optional<std::int64_t> position = read_i64(rows, 5)) {
      key_columns.emplace_back(*position, read_text_or_empty(rows, 1));
    }
  });
  if (std::optional<DbConstraint> primary = collect_sqlite_primary_key_columns(key_columns)) {
    result.constraints.push_back(std::move(*primary));
  }

  std::map<std::int64_t, DbConstraint> foreign_keys;
  for_each_row(pool, "PRAGMA foreign_key_list(" + quoted + ")", {}, cancel, [&](const DbRows& rows) {
    const std::int64_t id = read_i64(rows, 0).value_or(0);
    auto found = foreign_keys.find(id);
    if (found == foreign_keys.end()) {
      DbConstraint key{"fk_" + table + "_" + std::to_string(id), "foreign key", {},
                       read_text_or_empty(rows, 2) + "(" + read_text_or_empty(rows, 4) + ")"};
      found = foreign_keys.emplace(id, std::move(key)).first;
    }
    std::string column = read_text_or_empty(rows, 3);
    if (!column.empty()) found->second.columns.push_back(std::move(column));
  });
  for (auto& [id, key] : foreign_keys) result.constraints.push_back(std::move(key));

  std::map<std::string, DbIndex> indexes;
  std::map<std::string, std::vector<std::string>> unique_constraints;
  const DbParam params[] = {table};
  for_each_row(pool, kSqliteIndexes, params, cancel, [&](const DbRows& rows) {
    const auto read = [&](std::string_view name) -> std::optional<std::string> {
      const auto column = result_column(rows, name);
      return column ? read_text(rows, *column) : std::nullopt;
    };
    const std::optional<std::string> name = read("index_name");
    if (!name || name->empty()) return;
    const std::optional<std::string> column = read("column_name");
    const auto unique_column = result_column(rows, "is_unique");
    const bool unique = unique_column && read_i64(rows, *unique_column).value_or(0) != 0;
    const bool of_constraint = unique && read("origin") == std::optional<std::string>("u");
    auto found = indexes.find(*name);
    if (found == indexes.end()) found = indexes.emplace(*name, DbIndex{*name, unique, {}, read("definition")}).first;
    if (column && !column->empty()) {
      if (of_constraint) unique_constraints[*name].push_back(*column);
      found->second.columns.push_back(*column);
    }
  });
  for (auto& [name, columns] : unique_constraints) {
    result.constraints.push_back({name, "unique", std::move(columns), std::nullopt});
  }
  result.indexes = values_of(indexes);
  return result;
}

}  // namespace

DbConstraintsAndIndexes query_table_constraints_and_indexes(const DbConnection& connection,
                                                            const std::optional<std::string>& schema,
                                                            const std::string& table, const CancellationToken& cancel) {
  const DbPool& pool = connection.pool;
  switch (pool->engine()) {
    case DbEngine::Postgres: {
      const DbParam params[] = {schema.value_or("public"), table};
      auto [constraints, indexes] = run_side_by_side<std::vector<DbConstraint>, std::vector<DbIndex>>(
          cancel,
          [&](const CancellationToken& token) {
            std::vector<DbConstraint> records;
            for_each_row(pool, kPostgresConstraints, params, token,
                         [&](const DbRows& rows) { records.push_back(decode_postgres_constraint_row(rows)); });
            return records;
          },
          [&](const CancellationToken& token) {
            std::vector<DbIndex> records;
            for_each_row(pool, kPostgresIndexes, params, token,
                         [&](const DbRows& rows) { records.push_back(decode_postgres_index_row(rows)); });
            return records;
          });
      return {std::move(constraints), std::move(indexes)};
    }
    case DbEngine::Mysql: {
      const DbParam params[] = {table};
      auto [constraints, indexes] = run_side_by_side<std::vector<DbConstraint>, std::vector<DbIndex>>(
          cancel,
          [&](const CancellationToken& token) {
            std::map<std::string, DbConstraint> grouped;
            for_each_row(pool, kMysqlConstraints, params, token,
                         [&](const DbRows& rows) { group_mysql_constraint_row(rows, grouped); });
            return values_of(grouped);
          },
          [&](const CancellationToken& token) {
            std::map<std::string, DbIndex> grouped;
            for_each_row(pool, kMysqlIndexes, params, token,
                         [&](const DbRows& rows) { group_mysql_index_row(rows, grouped); });
            return values_of(grouped);
          });
      return {std::move(constraints), std::move(indexes)};
    }
    case DbEngine::Sqlite: return query_sqlite(pool, table, cancel);
  }
  return {};
}

}  // namespace qv
