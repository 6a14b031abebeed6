#include "browser/page_reading.h"

#include <algorithm>
#include <cmath>

#include "browser/address_text.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "json/members.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv::browser {
namespace {

constexpr std::string_view kOutlineRoles[] = {
    "img",    "main",    "form",    "link",     "alert",    "radio",      "banner",      "button",
    "dialog", "heading", "textbox", "checkbox", "combobox", "navigation", "contentinfo", "complementary"};

constexpr std::string_view kReportedAttributes[] = {"id",   "src",   "alt",   "role",    "name",     "type",
                                                    "href", "class", "title", "checked", "required", "disabled"};

const Json* at_pointer(const Json& value, const char* pointer) {
  const Json::json_pointer path(pointer);
  if (!value.contains(path)) return nullptr;
  return &value.at(path);
}

std::optional<std::uint64_t> non_negative_integer(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return std::nullopt;
}

bool is_outline_role(std::string_view role) {
  return std::find(std::begin(kOutlineRoles), std::end(kOutlineRoles), role) != std::end(kOutlineRoles);
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// At most `limit` bytes ending on a character boundary, marked when cut.
std::string bounded_value(const std::string& value) { return cut_text(value, kAttributeValueBytes); }

// The first `count` characters, whatever they are.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t taken = 0; end < text.size() && taken < count; ++taken) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

std::vector<std::string> split_white_space(std::string_view text, std::size_t limit) {
  std::vector<std::string> words;
  std::string word;
  std::size_t i = 0;
  const auto flush = [&] {
    if (!word.empty() && words.size() < limit) words.push_back(word);
    word.clear();
  };
  while (i < text.size()) {
    std::size_t length = 1;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0xC0) length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    length = std::min(length, text.size() - i);
    const std::string_view sequence = text.substr(i, length);
    char32_t scalar = byte;
    if (length > 1 && text::is_valid_utf8(sequence)) {
      scalar = byte & (0xFF >> (length + 1));
      for (std::size_t k = 1; k < length; ++k) scalar = (scalar << 6) | (static_cast<unsigned char>(sequence[k]) & 0x3F);
    }
    if (text::is_white_space(scalar)) {
      flush();
    } else {
      word.append(sequence);
    }
    i += length;
  }
  flush();
  return words;
}

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace

std::string_view screenshot_parameters() {
  return R"({"format":"png","fromSurface":true,"captureBeyondViewport":false})";
}

Json element_pick_configuration() {
  const auto color = [](double alpha) { return Json{{"a", alpha}, {"b", 94}, {"g", 197}, {"r", 34}}; };
  return Json{{"highlightConfig", Json{{"borderColor", color(0.95)},
                                       {"contentColor", color(0.16)},
                                       {"showAccessibilityInfo", true},
                                       {"showInfo", true}}},
              {"mode", "searchForNode"}};
}

Json reduce_performance_metrics(const Json& answer) {
  Json metrics = Json::object();
  const Json* list = json_member(answer, "metrics");
  if (!list || !list->is_array()) return metrics;
  std::size_t accepted = 0;
  for (const Json& element : *list) {
    if (accepted == kMaxMetrics) break;
    const Json* name = json_member(element, "name");
    const Json* value = json_member(element, "value");
    if (!name || !name->is_string() || name->get_ref<const std::string&>().size() > kMaxMetricNameBytes) continue;
    if (!value || !value->is_number()) continue;
    const double number = value->get<double>();
    if (!std::isfinite(number)) continue;
    metrics[name->get<std::string>()] = number;
    ++accepted;
  }
  return metrics;
}

Json reduce_dom_outline(const Json& answer) {
  Json nodes = Json::array();
  const Json* list = json_member(answer, "nodes");
  std::size_t total = 0;
  if (list && list->is_array()) {
    total = list->size();
    for (const Json& node : *list) {
      if (nodes.size() == kMaxOutlineNodes) break;
      if (const Json* ignored = json_member(node, "ignored");
          ignored && ignored->is_boolean() && ignored->get<bool>()) {
        continue;
      }
      const Json* role = at_pointer(node, "/role/value");
      if (!role || !role->is_string() || !is_outline_role(role->get_ref<const std::string&>())) continue;
      const Json* name = at_pointer(node, "/name/value");
      const std::string name_text = name && name->is_string() ? name->get<std::string>() : std::string();
      const auto backend = non_negative_integer(json_member(node, "backendDOMNodeId"));
      nodes.push_back(Json{{"role", *role},
                           {"name", strip_control_chars(name_text, kOutlineNameCharacters)},
                           {"backendDomNodeId", backend ? Json(*backend) : Json(nullptr)}});
    }
  }
  const bool truncated = nodes.size() == kMaxOutlineNodes && total > kMaxOutlineNodes;
  return Json{{"nodes", std::move(nodes)}, {"truncated", truncated}};
}

Json screenshot_result(const Json& answer, std::string_view session_id, std::int64_t captured_at) {
  const Json* data = json_member(answer, "data");
  if (!data || !data->is_string()) throw internal_error("WebView2 não retornou a screenshot");
  if (data->get_ref<const std::string&>().size() > kMaxScreenshotBase64) {
    throw validation_error("A screenshot excedeu o limite seguro de 6 MiB.");
  }
  return Json{{"dataBase64", *data},
              {"mime", "image/png"},
              {"capturedAt", captured_at},
              {"browserSessionId", std::string(session_id)}};
}

std::map<std::string, std::string> sanitize_element_attributes(const Json& attributes) {
  std::map<std::string, std::string> kept;
  if (!attributes.is_array()) return kept;
  const std::size_t pairs = std::min(attributes.size() / 2, kMaxAttributePairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    const Json& name = attributes[2 * i];
    const Json& value = attributes[2 * i + 1];
    if (!name.is_string() || !value.is_string() || name.get_ref<const std::string&>().empty()) continue;
    const std::string lower = ascii_lower(name.get<std::string>());
    const bool reported = lower.starts_with("aria-") ||
                          std::find(std::begin(kReportedAttributes), std::end(kReportedAttributes), lower) !=
                              std::end(kReportedAttributes);
    if (!reported) continue;
    const std::string& text = value.get_ref<const std::string&>();
    std::string shown;
    if (is_sensitive_query_key(lower)) {
      shown = std::string(kRedactedMarker);
    } else if (lower == "src" || lower == "href") {
      shown = redact_url_query(text);
    } else {
      shown = bounded_value(text);
    }
    kept.insert_or_assign(lower, std::move(shown));
  }
  return kept;
}

Json describe_selected_element(std::uint64_t node_id, const Json& described, const std::optional<Json>& accessibility,
                               const std::optional<Json>& box_model) {
  const Json* wrapped = json_member(described, "node");
  const Json& node = wrapped ? *wrapped : described;

  std::string tag = "element";
  if (node.is_object() && !node.empty()) {
    const Json* name = json_member(node, "localName");
    if (!name) name = json_member(node, "nodeName");
    if (name && name->is_string()) tag = name->get<std::string>();
  }
  tag = ascii_lower(std::move(tag));

  const Json* attribute_list = json_member(node, "attributes");
  const auto attributes = sanitize_element_attributes(attribute_list ? *attribute_list : Json::array());

  Json role = nullptr;
  Json accessible_name = nullptr;
  if (accessibility) {
    const Json* nodes = json_member(*accessibility, "nodes");
    if (nodes && nodes->is_array() && !nodes->empty()) {
      const Json& first = (*nodes)[0];
      if (const Json* value = at_pointer(first, "/role/value"); value && value->is_string()) {
        role = first_characters(value->get_ref<const std::string&>(), kRoleCharacters);
      }
      if (const Json* value = at_pointer(first, "/name/value"); value && value->is_string()) {
        accessible_name = strip_control_chars(value->get_ref<const std::string&>(), kOutlineNameCharacters);
      }
    }
  }

  Json bounds = nullptr;
  if (box_model) {
    const Json* border = at_pointer(*box_model, "/model/border");
    if (border && border->is_array()) {
      const std::vector<double> numbers = collect_json_numbers(*border);
      if (numbers.size() >= 8) {
        double min_x = numbers[0], max_x = numbers[0], min_y = numbers[1], max_y = numbers[1];
        for (std::size_t i = 0; i < 8; i += 2) {
          min_x = std::min(min_x, numbers[i]);
          max_x = std::max(max_x, numbers[i]);
          min_y = std::min(min_y, numbers[i + 1]);
          max_y = std::max(max_y, numbers[i + 1]);
        }
        bounds = Json{{"x", finite_or_null(min_x)},
                      {"y", finite_or_null(min_y)},
                      {"width", finite_or_null(std::max(max_x - min_x, 0.0))},
                      {"height", finite_or_null(std::max(max_y - min_y, 0.0))}};
      }
    }
  }

  const auto id = attributes.find("id");
  const auto cls = attributes.find("class");
  Json classes = Json::array();
  if (cls != attributes.end()) {
    for (std::string& word : split_white_space(cls->second, kMaxClasses)) classes.push_back(std::move(word));
  }
  std::string snippet = "<" + tag;
  if (id != attributes.end()) snippet += " id=\"" + id->second + "\"";
  if (cls != attributes.end()) snippet += " class=\"" + cls->second + "\"";
  snippet += ">";

  Json attribute_object = Json::object();
  for (const auto& [name, value] : attributes) attribute_object[name] = value;
  return Json{{"backendDomNodeId", node_id},
              {"tag", tag},
              {"id", id != attributes.end() ? Json(id->second) : Json(nullptr)},
              {"classes", std::move(classes)},
              {"role", std::move(role)},
              {"accessibleName", std::move(accessible_name)},
              {"attributes", std::move(attribute_object)},
              {"bounds", std::move(bounds)},
              {"snippet", std::move(snippet)}};
}

}  // namespace qv::browser
