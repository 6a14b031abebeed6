#include "database/grid/editable_source.h"

#include <algorithm>
#include <iterator>
#include <chrono>

#include "database/catalog.h"
#include "database/errors.h"
#include "database/sql/lexer.h"
#include "errors/app_error.h"
#include "runtime/deadline.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// ---- tokens -------------------------------------------------------------------------

struct Token {
  enum class Kind { Word, Quoted, String, Number, Dot, Comma, Star, Open, Close, Semicolon, Other };
  Kind kind = Kind::Other;
  std::string text;    // Word: as written; Quoted: the name without quotes
  std::string folded;  // Word: ASCII lower case
};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Letters of any script (UTF-8 lead and continuation bytes), digits, "_"
// and "$" continue a bare word in all three dialects.
bool is_word_byte(char c) {
  return is_ascii_letter(c) || is_digit(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_word_start(char c) { return is_ascii_letter(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }

std::string ascii_folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class Tokenizer {
 public:
  Tokenizer(DbEngine engine, std::string_view sql) : engine_(engine), sql_(sql) {}

  // None when the text holds something this reader does not understand: an
  // unterminated string, name or comment, a MySQL comment the server runs.
  std::optional<std::vector<Token>> run() {
    while (at_ < sql_.size()) {
      const char c = sql_[at_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++at_;
      } else if (starts_line_comment()) {
        const std::size_t end = sql_.find('\n', at_);
        at_ = end == std::string_view::npos ? sql_.size() : end + 1;
      } else if (c == '/' && peek(1) == '*') {
        if (!skip_block_comment()) return std::nullopt;
      } else if (c == '\'') {
        if (!quoted(Token::Kind::String, '\'', backslash_escapes())) return std::nullopt;
      } else if (c == '"') {
        const bool string = engine_ == DbEngine::Mysql;
        if (!quoted(string ? Token::Kind::String : Token::Kind::Quoted, '"', string)) return std::nullopt;
      } else if (c == '`') {
        if (engine_ == DbEngine::Postgres) return std::nullopt;
        if (!quoted(Token::Kind::Quoted, '`', false)) return std::nullopt;
      } else if (c == '[' && engine_ == DbEngine::Sqlite) {
        const std::size_t end = sql_.find(']', at_ + 1);
        if (end == std::string_view::npos) return std::nullopt;
        push(Token::Kind::Quoted, std::string(sql_.substr(at_ + 1, end - at_ - 1)));
        at_ = end + 1;
      } else if (c == '$' && engine_ == DbEngine::Postgres && !is_digit(peek(1))) {
        if (!dollar_quoted()) return std::nullopt;
      } else if (is_digit(c) || (c == '.' && is_digit(peek(1)) && !follows_name())) {
        if (!number()) return std::nullopt;
      } else if (is_word_start(c)) {
        if (!word()) return std::nullopt;
      } else {
        ++at_;
        switch (c) {
          case '.': push(Token::Kind::Dot, "."); break;
          case ',': push(Token::Kind::Comma, ","); break;
          case '*': push(Token::Kind::Star, "*"); break;
          case '(': push(Token::Kind::Open, "("); break;
          case ')': push(Token::Kind::Close, ")"); break;
          case ';': push(Token::Kind::Semicolon, ";"); break;
          default: push(Token::Kind::Other, std::string(1, c)); break;
        }
      }
    }
    return std::move(tokens_);
  }

 private:
  char peek(std::size_t ahead) const { return at_ + ahead < sql_.size() ? sql_[at_ + ahead] : '\0'; }

  void push(Token::Kind kind, std::string text) {
    Token token{kind, std::move(text), {}};
    if (kind == Token::Kind::Word) token.folded = ascii_folded(token.text);
    tokens_.push_back(std::move(token));
  }

  bool follows_name() const {
    if (tokens_.empty()) return false;
    const Token::Kind last = tokens_.back().kind;
    return last == Token::Kind::Word || last == Token::Kind::Quoted || last == Token::Kind::Close;
  }

  bool backslash_escapes() const { return engine_ == DbEngine::Mysql; }

  bool starts_line_comment() const {
    if (sql_[at_] == '#') return engine_ == DbEngine::Mysql;
    if (sql_[at_] != '-' || peek(1) != '-') return false;
    if (engine_ != DbEngine::Mysql) return true;
    // MySQL takes "--" as a comment only before white space or the end.
    const char next = peek(2);
    return next == '\0' || next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '\f' || next == '\v';
  }

  bool skip_block_comment() {
    // MySQL runs the text of "/*!" comments (MariaDB also of "/*M!") and
    // reads hints in "/*+".
    if (engine_ == DbEngine::Mysql && (peek(2) == '!' || peek(2) == '+' || (peek(2) == 'M' && peek(3) == '!'))) {
      return false;
    }
    std::size_t depth = 0;
    while (at_ < sql_.size()) {
      if (sql_[at_] == '/' && peek(1) == '*') {
        // Only PostgreSQL nests comments.
        if (depth == 0 || engine_ == DbEngine::Postgres) ++depth;
        at_ += 2;
      } else if (sql_[at_] == '*' && peek(1) == '/') {
        at_ += 2;
        if (--depth == 0) return true;
      } else {
        ++at_;
      }
    }
    return false;
  }

  // A quoted run: the quote doubled stands for itself, and with
  // `backslashes` a backslash takes the next byte as it is.
  bool quoted(Token::Kind kind, char quote, bool backslashes) {
    std::string text;
    std::size_t i = at_ + 1;
    while (i < sql_.size()) {
      const char c = sql_[i];
      if (backslashes && c == '\\') {
        if (i + 1 >= sql_.size()) return false;
        text.push_back(sql_[i + 1]);
        i += 2;
      } else if (c == quote) {
        if (i + 1 < sql_.size() && sql_[i + 1] == quote) {
          text.push_back(quote);
          i += 2;
        } else {
          at_ = i + 1;
          push(kind, std::move(text));
          return true;
        }
      } else {
        text.push_back(c);
        ++i;
      }
    }
    return false;
  }

  bool dollar_quoted() {
    std::size_t i = at_ + 1;
    while (i < sql_.size() && sql_[i] != '$') {
      if (!is_word_byte(sql_[i]) || sql_[i] == '$') return false;
      ++i;
    }
    if (i >= sql_.size()) return false;
    const std::string_view tag = sql_.substr(at_, i - at_ + 1);
    const std::size_t end = sql_.find(tag, i + 1);
    if (end == std::string_view::npos) return false;
    push(Token::Kind::String, std::string(sql_.substr(i + 1, end - i - 1)));
    at_ = end + tag.size();
    return true;
  }

  bool number() {
    const std::size_t start = at_;
    while (at_ < sql_.size() && (is_digit(sql_[at_]) || sql_[at_] == '.')) ++at_;
    if (at_ < sql_.size() && (sql_[at_] == 'e' || sql_[at_] == 'E') &&
        (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
      at_ += 2;
      while (at_ < sql_.size() && is_digit(sql_[at_])) ++at_;
    }
    // "1abc" is a name on MySQL and an error elsewhere: either way not
    // something to guess at.
    if (at_ < sql_.size() && is_word_byte(sql_[at_])) return false;
    push(Token::Kind::Number, std::string(sql_.substr(start, at_ - start)));
    return true;
  }

  bool word() {
    const std::size_t start = at_;
    while (at_ < sql_.size() && is_word_byte(sql_[at_])) ++at_;
    const std::string_view text = sql_.substr(start, at_ - start);
    if (at_ < sql_.size() && sql_[at_] == '\'') {
      // A string with a prefix: E'..' (with backslash escapes), B'..',
      // X'..', N'..' and MySQL's character set introducers.
      // The prefix stays a token of its own, so it can never hide a word.
      const std::string lowered = ascii_folded(text);
      if (engine_ == DbEngine::Postgres && lowered == "u") return false;
      push(Token::Kind::Word, std::string(text));
      const bool escapes = backslash_escapes() || (engine_ == DbEngine::Postgres && lowered == "e");
      return quoted(Token::Kind::String, '\'', escapes);
    }
    if (engine_ == DbEngine::Postgres && at_ < sql_.size() && sql_[at_] == '&') return false;  // U&"..."
    push(Token::Kind::Word, std::string(text));
    return true;
  }

  DbEngine engine_;
  std::string_view sql_;
  std::size_t at_ = 0;
  std::vector<Token> tokens_;
};

// ---- the statement's shape ------------------------------------------------------------

template <std::size_t N>
bool is_one_of(std::string_view word, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// Words that are never a bare name of a table, an alias or a column.
constexpr std::string_view kReserved[] = {
    "all",      "and",       "as",         "between",   "by",        "case",     "cross",      "current_date",
    "current_time", "current_timestamp", "current_user", "default", "distinct", "else", "end",   "except",
    "false",    "fetch",     "for",        "from",      "full",      "group",    "having",     "in",
    "inner",    "intersect", "into",       "is",        "join",      "lateral",  "left",       "like",
    "limit",    "localtime", "localtimestamp", "natural", "not",     "null",     "offset",     "on",
    "only",     "or",        "order",      "right",     "select",    "session_user", "table",  "then",
    "true",     "union",     "using",      "values",    "when",      "where"};

// Words after SELECT that change what the rows are.
constexpr std::string_view kSelectModifiers[] = {
    "distinct",           "all",           "high_priority",     "straight_join",      "sql_small_result",
    "sql_big_result",     "sql_buffer_result", "sql_no_cache",  "sql_calc_found_rows", "sql_cache"};

// The clauses that may follow the one FROM item.
constexpr std::string_view kTrailingClauses[] = {
    "where", "order", "limit", "offset", "fetch", "tablesample", "partition", "use", "force", "ignore"};

// Words that, standing outside parentheses after the FROM item, mean
// another source, grouping, a set operation, a lock or a target.
constexpr std::string_view kRefusedClauses[] = {
    "join",   "inner",  "cross",     "natural", "straight_join", "outer",  "group",     "having",
    "window", "qualify", "union",    "intersect", "except",      "minus",  "into",      "for",
    "lateral", "with",   "procedure", "returning"};

using Tokens = std::vector<Token>;
using Span = std::pair<std::size_t, std::size_t>;  // [first, last)

bool is_plain_name(const Token& token) {
  return token.kind == Token::Kind::Quoted || (token.kind == Token::Kind::Word && !is_one_of(token.folded, kReserved));
}

bool is_word(const Token& token, std::string_view folded) {
  return token.kind == Token::Kind::Word && token.folded == folded;
}

bool names_equal(std::string_view identifier, bool quoted, std::string_view name) {
  return quoted ? identifier == name : ascii_folded(identifier) == ascii_folded(name);
}

struct NamePart {
  std::string text;
  bool quoted = false;
};

// A dotted chain of names from `at`; `at` moves past it.
std::vector<NamePart> read_name_chain(const Tokens& tokens, std::size_t& at, std::size_t end) {
  std::vector<NamePart> parts;
  while (at < end && is_plain_name(tokens[at])) {
    parts.push_back({tokens[at].text, tokens[at].kind == Token::Kind::Quoted});
    ++at;
    if (at + 1 < end && tokens[at].kind == Token::Kind::Dot && is_plain_name(tokens[at + 1])) {
      ++at;
      continue;
    }
    break;
  }
  return parts;
}

// An alias after an expression: AS name, or a bare name.
bool is_alias(const Tokens& tokens, std::size_t at, std::size_t end) {
  if (at == end) return true;
  if (is_word(tokens[at], "as")) {
    return at + 2 == end && (is_plain_name(tokens[at + 1]) || tokens[at + 1].kind == Token::Kind::String);
  }
  return at + 1 == end && is_plain_name(tokens[at]);
}

struct Source {
  std::string table;
  std::string alias_or_name;
  bool names(const NamePart& part) const {
    return names_equal(part.text, part.quoted, alias_or_name) || names_equal(part.text, part.quoted, table);
  }
};

enum class ItemVerdict { Mapped, Refused };

ItemVerdict map_select_item(const Tokens& tokens, Span item, const Source& source, SelectItemMapping& out) {
  const auto [first, end] = item;
  out = SelectItemMapping{};
  if (first == end) return ItemVerdict::Refused;
  if (tokens[first].kind == Token::Kind::Star) {
    // A star with options (EXCLUDE, REPLACE, an alias ...) names other columns.
    if (first + 1 != end) return ItemVerdict::Refused;
    out.kind = SelectItemMapping::Kind::Wildcard;
    return ItemVerdict::Mapped;
  }
  std::size_t at = first;
  const std::vector<NamePart> chain = read_name_chain(tokens, at, end);
  if (end - first >= 2 && tokens[end - 1].kind == Token::Kind::Star && tokens[end - 2].kind == Token::Kind::Dot) {
    // A qualified star: the qualifier must be a name of the source.
    if (!chain.empty() && at == end - 2) {
      if (!source.names(chain.back())) return ItemVerdict::Refused;
      out.kind = SelectItemMapping::Kind::Wildcard;
      return ItemVerdict::Mapped;
    }
    // A qualifier with a part that is no plain name (a reserved word).
    if (chain.empty() ? tokens[first].kind == Token::Kind::Word : tokens[at].kind == Token::Kind::Dot) {
      return ItemVerdict::Refused;
    }
    return ItemVerdict::Mapped;  // the fields of an expression: computed
  }
  std::size_t depth = 0;
  for (std::size_t i = first; i < end; ++i) {
    if (tokens[i].kind == Token::Kind::Open) ++depth;
    if (tokens[i].kind == Token::Kind::Close) --depth;
    if (depth == 0 && tokens[i].kind == Token::Kind::Star && i > first && tokens[i - 1].kind == Token::Kind::Dot) {
      return ItemVerdict::Refused;  // a qualified star followed by options
    }
  }
  if (chain.empty() || !is_alias(tokens, at, end)) return ItemVerdict::Mapped;  // computed
  if (chain.size() == 1 || source.names(chain[chain.size() - 2])) {
    out.kind = SelectItemMapping::Kind::Column;
    out.name = chain.back().text;
    out.quoted = chain.back().quoted;
  }
  return ItemVerdict::Mapped;
}

// The top-level pieces of [first, end) between commas.
std::vector<Span> split_items(const Tokens& tokens, std::size_t first, std::size_t end) {
  std::vector<Span> items;
  std::size_t depth = 0;
  std::size_t start = first;
  for (std::size_t i = first; i < end; ++i) {
    if (tokens[i].kind == Token::Kind::Open) ++depth;
    if (tokens[i].kind == Token::Kind::Close && depth > 0) --depth;
    if (depth == 0 && tokens[i].kind == Token::Kind::Comma) {
      items.emplace_back(start, i);
      start = i + 1;
    }
  }
  items.emplace_back(start, end);
  return items;
}

}  // namespace

std::optional<EditableSourceAnalysis> analyze_editable_source(DbEngine engine, std::string_view database,
                                                              std::string_view sql) {
  std::optional<Tokens> lexed = Tokenizer(engine, sql).run();
  if (!lexed) return std::nullopt;
  Tokens& tokens = *lexed;
  // One statement: a final semicolon, or several, may close it.
  while (!tokens.empty() && tokens.back().kind == Token::Kind::Semicolon) tokens.pop_back();
  std::size_t depth = 0;
  for (const Token& token : tokens) {
    if (token.kind == Token::Kind::Semicolon) return std::nullopt;
    if (token.kind == Token::Kind::Open) ++depth;
    if (token.kind == Token::Kind::Close) {
      if (depth == 0) return std::nullopt;
      --depth;
    }
  }
  if (depth != 0 || tokens.empty() || !is_word(tokens.front(), "select")) return std::nullopt;
  if (tokens.size() > 1 && tokens[1].kind == Token::Kind::Word && is_one_of(tokens[1].folded, kSelectModifiers)) {
    return std::nullopt;
  }

  // The SELECT list runs to the FROM outside parentheses.
  std::size_t from = 0;
  depth = 0;
  for (std::size_t i = 1; i < tokens.size() && from == 0; ++i) {
    if (tokens[i].kind == Token::Kind::Open) ++depth;
    if (tokens[i].kind == Token::Kind::Close) --depth;
    if (depth != 0) continue;
    if (is_word(tokens[i], "from")) from = i;
    if (is_word(tokens[i], "into")) return std::nullopt;
  }
  if (from == 0) return std::nullopt;

  // The one FROM item: a plain name, an optional alias.
  std::size_t at = from + 1;
  const std::vector<NamePart> name = read_name_chain(tokens, at, tokens.size());
  if (name.empty() || name.size() > 2) return std::nullopt;
  if (at < tokens.size() && tokens[at].kind == Token::Kind::Dot) return std::nullopt;  // a part that is no plain name
  std::optional<NamePart> alias;
  if (at < tokens.size() && is_word(tokens[at], "as")) {
    if (at + 1 >= tokens.size() || !is_plain_name(tokens[at + 1])) return std::nullopt;
    alias = NamePart{tokens[at + 1].text, tokens[at + 1].kind == Token::Kind::Quoted};
    at += 2;
  } else if (at < tokens.size() && is_plain_name(tokens[at]) &&
             !(tokens[at].kind == Token::Kind::Word &&
               (is_one_of(tokens[at].folded, kTrailingClauses) || tokens[at].folded == "indexed"))) {
    alias = NamePart{tokens[at].text, tokens[at].kind == Token::Kind::Quoted};
    ++at;
  }
  if (at < tokens.size()) {
    const Token& next = tokens[at];
    const bool clause = next.kind == Token::Kind::Word && is_one_of(next.folded, kTrailingClauses);
    const bool sqlite_index = engine == DbEngine::Sqlite && (is_word(next, "indexed") || is_word(next, "not"));
    if (!clause && !sqlite_index) return std::nullopt;
  }
  depth = 0;
  for (std::size_t i = at; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.kind == Token::Kind::Open) ++depth;
    if (token.kind == Token::Kind::Close) --depth;
    if (depth != 0 || token.kind != Token::Kind::Word) continue;
    const bool call = i + 1 < tokens.size() && tokens[i + 1].kind == Token::Kind::Open;
    if (is_one_of(token.folded, kRefusedClauses) && !call) return std::nullopt;
    const auto followed_by = [&](std::string_view word) { return i + 1 < tokens.size() && is_word(tokens[i + 1], word); };
    if ((token.folded == "left" || token.folded == "right" || token.folded == "full") && !call) return std::nullopt;
    if ((token.folded == "connect" && followed_by("by")) || (token.folded == "start" && followed_by("with")) ||
        (token.folded == "lock" && followed_by("in"))) {
      return std::nullopt;
    }
  }

  EditableSourceAnalysis analysis;
  const NamePart& table = name.back();
  analysis.table = table.text;
  analysis.table_quoted = table.quoted;
  analysis.alias_or_name = alias ? alias->text : table.text;
  if (name.size() == 2) {
    if (engine == DbEngine::Mysql && ascii_folded(name.front().text) != ascii_folded(database)) return std::nullopt;
    analysis.schema = name.front().text;
  } else if (engine == DbEngine::Mysql && !database.empty()) {
    analysis.schema = std::string(database);
  }

  const Source source{analysis.table, analysis.alias_or_name};
  for (const Span& item : split_items(tokens, 1, from)) {
    SelectItemMapping mapping;
    if (map_select_item(tokens, item, source, mapping) == ItemVerdict::Refused) return std::nullopt;
    analysis.mappings.push_back(std::move(mapping));
  }
  return analysis;
}

std::string regclass_text(std::string_view name, bool quoted) {
  if (!quoted) return std::string(name);
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::optional<DbEditableSource> build_editable_source(const EditableSourceAnalysis& analysis,
                                                      const DbTableDetails& details, std::size_t result_columns) {
  std::vector<std::optional<std::string>> mappings;
  for (const SelectItemMapping& item : analysis.mappings) {
    switch (item.kind) {
      case SelectItemMapping::Kind::Wildcard:
        for (const DbColumn& column : details.columns) mappings.push_back(column.name);
        break;
      case SelectItemMapping::Kind::Computed: mappings.push_back(std::nullopt); break;
      case SelectItemMapping::Kind::Column: {
        std::optional<std::string> found;
        for (const DbColumn& column : details.columns) {
          if (column.name == item.name) {
            found = column.name;
            break;
          }
        }
        if (!found && !item.quoted) {
          // Unquoted names match regardless of ASCII case, unless two
          // columns do: then it is ambiguous and maps to nothing.
          std::size_t matches = 0;
          for (const DbColumn& column : details.columns) {
            if (names_equal(item.name, false, column.name) && matches++ == 0) found = column.name;
          }
          if (matches > 1) found.reset();
        }
        mappings.push_back(std::move(found));
        break;
      }
    }
  }
  if (mappings.size() != result_columns) return std::nullopt;
  for (const DbConstraint& constraint : details.constraints) {
    if ((constraint.kind != "primary key" && constraint.kind != "unique") || constraint.columns.empty()) continue;
    const bool covered = std::all_of(constraint.columns.begin(), constraint.columns.end(), [&](const std::string& name) {
      return std::find(mappings.begin(), mappings.end(), std::optional<std::string>(name)) != mappings.end();
    });
    if (covered) return DbEditableSource{analysis.schema, analysis.table, details, std::move(mappings)};
  }
  return std::nullopt;
}

std::optional<DbEditableSource> resolve_editable_source(DatabaseManager& manager, const DbConnectionKey& key,
                                                        std::string_view sql, std::size_t result_columns) {
  if (result_columns > kDbEditableColumnLimit) {
    throw validation_error("O resultado contém colunas demais para edição.");
  }
  // This reader goes past U+0000 where SQLite's stops: the table it would
  // name may not be the one the statement read.
  refuse_nul_in_sql(sql);
  const Clock::time_point start = Clock::now();
  const DbConnection connection = require_connected_database(manager, key);
  std::optional<EditableSourceAnalysis> analysis = analyze_editable_source(connection.engine, connection.database, sql);
  if (!analysis) return std::nullopt;
  if (connection.engine == DbEngine::Postgres && !analysis->schema) {
    // The server's search path decides which table a bare name is; the
    // statement's own operators are pg_catalog's, never one of the same name
    // that the path reaches first.
    const DbParam params[] = {regclass_text(analysis->table, analysis->table_quoted)};
    try {
      PooledConnection lease = connection.pool->acquire();
      std::unique_ptr<DbRows> rows = lease->query(
          "SELECT n.nspname, c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid "
          "OPERATOR(pg_catalog.=) c.relnamespace WHERE c.oid OPERATOR(pg_catalog.=) pg_catalog.to_regclass($1)",
          params);
      if (!rows->next()) return std::nullopt;
      std::optional<std::string> schema = rows->get_text(0);
      std::optional<std::string> table = rows->get_text(1);
      rows->stop();
      if (!schema || !table) return std::nullopt;
      analysis->schema = std::move(schema);
      analysis->table = std::move(*table);
    } catch (const DbError& failure) {
      throw map_database_error(failure);
    }
  }
  const DbTableDetails details = load_table_details(manager, key, analysis->schema, analysis->table);
  std::optional<DbEditableSource> source = build_editable_source(*analysis, details, result_columns);
  manager.performance->record("db.query.editable_metadata", elapsed_ms(start), result_columns, 1, 0);
  return source;
}

}  // namespace qv
