#include "database/sql/functions.h"

#include <algorithm>
#include <array>

namespace qv {
namespace {

using namespace std::string_view_literals;

// Words that stand before `(` without calling anything, in every engine's
// grammar: keywords that take a parenthesised list or query, and the
// standard type names with modifiers. Each engine adds its own below; a
// word is a keyword only for the engine that reserves it, since elsewhere
// the same word before `(` calls a function of that name.
constexpr std::array kNotCalls = {
    "all"sv, "and"sv, "any"sv, "as"sv, "asc"sv, "between"sv, "bigint"sv, "by"sv, "case"sv, "cast"sv, "char"sv,
    "character"sv, "collate"sv, "cross"sv, "current_time"sv, "current_timestamp"sv, "date"sv, "dec"sv, "decimal"sv,
    "desc"sv, "distinct"sv, "double"sv, "else"sv, "escape"sv, "except"sv, "exists"sv, "extract"sv, "float"sv,
    "for"sv, "from"sv, "full"sv, "group"sv, "having"sv, "in"sv, "inner"sv, "int"sv, "integer"sv, "intersect"sv,
    "interval"sv, "is"sv, "join"sv, "json"sv, "left"sv, "like"sv, "limit"sv, "localtime"sv, "localtimestamp"sv,
    "natural"sv, "nchar"sv, "not"sv, "numeric"sv, "offset"sv, "on"sv, "or"sv, "outer"sv, "over"sv, "position"sv,
    "real"sv, "recursive"sv, "returning"sv, "right"sv, "row"sv, "select"sv, "smallint"sv, "some"sv, "substring"sv,
    "table"sv, "then"sv, "time"sv, "timestamp"sv, "trim"sv, "union"sv, "using"sv, "values"sv, "varchar"sv, "when"sv,
    "where"sv, "window"sv, "with"sv,
};
// PostgreSQL's own: its type names (which are also its cast functions),
// ARRAY(...), FILTER (...), GROUPING SETS, TABLESAMPLE and its methods,
// WITHIN GROUP, ROWS FROM.
constexpr std::array kPostgresNotCalls = {
    "array"sv, "bernoulli"sv, "bit"sv, "bool"sv, "boolean"sv, "bytea"sv, "cube"sv, "filter"sv, "float4"sv,
    "float8"sv, "grouping"sv, "ilike"sv, "int2"sv, "int4"sv, "int8"sv, "jsonb"sv, "lateral"sv, "money"sv, "only"sv,
    "ordinality"sv, "overlay"sv, "precision"sv, "repeatable"sv, "rollup"sv, "sets"sv, "system"sv,
    "tablesample"sv, "text"sv, "timestamptz"sv, "timetz"sv, "unnest"sv, "uuid"sv, "varbit"sv, "varying"sv,
    "within"sv, "without"sv,
};
// MySQL's and MariaDB's: their type names, CONVERT(... USING ...), index
// hints, PARTITION (...) of a table, JSON_TABLE's COLUMNS and NESTED PATH.
constexpr std::array kMysqlNotCalls = {
    "binary"sv, "blob"sv, "columns"sv, "convert"sv, "datetime"sv, "force"sv, "ignore"sv, "index"sv, "key"sv,
    "mediumint"sv, "nested"sv, "nvarchar"sv, "partition"sv, "path"sv, "signed"sv, "tinyint"sv, "unsigned"sv, "use"sv,
    "varbinary"sv, "year"sv,
};
// Those of the words above that MariaDB reserves: no function has their
// name unquoted. The others (NESTED, PATH, COLUMNS, JSON, ...) may name a
// stored function that a call reaches.
constexpr std::array kMysqlReservedNotCalls = {
    "all"sv, "and"sv, "as"sv, "asc"sv, "between"sv, "bigint"sv, "binary"sv, "blob"sv, "by"sv, "case"sv, "char"sv,
    "character"sv, "collate"sv, "convert"sv, "cross"sv, "current_time"sv, "current_timestamp"sv, "dec"sv, "decimal"sv,
    "desc"sv, "distinct"sv, "double"sv, "else"sv, "except"sv, "exists"sv, "float"sv, "for"sv, "force"sv, "from"sv,
    "group"sv, "having"sv, "ignore"sv, "in"sv, "index"sv, "inner"sv, "int"sv, "integer"sv, "intersect"sv,
    "interval"sv, "is"sv, "join"sv, "key"sv, "left"sv, "like"sv, "limit"sv, "localtime"sv, "localtimestamp"sv,
    "mediumint"sv, "natural"sv, "not"sv, "numeric"sv, "offset"sv, "on"sv, "or"sv, "outer"sv, "over"sv, "partition"sv,
    "position"sv, "real"sv, "recursive"sv, "returning"sv, "right"sv, "select"sv, "smallint"sv, "table"sv, "then"sv,
    "tinyint"sv, "union"sv, "unsigned"sv, "use"sv, "using"sv, "values"sv, "varbinary"sv, "varchar"sv, "when"sv,
    "where"sv, "window"sv, "with"sv,
};
// SQLite's: its type names with modifiers.
constexpr std::array kSqliteNotCalls = {"blob"sv, "text"sv};
// PostgreSQL words that are keywords only after another: FETCH FIRST (n),
// FETCH NEXT (n), AT TIME ZONE (...). Elsewhere they call a function of
// that name.
struct WordAfter {
  std::string_view before;
  std::string_view word;
};
constexpr std::array kPostgresNotCallsAfter = {
    WordAfter{"fetch"sv, "first"sv},
    WordAfter{"fetch"sv, "next"sv},
    WordAfter{"time"sv, "zone"sv},
};
// PostgreSQL's built-ins that act only inside the statement.
constexpr std::array kPostgresListed = {
    "abs"sv, "acos"sv, "acosd"sv, "acosh"sv, "age"sv, "any_value"sv, "array_agg"sv, "array_append"sv, "array_cat"sv,
    "array_dims"sv, "array_fill"sv, "array_length"sv, "array_lower"sv, "array_ndims"sv, "array_position"sv,
    "array_positions"sv, "array_prepend"sv, "array_remove"sv, "array_replace"sv, "array_to_json"sv,
    "array_to_string"sv, "array_upper"sv, "ascii"sv, "asin"sv, "asind"sv, "asinh"sv, "atan"sv, "atan2"sv, "atan2d"sv,
    "atand"sv, "atanh"sv, "avg"sv, "bit_and"sv, "bit_count"sv, "bit_length"sv, "bit_or"sv, "bit_xor"sv, "bool_and"sv,
    "bool_or"sv, "btrim"sv, "cardinality"sv, "cbrt"sv, "ceil"sv, "ceiling"sv, "char_length"sv, "character_length"sv,
    "chr"sv, "clock_timestamp"sv, "coalesce"sv, "concat"sv, "concat_ws"sv, "corr"sv, "cos"sv, "cosd"sv, "cosh"sv,
    "cot"sv, "cotd"sv, "count"sv, "covar_pop"sv, "covar_samp"sv, "cume_dist"sv, "date_bin"sv, "date_part"sv,
    "date_trunc"sv, "decode"sv, "degrees"sv, "dense_rank"sv, "div"sv, "encode"sv, "every"sv, "exp"sv, "factorial"sv,
    "first_value"sv, "floor"sv, "format"sv, "gcd"sv, "gen_random_uuid"sv, "generate_series"sv,
    "generate_subscripts"sv, "get_bit"sv, "get_byte"sv, "greatest"sv, "initcap"sv, "isfinite"sv, "json_agg"sv,
    "json_array_elements"sv, "json_array_elements_text"sv, "json_array_length"sv, "json_build_array"sv,
    "json_build_object"sv, "json_each"sv, "json_each_text"sv, "json_extract_path"sv, "json_extract_path_text"sv,
    "json_object"sv, "json_object_agg"sv, "json_object_keys"sv, "json_populate_record"sv, "json_populate_recordset"sv,
    "json_strip_nulls"sv, "json_to_record"sv, "json_to_recordset"sv, "json_typeof"sv, "jsonb_agg"sv,
    "jsonb_array_elements"sv, "jsonb_array_elements_text"sv, "jsonb_array_length"sv, "jsonb_build_array"sv,
    "jsonb_build_object"sv, "jsonb_each"sv, "jsonb_each_text"sv, "jsonb_extract_path"sv, "jsonb_extract_path_text"sv,
    "jsonb_insert"sv, "jsonb_object"sv, "jsonb_object_agg"sv, "jsonb_object_keys"sv, "jsonb_path_exists"sv,
    "jsonb_path_match"sv, "jsonb_path_query"sv, "jsonb_path_query_array"sv, "jsonb_path_query_first"sv,
    "jsonb_populate_record"sv, "jsonb_populate_recordset"sv, "jsonb_pretty"sv, "jsonb_set"sv, "jsonb_set_lax"sv,
    "jsonb_strip_nulls"sv, "jsonb_to_record"sv, "jsonb_to_recordset"sv, "jsonb_typeof"sv, "justify_days"sv,
    "justify_hours"sv, "justify_interval"sv, "lag"sv, "last_value"sv, "lcm"sv, "lead"sv, "least"sv, "length"sv,
    "ln"sv, "log"sv, "log10"sv, "lower"sv, "lpad"sv, "ltrim"sv, "make_date"sv, "make_interval"sv, "make_time"sv,
    "make_timestamp"sv, "make_timestamptz"sv, "max"sv, "md5"sv, "min"sv, "min_scale"sv, "mod"sv, "mode"sv,
    "normalize"sv, "now"sv, "nth_value"sv, "ntile"sv, "nullif"sv, "num_nonnulls"sv, "num_nulls"sv, "octet_length"sv,
    "percent_rank"sv, "percentile_cont"sv, "percentile_disc"sv, "pg_typeof"sv, "pi"sv, "power"sv, "quote_ident"sv,
    "quote_literal"sv, "quote_nullable"sv, "radians"sv, "random"sv, "range_agg"sv, "range_intersect_agg"sv, "rank"sv,
    "regexp_count"sv, "regexp_instr"sv, "regexp_like"sv, "regexp_match"sv, "regexp_matches"sv, "regexp_replace"sv,
    "regexp_split_to_array"sv, "regexp_split_to_table"sv, "regexp_substr"sv, "regr_avgx"sv, "regr_avgy"sv,
    "regr_count"sv, "regr_intercept"sv, "regr_r2"sv, "regr_slope"sv, "regr_sxx"sv, "regr_sxy"sv, "regr_syy"sv,
    "repeat"sv, "replace"sv, "reverse"sv, "round"sv, "row_number"sv, "row_to_json"sv, "scale"sv, "sha224"sv, "sha256"sv,
    "sha384"sv, "sha512"sv, "sign"sv, "sin"sv, "sind"sv, "sinh"sv, "split_part"sv, "sqrt"sv, "starts_with"sv,
    "statement_timestamp"sv, "stddev"sv, "stddev_pop"sv, "stddev_samp"sv, "string_agg"sv, "string_to_array"sv,
    "string_to_table"sv, "strpos"sv, "substr"sv, "sum"sv, "tan"sv, "tand"sv, "tanh"sv, "timeofday"sv, "timezone"sv,
    "to_char"sv, "to_date"sv, "to_hex"sv, "to_json"sv, "to_jsonb"sv, "to_number"sv, "to_timestamp"sv,
    "transaction_timestamp"sv, "translate"sv, "trim_array"sv, "trim_scale"sv, "trunc"sv, "upper"sv, "var_pop"sv,
    "var_samp"sv, "variance"sv, "width_bucket"sv,
};
// MySQL's and MariaDB's.
constexpr std::array kMysqlListed = {
    "abs"sv, "acos"sv, "adddate"sv, "addtime"sv, "ascii"sv, "asin"sv, "atan"sv, "atan2"sv, "avg"sv, "bin"sv,
    "bit_and"sv, "bit_length"sv, "bit_or"sv, "bit_xor"sv, "ceil"sv, "ceiling"sv, "char_length"sv,
    "character_length"sv, "chr"sv, "coalesce"sv, "concat"sv, "concat_ws"sv, "conv"sv, "convert_tz"sv, "cos"sv,
    "cot"sv, "count"sv, "crc32"sv, "cume_dist"sv, "curdate"sv, "curtime"sv, "database"sv, "date_add"sv, "date_format"sv,
    "date_sub"sv, "datediff"sv, "day"sv, "dayname"sv, "dayofmonth"sv, "dayofweek"sv, "dayofyear"sv, "degrees"sv,
    "dense_rank"sv, "elt"sv, "exp"sv, "field"sv, "find_in_set"sv, "first_value"sv, "floor"sv, "format"sv,
    "from_base64"sv, "from_days"sv, "from_unixtime"sv, "get_format"sv, "greatest"sv, "group_concat"sv, "hex"sv,
    "hour"sv, "if"sv, "ifnull"sv, "instr"sv, "isnull"sv, "json_array"sv, "json_array_append"sv, "json_array_insert"sv,
    "json_arrayagg"sv, "json_compact"sv, "json_contains"sv, "json_contains_path"sv, "json_depth"sv, "json_detailed"sv,
    "json_equals"sv, "json_exists"sv, "json_extract"sv, "json_insert"sv, "json_keys"sv, "json_length"sv,
    "json_loose"sv, "json_merge"sv, "json_merge_patch"sv, "json_merge_preserve"sv, "json_normalize"sv,
    "json_object"sv, "json_objectagg"sv, "json_overlaps"sv, "json_query"sv, "json_quote"sv, "json_remove"sv,
    "json_replace"sv, "json_search"sv, "json_set"sv, "json_table"sv, "json_type"sv, "json_unquote"sv, "json_valid"sv,
    "json_value"sv, "lag"sv, "last_day"sv, "last_value"sv, "lcase"sv, "lead"sv, "least"sv, "length"sv, "ln"sv,
    "locate"sv, "log"sv, "log10"sv, "log2"sv, "lower"sv, "lpad"sv, "ltrim"sv, "make_set"sv, "makedate"sv,
    "maketime"sv, "max"sv, "md5"sv, "median"sv, "microsecond"sv, "mid"sv, "min"sv, "minute"sv, "mod"sv, "month"sv,
    "monthname"sv, "natural_sort_key"sv, "now"sv, "nth_value"sv, "ntile"sv, "nullif"sv, "oct"sv, "octet_length"sv,
    "ord"sv, "percent_rank"sv, "percentile_cont"sv, "percentile_disc"sv, "period_add"sv, "period_diff"sv, "pi"sv,
    "pow"sv, "power"sv, "quarter"sv, "quote"sv, "radians"sv, "rand"sv, "rank"sv, "regexp_instr"sv, "regexp_replace"sv,
    "regexp_substr"sv, "repeat"sv, "replace"sv, "reverse"sv, "round"sv, "row_number"sv, "rpad"sv, "rtrim"sv, "sec_to_time"sv,
    "second"sv, "sformat"sv, "sha"sv, "sha1"sv, "sha2"sv, "sign"sv, "sin"sv, "soundex"sv, "space"sv, "sqrt"sv,
    "std"sv, "stddev"sv, "stddev_pop"sv, "stddev_samp"sv, "str_to_date"sv, "strcmp"sv, "subdate"sv, "substr"sv,
    "substring_index"sv, "subtime"sv, "sum"sv, "sysdate"sv, "tan"sv, "time_format"sv, "time_to_sec"sv, "timediff"sv,
    "timestampadd"sv, "timestampdiff"sv, "to_base64"sv, "to_days"sv, "to_seconds"sv, "ucase"sv, "unhex"sv,
    "unix_timestamp"sv, "upper"sv, "utc_date"sv, "utc_time"sv, "utc_timestamp"sv, "uuid"sv, "var_pop"sv, "var_samp"sv,
    "variance"sv, "week"sv, "weekday"sv, "weekofyear"sv, "yearweek"sv,
};
// SQLite's.
constexpr std::array kSqliteListed = {
    "abs"sv, "acos"sv, "acosh"sv, "asin"sv, "asinh"sv, "atan"sv, "atan2"sv, "atanh"sv, "avg"sv, "ceil"sv, "ceiling"sv,
    "coalesce"sv, "concat"sv, "concat_ws"sv, "cos"sv, "cosh"sv, "count"sv, "cume_dist"sv, "datetime"sv, "degrees"sv,
    "dense_rank"sv, "exp"sv, "first_value"sv, "floor"sv, "format"sv, "glob"sv, "group_concat"sv, "hex"sv, "ifnull"sv,
    "iif"sv, "instr"sv, "json"sv, "json_array"sv, "json_array_length"sv, "json_each"sv, "json_extract"sv,
    "json_group_array"sv, "json_group_object"sv, "json_insert"sv, "json_object"sv, "json_patch"sv, "json_quote"sv,
    "json_remove"sv, "json_replace"sv, "json_set"sv, "json_tree"sv, "json_type"sv, "json_valid"sv, "julianday"sv,
    "lag"sv, "last_value"sv, "lead"sv, "length"sv, "likelihood"sv, "likely"sv, "ln"sv, "log"sv, "log10"sv, "log2"sv,
    "lower"sv, "ltrim"sv, "max"sv, "min"sv, "mod"sv, "nth_value"sv, "ntile"sv, "nullif"sv, "octet_length"sv,
    "percent_rank"sv, "pi"sv, "pow"sv, "power"sv, "printf"sv, "quote"sv, "radians"sv, "random"sv, "randomblob"sv,
    "rank"sv, "replace"sv, "round"sv, "row_number"sv, "rtrim"sv, "sign"sv, "sin"sv, "sinh"sv, "soundex"sv, "sqrt"sv, "strftime"sv,
    "string_agg"sv, "substr"sv, "sum"sv, "tan"sv, "tanh"sv, "timediff"sv, "total"sv, "trim"sv, "trunc"sv, "typeof"sv,
    "unhex"sv, "unicode"sv, "unixepoch"sv, "unlikely"sv, "upper"sv, "zeroblob"sv,
};

// Volatile in the catalog, yet they only read the server's state or keep to
// the statement; the sizes, WAL positions, lock and recovery views are what
// a read-only profile is for. bernoulli and system are TABLESAMPLE methods.
constexpr std::array kPostgresHarmlessVolatile = {
    "bernoulli"sv, "clock_timestamp"sv, "current_query"sv, "currval"sv, "gen_random_uuid"sv, "lastval"sv,
    "pg_blocking_pids"sv, "pg_collation_actual_version"sv, "pg_control_checkpoint"sv, "pg_control_init"sv,
    "pg_control_recovery"sv, "pg_control_system"sv, "pg_current_wal_flush_lsn"sv, "pg_current_wal_insert_lsn"sv,
    "pg_current_wal_lsn"sv, "pg_database_collation_actual_version"sv, "pg_database_size"sv,
    "pg_get_backend_memory_contexts"sv, "pg_get_multixact_members"sv, "pg_get_shmem_allocations"sv,
    "pg_get_wal_replay_pause_state"sv, "pg_get_wal_resource_managers"sv, "pg_indexes_size"sv, "pg_is_in_recovery"sv,
    "pg_is_wal_replay_paused"sv, "pg_jit_available"sv, "pg_last_committed_xact"sv, "pg_last_wal_receive_lsn"sv,
    "pg_last_wal_replay_lsn"sv, "pg_last_xact_replay_timestamp"sv, "pg_lock_status"sv,
    "pg_notification_queue_usage"sv, "pg_partition_ancestors"sv, "pg_partition_tree"sv, "pg_prepared_xact"sv,
    "pg_relation_size"sv, "pg_safe_snapshot_blocking_pids"sv, "pg_sequence_last_value"sv, "pg_sleep"sv,
    "pg_sleep_for"sv, "pg_sleep_until"sv, "pg_stat_get_recovery_prefetch"sv, "pg_stat_have_stats"sv,
    "pg_table_size"sv, "pg_tablespace_size"sv, "pg_total_relation_size"sv, "pg_xact_commit_timestamp"sv,
    "pg_xact_status"sv, "random"sv, "random_normal"sv, "system"sv, "timeofday"sv, "txid_status"sv,
};

constexpr std::array kNamesAListFollows = {"as"sv, "recursive"sv, "with"sv};

// PostgreSQL's fully reserved keywords: unquoted and not after a dot, none
// of them names a relation, a type or a collation.
constexpr std::array kPostgresReserved = {
    "all"sv, "analyse"sv, "analyze"sv, "and"sv, "any"sv, "array"sv, "as"sv, "asc"sv, "asymmetric"sv, "both"sv,
    "case"sv, "cast"sv, "check"sv, "collate"sv, "column"sv, "constraint"sv, "create"sv, "current_catalog"sv,
    "current_date"sv, "current_role"sv, "current_time"sv, "current_timestamp"sv, "current_user"sv, "default"sv,
    "deferrable"sv, "desc"sv, "distinct"sv, "do"sv, "else"sv, "end"sv, "except"sv, "false"sv, "fetch"sv, "for"sv,
    "foreign"sv, "from"sv, "grant"sv, "group"sv, "having"sv, "in"sv, "initially"sv, "intersect"sv, "into"sv,
    "lateral"sv, "leading"sv, "limit"sv, "localtime"sv, "localtimestamp"sv, "not"sv, "null"sv, "offset"sv, "on"sv,
    "only"sv, "or"sv, "order"sv, "placing"sv, "primary"sv, "references"sv, "returning"sv, "select"sv,
    "session_user"sv, "some"sv, "symmetric"sv, "table"sv, "then"sv, "to"sv, "trailing"sv, "true"sv, "union"sv,
    "unique"sv, "user"sv, "using"sv, "variadic"sv, "when"sv, "where"sv, "window"sv, "with"sv,
};
// The operators PostgreSQL's grammar calls by their names for a keyword,
// found by the search path as any other name.
struct ImpliedOperators {
  std::string_view keyword;
  std::string_view operators;
};
constexpr std::array kPostgresImpliedOperators = {
    ImpliedOperators{"between"sv, "< > <= >="sv}, ImpliedOperators{"case"sv, "= <>"sv},
    ImpliedOperators{"cycle"sv, "= <>"sv},        ImpliedOperators{"distinct"sv, "= <>"sv},
    ImpliedOperators{"ilike"sv, "~~* !~~*"sv},    ImpliedOperators{"in"sv, "= <>"sv},
    ImpliedOperators{"like"sv, "~~ !~~"sv},       ImpliedOperators{"natural"sv, "= <>"sv},
    ImpliedOperators{"nullif"sv, "= <>"sv},       ImpliedOperators{"similar"sv, "~ !~"sv},
    ImpliedOperators{"using"sv, "= <>"sv},
};
// The characters PostgreSQL makes operator names of.
constexpr std::string_view kPostgresOperatorCharacters = "+-*/<>=~!@#%^&|`?";

template <std::size_t N>
constexpr bool sorted(const std::array<std::string_view, N>& names) {
  return std::is_sorted(names.begin(), names.end());
}
static_assert(sorted(kNotCalls) && sorted(kPostgresNotCalls) && sorted(kMysqlNotCalls) && sorted(kSqliteNotCalls) &&
              sorted(kMysqlReservedNotCalls) &&
              sorted(kPostgresListed) && sorted(kMysqlListed) && sorted(kSqliteListed) &&
              sorted(kPostgresHarmlessVolatile) && sorted(kPostgresReserved));

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::binary_search(names.begin(), names.end(), name);
}

// A word before `(` may call a function of that name; a word after a dot
// may too: PostgreSQL runs `x.f` and `(x).f` as `f(x)` when x has no column
// f (attribute notation).
bool may_run_function(const SqlToken& token) { return token.call || token.qualified; }

bool engine_lists(SqlDialect::Engine engine, std::string_view name) {
  switch (engine) {
    case SqlDialect::Engine::Postgres: return listed(kPostgresListed, name);
    case SqlDialect::Engine::Mysql: return listed(kMysqlListed, name);
    case SqlDialect::Engine::Sqlite: return listed(kSqliteListed, name);
    case SqlDialect::Engine::Generic: return false;
  }
  return false;
}

// The word at `at` takes parentheses without calling anything in `engine`'s
// grammar.
bool engine_not_call(std::span<const SqlToken> tokens, std::size_t at, SqlDialect::Engine engine) {
  const std::string_view word = tokens[at].text;
  if (listed(kNotCalls, word)) return true;
  switch (engine) {
    case SqlDialect::Engine::Postgres:
      if (listed(kPostgresNotCalls, word)) return true;
      if (at == 0 || tokens[at - 1].quoted) return false;
      return std::any_of(kPostgresNotCallsAfter.begin(), kPostgresNotCallsAfter.end(), [&](const WordAfter& pair) {
        return pair.word == word && pair.before == tokens[at - 1].text;
      });
    case SqlDialect::Engine::Mysql: return listed(kMysqlNotCalls, word);
    case SqlDialect::Engine::Sqlite: return listed(kSqliteNotCalls, word);
    case SqlDialect::Engine::Generic: return false;
  }
  return false;
}

// `token` is a call whose name is certainly the engine's listed built-in.
bool listed_call(std::span<const SqlToken> tokens, std::size_t at, SqlDialect::Engine engine) {
  const SqlToken& token = tokens[at];
  // A quoted name may differ from the word in case (PostgreSQL) and be a
  // function of its own; a partial word is part of another name.
  if (token.quoted || token.partial) return false;
  if (token.qualified) {
    // Only PostgreSQL names its built-ins' schema; elsewhere a qualified
    // name is a stored function of that database.
    if (engine != SqlDialect::Engine::Postgres || !token.qualifier_before || at == 0) return false;
    const SqlToken& schema = tokens[at - 1];
    if (schema.text != "pg_catalog" || schema.quoted || schema.partial || schema.qualified) return false;
    return engine_lists(engine, token.text);
  }
  // A name with its column list after WITH or AS, or a type with its
  // modifiers after AS, is no call.
  if (at > 0 && !tokens[at - 1].quoted && listed(kNamesAListFollows, tokens[at - 1].text)) return true;
  return engine_not_call(tokens, at, engine) || engine_lists(engine, token.text);
}

}  // namespace

