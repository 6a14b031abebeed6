// The search skips the regex over a text that lacks the literal every match
// must hold. That shortcut must never change what is found: here generated
// patterns (escapes, classes, case folding, non-ASCII text, quantifiers,
// alternatives, inline options) run over generated texts with and without
// it, in every case mode, and the two must find the same spans.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "errors/app_error.h"
#include "workspace_search/matcher.h"

namespace qv {
namespace {

using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A piece of pattern and texts it may match (in one case or another, under
// one reading or another: the texts only make matches likely).
struct Piece {
  std::string pattern;
  std::vector<std::string> samples;
};

const std::vector<Piece>& atoms() {
  static const std::vector<Piece> pool = {
      // plain characters, ASCII letters with and without case partners
      // outside ASCII, and other scripts
      {"a", {"a", "A"}},
      {"b", {"b", "B"}},
      {"k", {"k", "K", "\u212A"}},
      {"K", {"K", "k", "\u212A"}},
      {"s", {"s", "S", "\u017F"}},
      {"S", {"S", "s", "\u017F"}},
      {"i", {"i", "I", "\u0130", "\u0131"}},
      {"x", {"x", "X"}},
      {"_", {"_"}},
      {"1", {"1"}},
      {"-", {"-"}},
      {" ", {" "}},
      {"L", {"L", "l"}},
      {"\u00E9", {"\u00E9", "\u00C9", "e\u0301"}},
      {"e\u0301", {"e\u0301", "\u00E9", "E\u0301"}},
      {"\u00DF", {"\u00DF", "\u1E9E", "ss"}},
      {"\u212A", {"\u212A", "k", "K"}},
      {"\u017F", {"\u017F", "s", "S"}},
      {"\u00E5", {"\u00E5", "\u00C5", "\u212B"}},
      // escapes for characters and sets
      {"\\x41", {"A", "a"}},
      {"\\x4b", {"K", "k", "\u212A"}},
      {"\\x{61}", {"a", "A"}},
      {"\\x{6B}", {"k", "K", "\u212A"}},
      {"\\x{212A}", {"\u212A", "k", "K"}},
      {"\\x{17f}", {"\u017F", "s"}},
      {"\\x2d1", {"-1"}},
      {"\\0101", {"\b1"}},
      {"\\060", {"0"}},
      {"\\o{113}", {"K", "k"}},
      {"\\N{U+73}", {"s", "S", "\u017F"}},
      {"\\N{U+41}b", {"Ab", "ab"}},
      {"\\cA", {"\x01"}},
      {"\\c]", {"\x1d"}},
      {"\\Qk.\\E", {"k.", "K."}},
      {"\\Qa\\E", {"a", "A"}},
      {"\\Q\\E", {""}},
      {"\\E", {""}},
      {"\\.", {"."}},
      {"\\-", {"-"}},
      {"\\#", {"#"}},
      {"\\pL", {"L", "x", "\u00E9"}},
      {"\\p{Lu}", {"A", "Lu", "\u212A"}},
      {"\\P{L}", {"1", "-"}},
      {"\\d", {"1"}},
      {"\\w", {"w", "_"}},
      {"\\s", {" ", "\n"}},
      {"\\S", {"S", "s"}},
      {"\\b", {""}},
      {"\\B", {""}},
      {"\\N", {"x"}},
      {"\\R", {"\n", "\r\n"}},
      {"\\u0041", {"A"}},
      {"\\N{KELVIN SIGN}", {"\u212A"}},
      // classes
      {"[a-c]", {"b", "B"}},
      {"[^x]", {"y"}},
      {"[\\c]ab]", {"a", "b", "\x1d"}},
      {"[]k]", {"]", "k"}},
      {"[[:alpha:]]", {"q"}},
      {"[K]", {"K", "k", "\u212A"}},
      {"[\\x{212A}s]", {"\u212A", "s"}},
      {"[\\Qab\\E]", {"a"}},
      {"[\\]x]", {"]"}},
      // anchors and any character
      {"^", {""}},
      {"$", {""}},
      {".", {"x", "\n"}},
      {"\\A", {""}},
      {"\\z", {""}},
      // braces that are text
      {"{", {"{"}},
      {"}", {"}"}},
      {"x{a", {"x{a"}},
  };
  return pool;
}

struct Quantifier {
  const char* text;
  unsigned min;
  unsigned max;
};

const Quantifier kQuantifiers[] = {
    {"?", 0, 1},   {"*", 0, 3},     {"+", 1, 3},     {"{0}", 0, 0},   {"{1}", 1, 1},  {"{2}", 2, 2},
    {"{0,2}", 0, 2}, {"{2,}", 2, 3}, {"??", 0, 1},    {"+?", 1, 2},    {"*+", 0, 2},   {"{1}?", 1, 1},
    {"{ 1 }", 0, 1}, {"{,2}", 0, 2}, {"{}", 0, 1},
};

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : random_(seed) {}

  // A pattern and a few texts likely to hold its matches.
  Piece pattern(int depth = 0) {
    Piece out;
    out.samples.emplace_back();
    const int pieces = 1 + below(depth == 0 ? 6 : 3);
    for (int n = 0; n < pieces; ++n) append(out, piece(depth));
    if (depth < 2 && below(6) == 0) {
      // An alternative at this level: a sample of either side.
      Piece other = pattern(depth + 1);
      out.pattern += "|" + other.pattern;
      for (auto& sample : other.samples) out.samples.push_back(std::move(sample));
    }
    return out;
  }

  std::string text(const std::vector<std::string>& samples) {
    static const char* const kNoise[] = {
        "a",  "b",  "k",  "K",        "s",        "S",       "x", "1", "-",      ".", " ",   "\n",     "\r\n",
        "_",  "L",  "A",  "\u00E9",   "\u212A",   "\u017F",  "\u00DF", "]", "{",  "}", "\x01", "e\u0301",
        "\b", "0",  "#",  "\u00C5",   "\u0130",   "ab",      "Ab",     "q",
    };
    std::string out;
    const int parts = 1 + below(5);
    for (int n = 0; n < parts; ++n) {
      if (below(3) != 0 && !samples.empty()) {
        out += vary(samples[below(static_cast<int>(samples.size()))]);
      }
      const int noise = below(4);
      for (int k = 0; k < noise; ++k) out += kNoise[below(static_cast<int>(std::size(kNoise)))];
    }
    return out;
  }

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

 private:
  Piece piece(int depth) {
    Piece base;
    const int kind = below(10);
    if (kind == 0 && depth < 2) {
      base = pattern(depth + 1);
      static const char* const kOpen[] = {"(?:", "(", "(?i)(?:", "(?i:", "(?-i:", "(?#note)(?:"};
      base.pattern = kOpen[below(static_cast<int>(std::size(kOpen)))] + base.pattern + ")";
    } else if (kind == 1) {
      static const char* const kFlags[] = {"(?i)", "(?-i)", "(?s)", "(?m)", "(?x)", "(?#x)"};
      base = Piece{kFlags[below(static_cast<int>(std::size(kFlags)))], {""}};
    } else if (kind < 6) {
      // Plain ASCII characters, the common case, so that runs form often.
      static const Piece kPlain[] = {{"a", {"a", "A"}}, {"b", {"b", "B"}}, {"c", {"c", "C"}},
                                     {"k", {"k", "K", "\u212A"}}, {"S", {"S", "s", "\u017F"}},
                                     {"1", {"1"}}, {"-", {"-"}}, {"_", {"_"}}};
      base = kPlain[below(static_cast<int>(std::size(kPlain)))];
    } else {
      const auto& pool = atoms();
      base = pool[below(static_cast<int>(pool.size()))];
    }
    if (below(3) != 0) return base;
    // The three plain quantifiers half the time, any of them otherwise.
    const Quantifier& q = kQuantifiers[below(below(2) == 0 ? 3 : static_cast<int>(std::size(kQuantifiers)))];
    Piece out{base.pattern + q.text, {}};
    for (int n = 0; n < 3; ++n) {
      std::string sample;
      const unsigned count = q.min + static_cast<unsigned>(below(static_cast<int>(q.max - q.min + 1)));
      for (unsigned k = 0; k < count; ++k) sample += base.samples[below(static_cast<int>(base.samples.size()))];
      out.samples.push_back(std::move(sample));
    }
    // Braces that this engine reads as text.
    out.samples.push_back(base.samples.front() + q.text);
    return out;
  }

  // Joins a piece to every sample so far, each taking one of its samples.
  void append(Piece& to, const Piece& piece) {
    to.pattern += piece.pattern;
    for (auto& sample : to.samples) sample += piece.samples[below(static_cast<int>(piece.samples.size()))];
  }

  // The sample with the case of some ASCII letters turned, and at times
  // one ASCII character left out or doubled: a text that almost matches
  // shows a quantifier read as acting on the wrong atom.
  std::string vary(std::string sample) {
    for (char& c : sample) {
      if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && below(4) == 0) c = static_cast<char>(c ^ 0x20);
    }
    if (!sample.empty() && below(3) == 0) {
      const auto at = static_cast<std::size_t>(below(static_cast<int>(sample.size())));
      if (static_cast<unsigned char>(sample[at]) < 0x80) {
        if (below(2) == 0) {
          sample.erase(at, 1);
        } else {
          sample.insert(at, 1, sample[at]);
        }
      }
    }
    return sample;
  }

