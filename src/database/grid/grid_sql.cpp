#include "database/grid/grid_sql.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "database/identifiers.h"
#include "errors/app_error.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

enum class NumberCheck { Valid, Invalid, OutOfRange };

bool is_non_finite_word(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  const std::string lowered = text::ascii_lower(text);
  return lowered == "inf" || lowered == "infinity" || lowered == "nan";
}

// A decimal literal: sign, digits with an optional point (at least one
// digit), an optional exponent. The text is bound as written, so only its
// form and its range are checked here.
NumberCheck check_number(std::string_view text) {
  if (is_non_finite_word(text)) return NumberCheck::OutOfRange;
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const std::size_t mantissa_start = at;
  std::size_t digits = 0;
  while (at < text.size() && is_digit(text[at])) ++at, ++digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && is_digit(text[at])) ++at, ++digits;
  }
  if (digits == 0) return NumberCheck::Invalid;
  const std::size_t mantissa_end = at;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t exponent_start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == exponent_start) return NumberCheck::Invalid;
  }
  if (at != text.size()) return NumberCheck::Invalid;

  const std::string_view unsigned_text = text.substr(mantissa_start);
  double parsed = 0;
  const auto [end, error] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), parsed);
  if (error == std::errc() && std::isfinite(parsed)) return NumberCheck::Valid;
  if (error != std::errc::result_out_of_range) return NumberCheck::Invalid;
  // Out of range either way: too large is refused, too small (it rounds to
  // zero) is a number the server reads well. The decimal magnitude decides.
  const std::string_view mantissa = text.substr(mantissa_start, mantissa_end - mantissa_start);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first_nonzero = mantissa.find_first_not_of("0.");
  if (first_nonzero == std::string_view::npos) return NumberCheck::Valid;  // zero
  long long magnitude = first_nonzero < point ? static_cast<long long>(point - first_nonzero - 1)
                                              : -static_cast<long long>(first_nonzero - point);
  if (mantissa_end < text.size()) {
    std::string_view exponent = text.substr(mantissa_end + 1);
    const bool negative = !exponent.empty() && exponent.front() == '-';
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) exponent.remove_prefix(1);
    // A long run of digits saturates; only the sign matters then.
    long long value = 0;
    for (const char c : exponent) value = std::min(value * 10 + (c - '0'), 1'000'000'000LL);
    magnitude += negative ? -value : value;
  }
  return magnitude > 0 ? NumberCheck::OutOfRange : NumberCheck::Valid;
}

// PostgreSQL reads NUMERIC and BOOLEAN as keywords, always pg_catalog's
// types; text is a plain name that the session's search_path would resolve,
// so it is named in full (as every operator below is: a bare one could be an
// overload the table's owner put ahead of pg_catalog).
std::string_view cast_type(DbEngine engine, DbTableFilterValueKind kind) {
  switch (kind) {
    case DbTableFilterValueKind::String:
      return engine == DbEngine::Mysql ? "CHAR" : engine == DbEngine::Postgres ? "pg_catalog.text" : "TEXT";
    case DbTableFilterValueKind::Number:
      return engine == DbEngine::Postgres ? "NUMERIC" : engine == DbEngine::Mysql ? "DECIMAL(65, 30)" : "REAL";
    case DbTableFilterValueKind::Boolean:
      return engine == DbEngine::Postgres ? "BOOLEAN" : engine == DbEngine::Mysql ? "UNSIGNED" : "INTEGER";
  }
  return "TEXT";
}

std::string_view comparison_text(DbTableFilterOperator op) {
  switch (op) {
    case DbTableFilterOperator::Eq: return "=";
    case DbTableFilterOperator::Ne: return "<>";
    case DbTableFilterOperator::Gt: return ">";
    case DbTableFilterOperator::Gte: return ">=";
    case DbTableFilterOperator::Lt: return "<";
    case DbTableFilterOperator::Lte: return "<=";
    case DbTableFilterOperator::Like: return "LIKE";
    case DbTableFilterOperator::NotLike: return "NOT LIKE";
    default: return "";
  }
}

// PostgreSQL's operator of the same name, by its pg_catalog name (LIKE and
// NOT LIKE are the operators ~~ and !~~).
std::string postgres_operator(std::string_view op) {
  if (op == "LIKE") op = "~~";
  if (op == "NOT LIKE") op = "!~~";
  return fmt::format("OPERATOR(pg_catalog.{})", op);
}

std::string comparison_sql(DbEngine engine, std::string_view op) {
  return engine == DbEngine::Postgres ? postgres_operator(op) : std::string(op);
}

// PostgreSQL: `text` (an expression of type text) equals `right`, NULL
// equal to NULL, where `null_test` is NULL exactly when `text` is. What IS
// NOT DISTINCT FROM does, but with pg_catalog's = rather than the one the
// search_path finds; in a WHERE clause its NULL answers count as false.
std::string postgres_text_equals(std::string_view text, std::string_view null_test, std::string_view right) {
  return fmt::format("({} {} {} OR ({} IS NULL AND {} IS NULL))", text, postgres_operator("="), right, null_test,
                     right);
}

}  // namespace