bool sql_calls_only_listed_functions(const LexedSql& lexed, SqlDialect::Engine engine) {
  if (lexed.has_unreadable_call) return false;
  for (const std::span<const SqlToken> tokens : lexed.statement_tokens) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i].call && !listed_call(tokens, i, engine)) return false;
    }
  }
  return true;
}

bool sql_calls_function_in(const LexedSql& lexed, std::span<const std::string> names) {
  for (const SqlToken& token : lexed.tokens) {
    if (may_run_function(token) && std::binary_search(names.begin(), names.end(), token.text)) return true;
  }
  return false;
}

void add_sql_function_words(const LexedSql& lexed, SqlDialect::Engine engine, SqlFunctionWords& out) {
  const bool postgres = engine == SqlDialect::Engine::Postgres;
  for (const SqlToken& token : lexed.tokens) {
    // Only PostgreSQL calls a function by a name after a dot without `(`.
    if (!token.call && !(postgres && token.qualified)) continue;
    // MySQL and MariaDB call their built-ins before a stored function of
    // the same name when the name is spelled as a built-in's (a blank or a
    // comment before the `(` makes NOW, COUNT, SUBSTR and the like call the
    // current database's function instead), and their reserved words never
    // name one.
    if (engine == SqlDialect::Engine::Mysql && !token.quoted && !token.qualified &&
        ((token.built_in_spelling && listed(kMysqlListed, token.text)) || listed(kMysqlReservedNotCalls, token.text))) {
      continue;
    }
    // The server's name holds more than the word: no lookup can find it.
    if (token.partial) out.unreadable = true;
    if (token.quoted) out.quoted = true;
    out.words.emplace_back(token.text);
  }
  out.unreadable = out.unreadable || lexed.has_unreadable_call;
  std::sort(out.words.begin(), out.words.end());
  out.words.erase(std::unique(out.words.begin(), out.words.end()), out.words.end());
  if (!postgres) return;
  out.exact.insert(out.exact.end(), lexed.exact_names_after_dots.begin(), lexed.exact_names_after_dots.end());
  std::sort(out.exact.begin(), out.exact.end());
  out.exact.erase(std::unique(out.exact.begin(), out.exact.end()), out.exact.end());
}

