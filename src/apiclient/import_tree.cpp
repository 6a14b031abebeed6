// Reading an import file into one tree: strict JSON first, then one YAML
// document. YAML is read with limits a hostile file cannot get around:
// aliases are expanded under a budget (a few hundred bytes of nested aliases
// name billions of nodes), nesting stops where the JSON reader stops, and a
// mapping key must be a scalar.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apiclient/import_convert.h"
#include "errors/app_error.h"
#include "json/forms.h"
#include "json/parse.h"

namespace qv {
namespace {

// The JSON reader's nesting limit, so that both readers accept the same trees.
constexpr int kMaxNesting = 127;

// What a YAML document may expand to, in nodes plus scalar bytes, for each
// byte read. Without aliases a document stays under twice its size; the
// margin lets ordinary anchors be reused a few times.
constexpr std::uint64_t kYamlBudgetPerByte = 4;
constexpr std::uint64_t kYamlBudgetFloor = 65536;

class YamlRefusal : public std::exception {
 public:
  explicit YamlRefusal(std::string reason) : reason_(std::move(reason)) {}
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string reason_;
};

bool all_of(std::string_view text, bool (*accept)(char)) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

ImportTree unsigned_or_float(std::string_view digits, int base, bool negative) {
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (error == std::errc() && end == digits.data() + digits.size()) {
    if (!negative) return ImportTree(magnitude);
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return ImportTree(static_cast<std::int64_t>(0 - magnitude));
    }
  }
  // Beyond 64 bits, as the JSON reader does: a floating-point number.
  double value = 0;
  for (const char c : digits) value = value * base + (is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  return ImportTree(negative ? -value : value);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  std::size_t whole = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++whole;
  std::size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++fraction;
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == text.size();
}

// A plain scalar by the YAML 1.2 core schema.
ImportTree core_scalar(const std::string& text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  std::string_view body = text;
  const bool signed_form = body[0] == '-' || body[0] == '+';
  const bool negative = body[0] == '-';
  if (signed_form) body.remove_prefix(1);
  if (all_of(body, is_digit)) return unsigned_or_float(body, 10, negative);
  if (!signed_form && body.size() > 2 && body.substr(0, 2) == "0o" && all_of(body.substr(2), is_octal)) {
    return unsigned_or_float(body.substr(2), 8, false);
  }
  if (!signed_form && body.size() > 2 && body.substr(0, 2) == "0x" && all_of(body.substr(2), is_hex)) {
    return unsigned_or_float(body.substr(2), 16, false);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return ImportTree(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return ImportTree(std::numeric_limits<double>::quiet_NaN());
  if (is_core_float(text)) {
    double value = 0;
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size()) return ImportTree(value);
    if (error == std::errc::result_out_of_range) return ImportTree(std::strtod(text.c_str(), nullptr));
  }
  return text;
}

// Builds the tree straight from the parser's events. Every event spends from
// a budget tied to the input's size, so neither an alias that names a huge
// subtree nor a parser that keeps producing events can run away.
class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(std::uint64_t budget) : budget_(budget) {}

  std::size_t documents() const { return documents_; }
  ImportTree take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override { ++documents_; }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    complete(ImportTree(nullptr), anchor, 1, 0, std::string());
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    // "?" marks a plain scalar; quoted and "!!str" scalars are text.
    ImportTree scalar = tag == "?" ? core_scalar(value) : ImportTree(value);
    complete(std::move(scalar), anchor, 1 + value.size(), 0, value);
  }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    const auto found = anchors_.find(anchor);
    if (found == anchors_.end()) throw YamlRefusal("an alias names a node that is not complete");
    const Anchored& anchored = found->second;
    complete(ImportTree(anchored.value), 0, anchored.weight, anchored.height, anchored.text);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(ImportTree::array(), anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(ImportTree::object(), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    ImportTree value;
    YAML::anchor_t anchor = 0;
    std::uint64_t weight = 1;
    int height = 1;
    std::optional<std::string> key;  // a mapping's key waiting for its value
  };
  struct Anchored {
    ImportTree value;
    std::uint64_t weight = 0;
    int height = 0;
    std::string text;
  };

  void spend(std::uint64_t amount) {
    if (amount > budget_) throw YamlRefusal("the document expands beyond its size limit");
    budget_ -= amount;
  }

  bool awaiting_key() const { return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().key; }

  void open(ImportTree container, YAML::anchor_t anchor) {
    if (awaiting_key()) throw YamlRefusal("a mapping key is not a scalar");
    if (static_cast<int>(stack_.size()) >= kMaxNesting) throw YamlRefusal("recursion limit exceeded");
    spend(1);
    stack_.push_back(Frame{std::move(container), anchor, 1, 1, std::nullopt});
  }

  void close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    complete(std::move(frame.value), frame.anchor, frame.weight, frame.height, std::string(), true);
  }

  // A finished value: kept under its anchor, then placed in its container.
  // `text` is a scalar's own text, which a mapping key takes.
  void complete(ImportTree value, YAML::anchor_t anchor, std::uint64_t weight, int height, const std::string& text,
                bool spent = false) {
    if (!spent) spend(weight);
    if (static_cast<int>(stack_.size()) + height > kMaxNesting) throw YamlRefusal("recursion limit exceeded");
    if (anchor != 0) anchors_.insert_or_assign(anchor, Anchored{value, weight, height, text});
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& parent = stack_.back();
    parent.weight += weight;
    parent.height = std::max(parent.height, height + 1);
    if (parent.value.is_array()) {
      parent.value.push_back(std::move(value));
    } else if (!parent.key) {
      if (value.is_structured()) throw YamlRefusal("a mapping key is not a scalar");
      parent.key = text;
    } else {
      parent.value[*parent.key] = std::move(value);
      parent.key.reset();
    }
  }

  std::uint64_t budget_;
  std::size_t documents_ = 0;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  ImportTree root_;
};

ImportTree read_yaml(std::string_view bytes) {
  std::istringstream stream{std::string(bytes)};
  YAML::Parser parser(stream);
  TreeBuilder builder(kYamlBudgetFloor + kYamlBudgetPerByte * bytes.size());
  // A second document is read only to find that it is there.
  while (builder.documents() < 2 && parser.HandleNextDocument(builder)) {
  }
  if (builder.documents() != 1) {
    throw YamlRefusal(builder.documents() == 0 ? "no document" : "more than one document");
  }
  return builder.take();
}

}  // namespace

ImportTree read_import_tree(std::string_view bytes) {
  std::string json_reason;
  try {
    return json::to_tree(json::parse(bytes));
  } catch (const json::Error& failure) {
    json_reason = failure.what();
  }
  std::string yaml_reason;
  try {
    return read_yaml(bytes);
  } catch (const YAML::Exception& failure) {
    yaml_reason = failure.what();
  } catch (const YamlRefusal& failure) {
    yaml_reason = failure.what();
  }
  throw validation_error("Arquivo de importação inválido. O conteúdo não é JSON (" + json_reason + ") nem YAML (" +
                         yaml_reason + ").");
}

}  // namespace qv
