// Cutting a SQL script into its statements for review and for running: the
// two limits, each statement's exact place in the text (byte offsets, lines
// and columns) and its classification, and a summary of the whole script.
// Pure: reads only its text and keeps nothing between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "database/sql/classify.h"

namespace qv {

inline constexpr std::size_t kSqlScriptMaxBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kSqlScriptMaxStatements = 500;

struct DbScriptStatement {
  std::uint64_t index = 0;  // 1-based
  // Byte offsets into the script; the end is exclusive and lies past the
  // statement's own ";" when it has one.
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  std::uint64_t start_line = 0;
  std::uint64_t start_column = 0;
  std::uint64_t end_line = 0;
  std::uint64_t end_column = 0;
  DbSqlClassification classification;
};

struct DbScriptPlan {
  std::uint64_t statement_count = 0;
  bool reads_only = true;
  bool has_writes = false;
  bool dangerous = false;
  // Statements whose verb begins, ends or marks a transaction.
  std::uint64_t transaction_control = 0;
  std::uint64_t parse_ms = 0;
  std::uint64_t classify_ms = 0;
  std::vector<DbScriptStatement> statements;
};

struct SqlLineColumn {
  std::uint64_t line = 1;
  std::uint64_t column = 1;
  friend bool operator==(const SqlLineColumn&, const SqlLineColumn&) = default;
};

// Splits and classifies `sql`. Throws the validation error of the first
// limit the script breaks: blank, over 2 MiB, no statement, over 500. With
// executable comment bodies (a MySQL connection's reading) the script is cut
// as the server runs them and each statement classified both ways. Each
// statement's text is classified as `dialect` reads it: what runs is that
// text alone, so its classification holds whatever the cut.
DbScriptPlan prepare_sql_script(std::string_view sql, SqlCommentBodies bodies = SqlCommentBodies::Masked,
                                const SqlDialect& dialect = SqlDialect::generic());

// The 1-based line (line feeds before the offset, plus one) and column
// (characters since the last line feed, plus one) of a byte offset.
SqlLineColumn sql_line_column(std::string_view text, std::size_t offset);

// The first offset in [start, end) that is neither white space nor inside
// a leading comment of `dialect` (an executable comment is no trivia when
// its body is read as SQL); `end` when there is none.
std::size_t skip_sql_leading_trivia(std::string_view text, std::size_t start, std::size_t end,
                                    SqlCommentBodies bodies = SqlCommentBodies::Masked,
                                    const SqlDialect& dialect = SqlDialect::generic());

}  // namespace qv