void add_sql_object_names(const LexedSql& lexed, SqlObjectNames& out) {
  std::array<bool, kPostgresImpliedOperators.size()> implied{};
  for (const SqlToken& token : lexed.tokens) {
    // Digits alone are a number; a partial word's whole name is among the
    // names no word holds, as is a quoted word's name with its case.
    if (token.partial || token.quoted) continue;
    if (std::none_of(token.text.begin(), token.text.end(), [](char c) { return c < '0' || c > '9'; })) continue;
    for (std::size_t k = 0; k < kPostgresImpliedOperators.size(); ++k) {
      implied[k] = implied[k] || kPostgresImpliedOperators[k].keyword == token.text;
    }
    // After a dot any keyword is a name.
    if (!token.qualified && listed(kPostgresReserved, token.text)) continue;
    out.names.emplace_back(token.text);
  }
  out.names.insert(out.names.end(), lexed.names_beyond_words.begin(), lexed.names_beyond_words.end());
  std::sort(out.names.begin(), out.names.end());
  out.names.erase(std::unique(out.names.begin(), out.names.end()), out.names.end());
  out.unreadable = out.unreadable || lexed.has_unreadable_name;
  // Each run once: the list goes to the server with the text.
  std::vector<std::string_view> runs;
  for (const std::string_view statement : lexed.statements) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= statement.size(); ++i) {
      const bool operator_character =
          i < statement.size() && kPostgresOperatorCharacters.find(statement[i]) != std::string_view::npos;
      if (operator_character) continue;
      if (i > start) runs.push_back(statement.substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::size_t k = 0; k < kPostgresImpliedOperators.size(); ++k) {
    if (implied[k]) runs.push_back(kPostgresImpliedOperators[k].operators);
  }
  std::sort(runs.begin(), runs.end());
  runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
  for (const std::string_view run : runs) {
    if (!out.operators.empty()) out.operators += ' ';
    out.operators += run;
  }
}

bool postgres_volatile_function_is_harmless(std::string_view name) { return listed(kPostgresHarmlessVolatile, name); }

std::span<const std::string_view> postgres_harmless_volatile_functions() { return kPostgresHarmlessVolatile; }

}  // namespace qv
