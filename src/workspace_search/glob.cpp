#include "workspace_search/glob.h"

#include <fmt/format.h>

#include "errors/app_error.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv::search {
namespace {

struct Token;
using Tokens = std::vector<Token>;

struct Token {
  enum Kind { Literal, Any, ZeroOrMore, RecursivePrefix, RecursiveSuffix, RecursiveZeroOrMore, Class, Alternates };
  Kind kind = Literal;
  char32_t c = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  std::vector<Tokens> alternates;
};

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (i + len > text.size()) len = text.size() - i;
    char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

std::string utf8(char32_t c) {
  std::string out;
  text::append_utf8(out, c);
  return out;
}

class Parser {
 public:
  Parser(std::string_view glob, const GlobSyntax& syntax)
      : glob_(glob), chars_(code_points(glob)), syntax_(syntax) {
    stack_.emplace_back(1);
  }

  Tokens parse() {
    while (pos_ < chars_.size()) {
      const char32_t c = bump();
      switch (c) {
        case '?': push({Token::Any}); break;
        case '*': parse_star(); break;
        case '[': parse_class(); break;
        case '{': push_alternate(); break;
        case '}': pop_alternate(); break;
        case ',': parse_comma(); break;
        case '\\':
          if (syntax_.backslash_escape) {
            if (pos_ >= chars_.size()) fail("dangling '\\'");
            push_literal(bump());
          } else {
            push_literal(c);
          }
          break;
        default: push_literal(c);
      }
    }
    if (stack_.size() > 1) fail("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
    return std::move(stack_.back().back());
  }

 private:
  // stack_[0] holds one token list; an open brace adds a level holding the
  // alternatives seen so far.
  [[noreturn]] void fail(std::string_view why) const {
    throw GlobError(fmt::format("error parsing glob '{}': {}", glob_, why));
  }

  char32_t bump() {
    prev_ = pos_ > 0 ? std::optional<char32_t>(chars_[pos_ - 1]) : std::nullopt;
    return chars_[pos_++];
  }
  std::optional<char32_t> peek() const {
    return pos_ < chars_.size() ? std::optional<char32_t>(chars_[pos_]) : std::nullopt;
  }
  Tokens& current() { return stack_.back().back(); }
  bool have_tokens() { return !current().empty(); }
  void push(Token token) { current().push_back(std::move(token)); }
  void push_literal(char32_t c) {
    Token token{Token::Literal};
    token.c = c;
    push(std::move(token));
  }
  std::optional<Token> pop() {
    Tokens& tokens = current();
    if (tokens.empty()) return std::nullopt;
    Token token = std::move(tokens.back());
    tokens.pop_back();
    return token;
  }

  void parse_star() {
    // prev_ is the character before this first star.
    const std::optional<char32_t> prev = prev_;
    if (peek() != std::optional<char32_t>('*')) {
      push({Token::ZeroOrMore});
      return;
    }
    bump();
    if (!have_tokens()) {
      const auto next = peek();
      if (next && *next != '/') {
        push({Token::ZeroOrMore});
        push({Token::ZeroOrMore});
      } else {
        push({Token::RecursivePrefix});
        if (next) bump();
      }
      return;
    }
    if (!(prev && *prev == '/')) {
      if (stack_.size() <= 1 || (prev != std::optional<char32_t>(',') && prev != std::optional<char32_t>('{'))) {
        push({Token::ZeroOrMore});
        push({Token::ZeroOrMore});
        return;
      }
    }
    bool is_suffix = false;
    const auto next = peek();
    if (!next) {
      is_suffix = true;
    } else if ((*next == ',' || *next == '}') && stack_.size() >= 2) {
      is_suffix = true;
    } else if (*next == '/') {
      bump();
      is_suffix = false;
    } else {
      push({Token::ZeroOrMore});
      push({Token::ZeroOrMore});
      return;
    }
    const std::optional<Token> last = pop();
    if (last && last->kind == Token::RecursivePrefix) {
      push({Token::RecursivePrefix});
    } else if (last && last->kind == Token::RecursiveSuffix) {
      push({Token::RecursiveSuffix});
    } else {
      // The popped token is the separator that preceded the stars; the
      // recursive token carries it. Anything else goes back.
      if (last && !(last->kind == Token::Literal && last->c == '/')) push(*last);
      push({is_suffix ? Token::RecursiveSuffix : Token::RecursiveZeroOrMore});
    }
  }

  void parse_class() {
    Token token{Token::Class};
    if (peek() == std::optional<char32_t>('!') || peek() == std::optional<char32_t>('^')) {
      bump();
      token.negated = true;
    }
    bool first = true;
    bool in_range = false;
    const auto extend = [&](char32_t c) {
      auto& range = token.ranges.back();
      range.second = c;
      if (range.second < range.first) {
        fail(fmt::format("invalid range; '{}' > '{}'", utf8(range.first), utf8(range.second)));
      }
    };
    while (true) {
      if (pos_ >= chars_.size()) fail("unclosed character class; missing ']'");
      const char32_t c = bump();
      if (c == ']') {
        if (first) {
          token.ranges.emplace_back(']', ']');
        } else {
          break;
        }
      } else if (c == '-') {
        if (first) {
          token.ranges.emplace_back('-', '-');
        } else if (in_range) {
          extend('-');
          in_range = false;
        } else {
          in_range = true;
        }
      } else {
        if (in_range) {
          extend(c);
        } else {
          token.ranges.emplace_back(c, c);
        }
        in_range = false;
      }
      first = false;
    }
    if (in_range) token.ranges.emplace_back('-', '-');
    push(std::move(token));
  }

  void push_alternate() {
    if (stack_.size() > 1) fail("nested alternate groups are not allowed");
    stack_.emplace_back(1);
  }

  void pop_alternate() {
    if (stack_.size() == 1) fail("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
    std::vector<Tokens> alternates = std::move(stack_.back());
    stack_.pop_back();
    Token token{Token::Alternates};
    token.alternates = std::move(alternates);
    push(std::move(token));
  }

  void parse_comma() {
    if (stack_.size() <= 1) {
      push_literal(',');
      return;
    }
    stack_.back().emplace_back();
  }

  std::string_view glob_;
  std::vector<char32_t> chars_;
  GlobSyntax syntax_;
  std::size_t pos_ = 0;
  std::optional<char32_t> prev_;
  std::vector<std::vector<Tokens>> stack_;
};

void append_tokens(std::string& re, const Tokens& tokens, const GlobSyntax& syntax) {
  for (const Token& token : tokens) {
    switch (token.kind) {
      case Token::Literal:
        if (token.c < 0x80) {
          append_code_point_escape(re, token.c);
        } else {
          text::append_utf8(re, token.c);
        }
        break;
      case Token::Any: re += syntax.literal_separator ? "[^/]" : "."; break;
      case Token::ZeroOrMore: re += syntax.literal_separator ? "[^/]*" : ".*"; break;
      case Token::RecursivePrefix: re += "(?:/?|.*/)"; break;
      case Token::RecursiveSuffix: re += "/.*"; break;
      case Token::RecursiveZeroOrMore: re += "(?:/|/.*/)"; break;
      case Token::Class:
        re += token.negated ? "[^" : "[";
        for (const auto& [first, last] : token.ranges) {
          append_code_point_escape(re, first);
          if (last != first) {
            re += '-';
            append_code_point_escape(re, last);
          }
        }
        re += ']';
        break;
      case Token::Alternates: {
        std::vector<std::string> parts;
        for (const Tokens& alternative : token.alternates) {
          std::string part;
          append_tokens(part, alternative, syntax);
          if (!part.empty()) parts.push_back(std::move(part));
        }
        if (!parts.empty()) {
          re += "(?:";
          for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) re += '|';
            re += parts[i];
          }
          re += ')';
        }
        break;
      }
    }
  }
}

}  // namespace