std::string join_sql(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string bind_placeholder(DbEngine engine, std::size_t n) {
  return engine == DbEngine::Postgres ? fmt::format("${}", n) : std::string("?");
}

std::string bind_value(DbEngine engine, DbBindList& binds, DbParam value) {
  binds.push_back(std::move(value));
  return bind_placeholder(engine, binds.size());
}

std::vector<std::string> quote_sql_identifier_list(DbEngine engine, const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const std::string& name : names) quoted.push_back(quote_sql_identifier(engine, name));
  return quoted;
}

std::string cast_filter_value(DbEngine engine, const DbTableFilterValue& value, DbBindList& binds) {
  if (text::scalar_count(value.value) > kDbFilterValueLimit) {
    throw validation_error("O valor do filtro rápido é muito longo.");
  }
  switch (value.kind) {
    case DbTableFilterValueKind::Number:
      switch (check_number(value.value)) {
        case NumberCheck::Valid: break;
        case NumberCheck::Invalid: throw validation_error("O filtro contém um número inválido.");
        case NumberCheck::OutOfRange: throw validation_error("O filtro contém um número fora do intervalo aceito.");
      }
      break;
    case DbTableFilterValueKind::Boolean:
      if (value.value != "0" && value.value != "1") {
        throw validation_error("O filtro booleano precisa ser true ou false.");
      }
      break;
    case DbTableFilterValueKind::String: break;
  }
  const std::string placeholder = bind_value(engine, binds, value.value);
  if (value.kind == DbTableFilterValueKind::String) return placeholder;
  return fmt::format("CAST({} AS {})", placeholder, cast_type(engine, value.kind));
}

std::string cast_filter_column(DbEngine engine, std::string_view quoted_column, DbTableFilterValueKind kind) {
  return fmt::format("CAST({} AS {})", quoted_column, cast_type(engine, kind));
}

void check_filter_value_list(const std::vector<DbTableFilterValue>& values, std::size_t minimum,
                             std::size_t maximum) {
  if (values.size() < minimum || values.size() > maximum) {
    throw validation_error(fmt::format("A lista do filtro precisa conter entre {} e {} valores.", minimum, maximum));
  }
  for (const DbTableFilterValue& value : values) {
    if (value.kind != values.front().kind) throw validation_error("Os valores da lista precisam ter o mesmo tipo.");
  }
}

std::string build_filter_sql(DbEngine engine, const DbTableFilter& filter, DbBindList& binds) {
  const std::string column = quote_sql_identifier(engine, filter.column);
  switch (filter.op) {
    case DbTableFilterOperator::IsNull:
    case DbTableFilterOperator::IsNotNull:
      if (filter.value || !filter.values.empty()) throw validation_error("IS NULL/IS NOT NULL não aceita valores.");
      return fmt::format("{} IS {}NULL", column, filter.op == DbTableFilterOperator::IsNotNull ? "NOT " : "");
    case DbTableFilterOperator::In:
    case DbTableFilterOperator::NotIn: {
      check_filter_value_list(filter.values, 1, 100);
      if (filter.value) throw validation_error("IN não aceita um valor escalar.");
      const std::string cast_column = cast_filter_column(engine, column, filter.values.front().kind);
      std::vector<std::string> operands;
      for (const DbTableFilterValue& value : filter.values) operands.push_back(cast_filter_value(engine, value, binds));
      const bool negated = filter.op == DbTableFilterOperator::NotIn;
      if (engine == DbEngine::Postgres) {
        // IN and NOT IN are = ANY and <> ALL over the list.
        return fmt::format("{} {} {} (ARRAY[{}])", cast_column, postgres_operator(negated ? "<>" : "="),
                           negated ? "ALL" : "ANY", join_sql(operands, ", "));
      }
      return fmt::format("{} {}IN ({})", cast_column, negated ? "NOT " : "", join_sql(operands, ", "));
    }
    case DbTableFilterOperator::Between:
    case DbTableFilterOperator::NotBetween: {
      check_filter_value_list(filter.values, 2, 2);
      if (filter.value) throw validation_error("BETWEEN não aceita um valor escalar.");
      const std::string cast_column = cast_filter_column(engine, column, filter.values.front().kind);
      const std::string low = cast_filter_value(engine, filter.values[0], binds);
      const std::string high = cast_filter_value(engine, filter.values[1], binds);
      const bool negated = filter.op == DbTableFilterOperator::NotBetween;
      if (engine == DbEngine::Postgres) {
        // What the server makes of BETWEEN and NOT BETWEEN.
        return negated ? fmt::format("({0} {1} {2} OR {0} {3} {4})", cast_column, postgres_operator("<"), low,
                                     postgres_operator(">"), high)
                       : fmt::format("({0} {1} {2} AND {0} {3} {4})", cast_column, postgres_operator(">="), low,
                                     postgres_operator("<="), high);
      }
      return fmt::format("{} {}BETWEEN {} AND {}", cast_column, negated ? "NOT " : "", low, high);
    }
    default: {
      if (!filter.values.empty()) throw validation_error("A comparação simples aceita somente um valor.");
      if (!filter.value) throw validation_error("Informe o valor da condição do filtro rápido.");
      const bool like = filter.op == DbTableFilterOperator::Like || filter.op == DbTableFilterOperator::NotLike;
      if (like && filter.value->kind != DbTableFilterValueKind::String) {
        throw validation_error("LIKE exige um valor textual.");
      }
      const std::string cast_column = cast_filter_column(engine, column, filter.value->kind);
      const std::string operand = cast_filter_value(engine, *filter.value, binds);
      return fmt::format("{} {} {}", cast_column, comparison_sql(engine, comparison_text(filter.op)), operand);
    }
  }
}

