#include "context/glob.h"

namespace qv::context {

void GlobPattern::append_glob(std::vector<Token>& tokens, std::string_view pattern, Mode mode) {
  auto literal = [&tokens](char c) {
    if (tokens.empty() || tokens.back().kind != Kind::Literal) tokens.push_back({Kind::Literal, {}});
    tokens.back().literal.push_back(c);
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '?') {
      tokens.push_back({Kind::AnyOne, {}});
    } else if (c == '*') {
      std::size_t run = 1;
      while (i + run < pattern.size() && pattern[i + run] == '*') ++run;
      if (run > 2) throw GlobError("invalid glob pattern: " + std::string(pattern));
      if (run == 2 && mode == Mode::Path) {
        const bool starts_segment = i == 0 || pattern[i - 1] == '/';
        const bool ends_segment = i + 2 == pattern.size() || pattern[i + 2] == '/';
        if (!starts_segment || !ends_segment) throw GlobError("invalid glob pattern: " + std::string(pattern));
        tokens.push_back({Kind::AnyLevels, {}});
        // "**/" also matches no level at all: the slash belongs to the token.
        if (i + 2 < pattern.size()) ++i;
      } else {
        tokens.push_back({Kind::AnyRun, {}});
      }
      i += run - 1;
    } else {
      literal(c);
    }
  }
}

GlobPattern GlobPattern::compile(std::string_view pattern, Mode mode) {
  GlobPattern glob;
  glob.source_ = std::string(pattern);
  glob.mode_ = mode;
  append_glob(glob.tokens_, pattern, mode);
  return glob;
}

GlobPattern GlobPattern::with_literal_prefix(std::string_view literal, std::string_view pattern, Mode mode) {
  GlobPattern glob;
  glob.source_ = std::string(literal) + std::string(pattern);
  glob.mode_ = mode;
  if (!literal.empty()) glob.tokens_.push_back({Kind::Literal, std::string(literal)});
  std::vector<Token> rest;
  append_glob(rest, pattern, mode);
  for (Token& token : rest) {
    if (token.kind == Kind::Literal && !glob.tokens_.empty() && glob.tokens_.back().kind == Kind::Literal) {
      glob.tokens_.back().literal += token.literal;
    } else {
      glob.tokens_.push_back(std::move(token));
    }
  }
  return glob;
}

bool GlobPattern::matches(std::string_view text) const { return match_from(0, text); }

bool GlobPattern::match_from(std::size_t index, std::string_view text) const {
  if (index == tokens_.size()) return text.empty();
  const Token& token = tokens_[index];
  const bool path = mode_ == Mode::Path;
  switch (token.kind) {
    case Kind::Literal:
      return text.starts_with(token.literal) && match_from(index + 1, text.substr(token.literal.size()));
    case Kind::AnyOne:
      return !text.empty() && !(path && text[0] == '/') && match_from(index + 1, text.substr(1));
    case Kind::AnyRun:
      for (std::size_t n = 0; n <= text.size(); ++n) {
        if (match_from(index + 1, text.substr(n))) return true;
        if (n < text.size() && path && text[n] == '/') return false;
      }
      return false;
    case Kind::AnyLevels: {
      const bool last = index + 1 == tokens_.size();
      // At the end, "**" takes the whole rest (at least one character);
      // otherwise it takes whole segments, each with its slash.
      if (last) return !text.empty();
      if (match_from(index + 1, text)) return true;
      for (std::size_t n = 0; n < text.size(); ++n) {
        if (text[n] == '/' && match_from(index + 1, text.substr(n + 1))) return true;
      }
      return false;
    }
  }
  return false;
}

}  // namespace qv::context