std::string glob_to_regex(std::string_view glob, const GlobSyntax& syntax) {
  Tokens tokens = Parser(glob, syntax).parse();
  if (tokens.size() == 1 && tokens[0].kind == Token::RecursivePrefix) return ".*";
  std::string re;
  append_tokens(re, tokens, syntax);
  return re;
}

}  // namespace qv::search

namespace qv {

std::optional<search::GlobSet> build_search_glob_set(const std::vector<std::string>& patterns, std::string_view label) {
  if (patterns.empty()) return std::nullopt;
  std::string combined;
  bool any = false;
  for (const std::string& entry : patterns) {
    std::size_t start = 0;
    while (start <= entry.size()) {
      std::size_t comma = entry.find(',', start);
      if (comma == std::string::npos) comma = entry.size();
      const std::string_view piece = text::trim_white_space(std::string_view(entry).substr(start, comma - start));
      start = comma + 1;
      if (piece.empty()) continue;
      std::string body;
      try {
        body = search::glob_to_regex(piece, search::GlobSyntax{});
      } catch (const search::GlobError& error) {
        throw validation_error(fmt::format("Glob de {} invalido ({}): {}", label, piece, error.what()));
      }
      combined += any ? "|(?:" : "(?:";
      combined += body;
      combined += ')';
      any = true;
    }
  }
  if (!any) return search::GlobSet();
  std::string error;
  auto regex = search::Regex::compile("^(?:" + combined + ")$", search::RegexFlags{.dotall = true, .ucp = false}, &error);
  if (!regex) throw validation_error(fmt::format("Glob de {} invalido: {}", label, error));
  return search::GlobSet(std::move(*regex));
}

bool path_passes_globs(std::string_view relative_path, const std::optional<search::GlobSet>& include,
                       const std::optional<search::GlobSet>& exclude) {
  if (include && !include->matches(relative_path)) return false;
  if (exclude && exclude->matches(relative_path)) return false;
  return true;
}

}  // namespace qv
