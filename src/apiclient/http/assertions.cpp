#include "apiclient/http/assertions.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "json/json.h"
#include "json/forms.h"
#include "json/parse.h"
#include "json/write.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::string_view kPassed = "Aprovada.";
constexpr std::string_view kAbsent = "(ausente)";
constexpr std::string_view kNoJsonValue = "(ausente ou JSON inválido)";

const std::string* find_header(const std::vector<NameValuePair>& headers, std::string_view name) {
  for (const auto& [header, value] : headers) {
    if (text::equals_ignoring_ascii_case(header, name)) return &value;
  }
  return nullptr;
}

// The response facts every assertion of one call shares, computed once.
struct Facts {
  std::uint16_t status;
  std::uint64_t elapsed_ms;
  const std::vector<NameValuePair>& headers;
  std::string body_text;
  std::optional<Json> document;
  bool truncated;
};

std::optional<std::string> pointed_text(const Facts& facts, const std::string& pointer) {
  if (facts.truncated || !facts.document) return std::nullopt;
  try {
    const Json& value = facts.document->at(Json::json_pointer(pointer));
    if (value.is_string()) return value.get<std::string>();
    return json::write_compact(json::from_tree(json::to_tree(value)));
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

ApiAssertionResult evaluate(const Facts& facts, const ApiAssertion& assertion) {
  ApiAssertionResult result;
  result.id = assertion.id();
  std::string failure;
  std::visit(
      [&](const auto& check) {
        using T = std::decay_t<decltype(check)>;
        if constexpr (std::is_same_v<T, ApiAssertion::StatusEquals>) {
          result.label = fmt::format("Status = {}", check.expected);
          result.actual = std::to_string(facts.status);
          result.passed = facts.status == check.expected;
          failure = fmt::format("Esperado HTTP {}, recebido HTTP {}.", check.expected, facts.status);
        } else if constexpr (std::is_same_v<T, ApiAssertion::ResponseTimeLessThan>) {
          result.label = fmt::format("Tempo < {} ms", check.max_ms);
          result.actual = fmt::format("{} ms", facts.elapsed_ms);
          result.passed = facts.elapsed_ms < check.max_ms;
          failure = fmt::format("A resposta levou {} ms; o limite é {} ms.", facts.elapsed_ms, check.max_ms);
        } else if constexpr (std::is_same_v<T, ApiAssertion::HeaderExists>) {
          const std::string* value = find_header(facts.headers, check.name);
          result.label = fmt::format("Header {} existe", check.name);
          result.actual = value != nullptr ? *value : std::string(kAbsent);
          result.passed = value != nullptr;
          failure = fmt::format("O header \"{}\" não existe na resposta.", check.name);
        } else if constexpr (std::is_same_v<T, ApiAssertion::HeaderEquals>) {
          const std::string* value = find_header(facts.headers, check.name);
          result.label = fmt::format("Header {} = {}", check.name, check.expected);
          result.actual = value != nullptr ? *value : std::string(kAbsent);
          result.passed = value != nullptr && *value == check.expected;
          failure = fmt::format("Esperado \"{}\" no header \"{}\", recebido \"{}\".", check.expected, check.name,
                                result.actual);
        } else if constexpr (std::is_same_v<T, ApiAssertion::BodyContains>) {
          result.label = fmt::format("Body contém {}", check.text);
          result.passed = facts.body_text.find(check.text) != std::string::npos;
          result.actual = result.passed ? "trecho encontrado" : "trecho ausente";
          failure = facts.truncated ? "O trecho não foi encontrado na parte disponível; a resposta foi truncada."
                                    : fmt::format("O corpo não contém \"{}\".", check.text);
        } else {
          const std::optional<std::string> value = pointed_text(facts, check.pointer);
          result.label = fmt::format("JSON {} = {}", check.pointer, check.expected);
          result.actual = value ? *value : std::string(kNoJsonValue);
          result.passed = value && *value == check.expected;
          failure = facts.truncated ? "A resposta foi truncada e não pode ser validada como JSON."
                                    : fmt::format("Esperado \"{}\" em \"{}\", recebido \"{}\".", check.expected,
                                                  check.pointer, result.actual);
        }
      },
      assertion.value);
  result.message = result.passed ? std::string(kPassed) : std::move(failure);
  return result;
}

}  // namespace

std::vector<ApiAssertionResult> run_api_assertions(const std::vector<ApiAssertion>& assertions, std::uint16_t status,
                                                   std::uint64_t elapsed_ms, const std::vector<NameValuePair>& headers,
                                                   std::string_view body, bool truncated) {
  std::vector<ApiAssertionResult> results;
  bool any_enabled = false;
  for (const ApiAssertion& assertion : assertions) any_enabled = any_enabled || assertion.enabled();
  if (!any_enabled) return results;

  Facts facts{status, elapsed_ms, headers, text::utf8_lossy(body), std::nullopt, truncated};
  try {
    facts.document = json::parse(body);
  } catch (const std::exception&) {
    // Not one JSON text: pointer checks find nothing.
  }
  for (const ApiAssertion& assertion : assertions) {
    if (assertion.enabled()) results.push_back(evaluate(facts, assertion));
  }
  return results;
}

}  // namespace qv