  std::mt19937 random_;
};

Spans spans_of(const SearchMatcher& matcher, const WorkspaceSearchOptions& options, std::string_view text) {
  WorkspaceSearchStats stats;
  std::vector<WorkspaceSearchMatch> found;
  collect_text_matches("/r/x", "x", text, WorkspaceEntrySource::Local, matcher, options, stats, found);
  Spans out;
  for (const auto& match : found) out.emplace_back(match.ranges[0].start_byte, match.ranges[0].end_byte);
  return out;
}

std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

const char* mode_name(SearchCaseMode mode) {
  switch (mode) {
    case SearchCaseMode::Smart: return "smart";
    case SearchCaseMode::Sensitive: return "sensitive";
    case SearchCaseMode::Insensitive: return "insensitive";
  }
  return "?";
}

TEST(LiteralGate, GeneratedQueriesFindTheSameWithAndWithoutIt) {
  constexpr std::uint32_t kSeed = 20240611;
  constexpr int kPatterns = 3000;
  constexpr int kTextsPerPattern = 6;
  Generator generate(kSeed);
  // Evidence that the comparison ran where it matters: texts the shortcut
  // passed over, and texts where both found something through a literal.
  std::size_t skipped_texts = 0;
  std::size_t gated_hits = 0;
  int failures = 0;

  for (int n = 0; n < kPatterns && failures < 10; ++n) {
    const Piece generated = generate.pattern();
    std::vector<std::string> texts;
    for (int k = 0; k < kTextsPerPattern; ++k) texts.push_back(generate.text(generated.samples));

    // Regex mode with the generated pattern; literal mode with one of its
    // samples as the query.
    const std::string& sample = generated.samples[generate.below(static_cast<int>(generated.samples.size()))];
    const std::pair<std::string, bool> queries[] = {{generated.pattern, true}, {sample, false}};
    for (const auto& [query, regex] : queries) {
      if (query.empty()) continue;
      for (const SearchCaseMode mode : {SearchCaseMode::Smart, SearchCaseMode::Sensitive, SearchCaseMode::Insensitive}) {
        WorkspaceSearchOptions options;
        options.regex = regex;
        options.case_mode = mode;
        options.multiline = generate.below(2) == 0;
        options.whole_word = generate.below(4) == 0;
        options.max_results = 100;
        std::optional<SearchMatcher> gated;
        try {
          gated = build_search_matcher(query, options);
        } catch (const AppError&) {
          continue;  // refused queries have nothing to compare
        }
        SearchMatcher plain = *gated;
        plain.literal.reset();
        for (const std::string& text : texts) {
          const Spans expected = spans_of(plain, options, text);
          const Spans got = spans_of(*gated, options, text);
          if (gated->literal && gated->literal->find_in(text) == std::string_view::npos) ++skipped_texts;
          if (gated->literal && !expected.empty()) ++gated_hits;
          if (got != expected) {
            ++failures;
            ADD_FAILURE() << "seed " << kSeed << " pattern #" << n << " query \"" << shown(query) << "\" regex "
                          << regex << " case " << mode_name(mode) << " multiline " << options.multiline
                          << " whole word " << options.whole_word << " literal \""
                          << (gated->literal ? shown(gated->literal->bytes) : std::string("-")) << "\" text \""
                          << shown(text) << "\": " << got.size() << " found instead of " << expected.size();
          }
        }
      }
    }
  }
  EXPECT_GT(skipped_texts, 0u);
  EXPECT_GT(gated_hits, 0u);
}

}  // namespace
}  // namespace qv