void collect_filter_conditions(const DbTableFilterExpression& node, std::size_t depth,
                               std::vector<const DbTableFilter*>& out) {
  if (depth > kDbFilterMaxDepth) throw validation_error("O filtro rápido possui grupos aninhados demais.");
  if (const auto* condition = std::get_if<DbFilterCondition>(&node.value)) {
    out.push_back(&condition->filter);
    return;
  }
  const auto& members = std::holds_alternative<DbFilterAnd>(node.value) ? std::get<DbFilterAnd>(node.value).expressions
                                                                        : std::get<DbFilterOr>(node.value).expressions;
  if (members.size() < 2) throw validation_error("Um grupo AND/OR precisa conter ao menos duas condições.");
  for (const DbTableFilterExpression& member : members) collect_filter_conditions(member, depth + 1, out);
}

std::string build_filter_expression_sql(DbEngine engine, const DbTableFilterExpression& node, DbBindList& binds) {
  if (const auto* condition = std::get_if<DbFilterCondition>(&node.value)) {
    return build_filter_sql(engine, condition->filter, binds);
  }
  const bool all = std::holds_alternative<DbFilterAnd>(node.value);
  const auto& members = all ? std::get<DbFilterAnd>(node.value).expressions : std::get<DbFilterOr>(node.value).expressions;
  std::vector<std::string> parts;
  parts.reserve(members.size());
  for (const DbTableFilterExpression& member : members) parts.push_back(build_filter_expression_sql(engine, member, binds));
  return "(" + join_sql(parts, all ? " AND " : " OR ") + ")";
}

std::string build_order_by_item(DbEngine engine, const DbTableSort& sort) {
  std::string item = quote_sql_identifier(engine, sort.column);
  item += sort.direction == DbTableSortDirection::Asc ? " ASC" : " DESC";
  if (sort.nulls) item += *sort.nulls == DbTableNullsOrder::First ? " NULLS FIRST" : " NULLS LAST";
  return item;
}

std::string null_safe_equals_sql(DbEngine engine, std::string_view left, std::string_view right) {
  switch (engine) {
    case DbEngine::Postgres: {
      const std::string text = fmt::format("{}::pg_catalog.text", left);
      return postgres_text_equals(text, text, right);
    }
    case DbEngine::Mysql: return fmt::format("{} <=> {}", left, right);
    case DbEngine::Sqlite: break;
  }
  return fmt::format("{} IS {}", left, right);
}

std::string cell_text_matches_sql(DbEngine engine, std::string_view quoted_column, std::string_view value,
                                  bool truncated) {
  if (!truncated) return null_safe_equals_sql(engine, quoted_column, value);
  switch (engine) {
    case DbEngine::Postgres: {
      const std::string text = fmt::format("{}::pg_catalog.text", quoted_column);
      return postgres_text_equals(fmt::format("pg_catalog.left({}, {})", text, kDbFilterValueLimit), text, value);
    }
    case DbEngine::Mysql: return fmt::format("LEFT(CAST({} AS CHAR), {}) <=> {}", quoted_column, kDbFilterValueLimit, value);
    case DbEngine::Sqlite: break;
  }
  return fmt::format("substr(CAST({} AS TEXT), 1, {}) IS {}", quoted_column, kDbFilterValueLimit, value);
}

std::string build_table_page_sql(DbEngine engine, const DbTablePageRequest& request,
                                 const std::vector<std::string>& selected, const std::vector<DbTableSort>& sorts,
                                 DbBindList& binds) {
  const std::string select_list = join_sql(quote_sql_identifier_list(engine, selected), ", ");
  std::vector<std::string> order;
  order.reserve(sorts.size());
  for (const DbTableSort& sort : sorts) order.push_back(build_order_by_item(engine, sort));
  const std::string table = quote_table_name(engine, request.schema, request.table);
  std::vector<std::string> conditions;
  for (const DbTableFilter& filter : request.filters) conditions.push_back(build_filter_sql(engine, filter, binds));
  if (request.filter_expression) {
    conditions.push_back(build_filter_expression_sql(engine, *request.filter_expression, binds));
  }
  const std::string where = conditions.empty() ? std::string() : " WHERE " + join_sql(conditions, " AND ");
  return fmt::format("SELECT {} FROM {}{} ORDER BY {} LIMIT {} OFFSET {};", select_list, table, where,
                     join_sql(order, ", "), request.page_size + 1, request.offset);
}

}  // namespace qv
