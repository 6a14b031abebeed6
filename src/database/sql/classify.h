// What a SQL text is, decided from the lexer's words alone: its verb,
// whether it only reads, and whether it needs the user's confirmation. These
// are keyword rules, not a parse: a word counts wherever it stands, also as a
// name, which errs towards "writes" and "dangerous".
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/sql/lexer.h"

namespace qv {

struct DbSqlClassification {
  // The verb (a lexer word), "batch" for an accepted batch, empty for none.
  std::string statement;
  bool reads_only = false;
  bool dangerous = false;
  // Its rows are fetched and shown: a read, also one that changes the server
  // only through a function it calls (SELECT nextval(...), lo_create(...)).
  // Such a read is not reads-only, so a read-only profile refuses it.
  bool fetches_rows = false;
  // Read from a text the lexer cannot read with certainty as the server
  // will (LexedSql::uncertain): never reads-only, whatever its words say.
  bool uncertain = false;
  friend bool operator==(const DbSqlClassification&, const DbSqlClassification&) = default;
};

// Marks `classification` uncertain when `lexed` is.
void apply_reading_certainty(DbSqlClassification& classification, const LexedSql& lexed);

// One statement's words with the whole text's `=` flag.
DbSqlClassification classify_sql_statement(std::span<const SqlToken> tokens, bool has_equals);
// One classification per statement that holds words, in order.
std::vector<DbSqlClassification> classify_statement_list(const LexedSql& lexed);
// The whole text summed up: the first statement's verb, reads only when
// every statement reads only, dangerous when any is.
DbSqlClassification classify_sql_statements(std::string_view sql);
// The same, read by `dialect`; a MySQL text with executable comments must
// pass read both ways (see classify_either_reading).
DbSqlClassification classify_sql_statements(std::string_view sql, const SqlDialect& dialect);
// What may run as one execution: one statement, or a batch made only of
// INSERT, UPDATE and DELETE. Throws the validation error of a refused batch.
DbSqlClassification classify_for_execution(const LexedSql& lexed);

// MySQL and MariaDB run the body of an executable comment, or skip it when
// its version mark is later than their own (MySQL also skips `/*M!`
// bodies): what runs is one of the two readings. So the text reads only
// when both readings do (a reading without any word runs nothing) and is
// dangerous when either is; the verb is the one with the bodies run.
DbSqlClassification classify_either_reading(const DbSqlClassification& bodies_run,
                                            const DbSqlClassification& bodies_skipped);

// Verbs that start, end or mark a transaction; they run only through the
// typed transaction controls.
bool is_transaction_control_verb(std::string_view verb);

}  // namespace qv
