// Seeded mutation fuzzing of the import readers and converters and of the
// curl paste: every input, however mangled, ends in a result or a refusal the
// input is to blame for. Any other refusal or exception, a crash or a hang
// fails the run. The seeds themselves, and the mutations that keep a
// document what it was, must import, and import the same records: a
// converter that refused everything would otherwise pass as one refusing
// only bad input. The seed is fixed so a failure repeats; the case count and
// a time budget keep the run short.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "import_support.h"
#include "text/unicode.h"

namespace qv {
namespace {

constexpr std::uint32_t kSeed = 20261217;
constexpr int kCasesPerSeed = 2000;
// Stops a slow machine (or a sanitizer build) from running on: the cases
// still cover every seed, just fewer of them each.
constexpr std::chrono::seconds kBudgetPerTest{20};

using Converter = ApiImportData (*)(const ImportTree&);

const std::vector<std::pair<std::string_view, Converter>>& converters() {
  static const std::vector<std::pair<std::string_view, Converter>> all = {
      {"postman collection", &import_postman_collection},
      {"postman environment", &import_postman_environment},
      {"insomnia", &convert_insomnia_export},
      {"native", &convert_native_collection},
      {"recognition", &convert_import_tree},
  };
  return all;
}

// The records an import holds, by kind.
struct RecordCounts {
  std::size_t collections = 0;
  std::size_t folders = 0;
  std::size_t requests = 0;
  std::size_t environments = 0;
  friend bool operator==(const RecordCounts&, const RecordCounts&) = default;
};

RecordCounts counts_of(const ApiImportData& data) {
  return {data.collections.size(), data.folders.size(), data.requests.size(), data.environments.size()};
}

std::ostream& operator<<(std::ostream& out, const RecordCounts& counts) {
  return out << counts.collections << " collections, " << counts.folders << " folders, " << counts.requests
             << " requests, " << counts.environments << " environments";
}

// A document of each format, with the converter that reads it and what it
// holds.
struct Seed {
  std::string_view name;
  std::string text;
  Converter convert;
  RecordCounts holds;
};

const std::vector<Seed>& seeds() {
  static constexpr std::string_view kNativeSeed =
      R"({"schemaVersion": 1, "format": "quorvalent-api-collection", "secretsExcluded": true,
          "collection": {"id": "c", "name": "N", "auth": {"type": "bearer", "token": "t"}, "headers": [],
                         "variables": [{"id": "v", "key": "k", "value": "x", "secret": true}],
                         "createdAt": "t", "updatedAt": "t"},
          "folders": [{"id": "f", "collectionId": "c", "parentId": null, "name": "F", "auth": {"type": "inherit"},
                       "headers": [], "order": 0}],
          "requests": [{"id": "r", "collectionId": "c", "folderId": "f", "name": "R", "method": "GET",
                        "url": "https://a.test?token=1", "params": [], "headers": [],
                        "auth": {"type": "basic", "username": "u", "password": "p"},
                        "body": {"mode": "binary", "file_path": "/x"},
                        "settings": {"timeoutMs": null, "allowInvalidTlsCertificates": false, "assertions": []},
                        "localVariables": [], "order": 0, "createdAt": "t", "updatedAt": "t"}]})";
  const auto fixture = [](std::string_view name) { return test::read_file(test::import_fixture(name)); };
  static const std::vector<Seed> all = {
      {"postman collection", fixture("postman_collection.json"), &import_postman_collection, {1, 1, 2, 0}},
      {"postman environment", fixture("postman_environment.json"), &import_postman_environment, {0, 0, 0, 1}},
      {"insomnia v4", fixture("insomnia_v4.json"), &convert_insomnia_export, {1, 2, 2, 1}},
      {"insomnia v5 collection", fixture("insomnia_v5_collection.yaml"), &convert_insomnia_export, {1, 1, 2, 0}},
      {"insomnia v5 environment", fixture("insomnia_v5_environment.yaml"), &convert_insomnia_export, {0, 0, 0, 1}},
      {"native", std::string(kNativeSeed), &convert_native_collection, {1, 1, 1, 0}},
  };
  return all;
}

class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : random_(seed) {}

  std::size_t below(std::size_t bound) { return bound == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_); }

  // A few byte-level edits: flips, structural characters, cut or repeated
  // ranges.
  std::string mutate_bytes(std::string text) {
    static constexpr std::string_view kTokens[] = {"{", "}", "[", "]", ",", ":", "\"", "'", "\\", "\n", " ", "-",
                                                   "&", "*a", "&a ", "? ", "!!", "\t", "@", "0x", "\xC3", std::string_view("\0", 1)};
    const std::size_t edits = 1 + below(4);
    for (std::size_t i = 0; i < edits && !text.empty(); ++i) {
      const std::size_t at = below(text.size());
      switch (below(4)) {
        case 0: text[at] = static_cast<char>(below(256)); break;
        case 1: text.insert(at, kTokens[below(std::size(kTokens))]); break;
        case 2: text.erase(at, below(16) + 1); break;
        case 3: text.insert(at, text.substr(at, below(32) + 1)); break;
      }
    }
    return text;
  }

  // Edits after which the tree is still the same document: members no format
  // reads added below the top (the native file refuses unknown keys at its
  // top, as it should), and texts of names, descriptions, values and URLs
  // replaced by other texts, never a blank one for one that was not.
  void keep_document(ImportTree& tree, const ImportTree& donor, int depth = 0) {
    static constexpr std::string_view kTextKeys[] = {"name", "description", "value", "url", "raw"};
    static const std::string kTexts[] = {"x", "Outro nome", "ação ✓ 名前", "{{token}}",
                                         "https://b.test/p?q=1&access_token=z", std::string(300, 'y'), "  com espaços  "};
    if (tree.is_object()) {
      for (auto member = tree.begin(); member != tree.end(); ++member) {
        if (!member->is_string()) {
          keep_document(*member, donor, depth + 1);
        } else if (std::find(std::begin(kTextKeys), std::end(kTextKeys), member.key()) != std::end(kTextKeys) &&
                   !text::is_blank(member->get_ref<const std::string&>()) && below(3) == 0) {
          *member = kTexts[below(std::size(kTexts))];
        }
      }
      if (depth > 0 && below(4) == 0) tree["x-fuzz-" + std::to_string(below(1000))] = random_value(donor);
    } else if (tree.is_array()) {
      for (ImportTree& value : tree) keep_document(value, donor, depth + 1);
    }
  }

  // The words of a command line written as a shell would read them back:
  // each cut into pieces, each piece bare with its special characters
  // escaped, in single quotes or in double quotes, and the words apart by
  // blanks, tabs or continued lines.
  std::string quote_words(const std::vector<std::string>& words) {
    static constexpr std::string_view kSeparators[] = {" ", "  ", "\t", " \\\n  "};
    std::string line;
    for (std::size_t w = 0; w < words.size(); ++w) {
      if (w > 0) line += kSeparators[below(std::size(kSeparators))];
      const std::string& word = words[w];
      std::size_t at = 0;
      do {
        std::size_t end = word.empty() ? 0 : at + 1 + below(word.size() - at);
        // Pieces end between characters, not inside one.
        while (end < word.size() && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) ++end;
        line += quoted(word.substr(at, end - at));
        at = end;
      } while (at < word.size());
    }
    return line;
  }

  // The tree with some values replaced by values of other types, or by
  // pieces taken from elsewhere in the tree.
  void mutate_tree(ImportTree& tree, const ImportTree& donor, int depth = 0) {
    if (depth > 40) return;
    if (below(8) == 0) {
      tree = random_value(donor);
      return;
    }
    if (tree.is_structured()) {
      for (ImportTree& value : tree) mutate_tree(value, donor, depth + 1);
    }
  }

 private:
  ImportTree random_value(const ImportTree& donor) {
    switch (below(9)) {
      case 0: return nullptr;
      case 1: return below(2) == 0;
      case 2: return -static_cast<std::int64_t>(below(1000));
      case 3: return 1.5;
      case 4: return std::string(below(3) ? "" : "{{token}}");
      case 5: return ImportTree::array({ImportTree::object(), 7, "x"});
      case 6: return ImportTree::object({{"type", "file"}, {"value", 1}, {"raw", nullptr}});
      case 7: return std::string("https://a.test/?token=1&x#f");
      default: return donor;
    }
  }

  std::string quoted(const std::string& piece) {
    std::string out;
    switch (piece.empty() ? 1 + below(2) : below(3)) {
      case 0:
        for (const char c : piece) {
          const auto byte = static_cast<unsigned char>(c);
          if (byte < 0x80 && !std::isalnum(byte) && std::string_view("@%+=:,./-_").find(c) == std::string_view::npos) {
            out.push_back('\\');
          }
          out.push_back(c);
        }
        return out;
      case 1:
        out = "'";
        for (const char c : piece) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
      default:
        out = "\"";
        for (const char c : piece) {
          if (c == '"' || c == '\\' || c == '$') out.push_back('\\');
          out.push_back(c);
        }
        return out + "\"";
    }
  }

  std::mt19937 random_;
};

// The steps an input goes through, each with the refusals a malformed input
// may end in there.
enum class Step { Reading, Converting, Checking, Pasting };

// Bytes that are neither JSON nor YAML are refused by the reader, and a tree
// that is not the export a converter reads by that converter. The check of a
// converted import refuses an import with nothing in it or a request without
// its URL, which the input may well be; a broken hierarchy or a blank name is
// never the input's fault, since the converters choose the ids and parents
// and fall back on a name of their own: such a refusal means the converter
// built a wrong tree.
bool refusal_of_input(Step step, const AppError& error) {
  if (error.kind != AppErrorKind::Validation) return false;
  const auto one_of = [&](std::initializer_list<std::string_view> messages) {
    return std::find(messages.begin(), messages.end(), error.message) != messages.end();
  };
  switch (step) {
    case Step::Reading: return error.message.starts_with("Arquivo de importação inválido.");
    case Step::Converting:
      // The native file's decoder and first check name what they found.
      return error.message.starts_with("Collection nativa inválida: ") ||
             error.message.starts_with("schemaVersion inválido: ") ||
             one_of({"Formato desconhecido. Use uma Collection/Environment do Postman, export do Insomnia ou "
                     "collection nativa do Quorvalent.",
                     "Item Postman sem request ou subitens.", "Collection Insomnia v5 sem itens.",
                     // Insomnia groups that name each other as parents.
                     "A hierarquia importada é inválida.", "O arquivo não é uma collection do Quorvalent.",
                     "A collection importada não possui nome.", "A estrutura de pastas da importação é inválida.",
                     "O arquivo contém IDs duplicados.", "A pasta pai informada não existe no arquivo.",
                     "A importação contém um ciclo de pastas.", "A estrutura de requisições da importação é inválida.",
                     "Collection nativa incompatível ou com secrets não excluídos."});
    case Step::Pasting:
      return one_of({"O texto colado não parece ser um comando curl.",
                     "Não foi possível encontrar a URL no comando curl colado."});
    case Step::Checking:
      return error.message == "A importação não contém collections ou ambientes." ||
             error.message == "A importação contém request sem nome, método ou URL.";
  }
  return false;
}

// Runs one step on one input: true when it gave a result; a refusal the input
// is to blame for ends the input's run, any other exception fails the test
// with the input that caused it.
template <class F>
bool result_or_refusal_of_input(Step step, std::string_view what, const std::string& input, F&& body) {
  try {
    body();
    return true;
  } catch (const AppError& error) {
    if (!refusal_of_input(step, error)) {
      ADD_FAILURE() << what << " refused with \"" << error.message << "\", which no input is to blame for, on input:\n"
                    << input;
    }
  } catch (const std::exception& failure) {
    ADD_FAILURE() << what << " threw " << failure.what() << " on input:\n" << input;
  }
  return false;
}

// The tree converted and the converted import checked, as the preview does.
void expect_converted_or_refused(std::string_view name, Converter convert, const ImportTree& tree,
                                 const std::string& input) {
  ApiImportData data;
  if (!result_or_refusal_of_input(Step::Converting, name, input, [&] { data = convert(tree); })) return;
  result_or_refusal_of_input(Step::Checking, name, input, [&] { validate_api_import(data); });
}

// The seed converted by its own converter and by recognition, each result
// checked as the preview does and holding what the seed holds. Counts the
// failures, each reported with the input.
int expect_imports_whole(const Seed& seed, const ImportTree& tree, const std::string& input) {
  int failures = 0;
  const std::pair<std::string_view, Converter> routes[] = {{"its converter", seed.convert},
                                                           {"recognition", &convert_import_tree}};
  for (const auto& [route, convert] : routes) {
    try {
      const ApiImportData data = convert(tree);
      validate_api_import(data);
      if (counts_of(data) != seed.holds) {
        ++failures;
        ADD_FAILURE() << seed.name << " through " << route << " gave " << counts_of(data) << " instead of "
                      << seed.holds << ", on input:\n"
                      << input;
      }
    } catch (const std::exception& failure) {
      ++failures;
      ADD_FAILURE() << seed.name << " through " << route << " refused with \"" << failure.what()
                    << "\", though the document is whole, on input:\n"
                    << input;
    }
  }
  return failures;
}

TEST(ImportFuzz, TheSeedsImportAsTheyAre) {
  for (const Seed& seed : seeds()) {
    SCOPED_TRACE(seed.name);
    ImportTree tree;
    ASSERT_NO_THROW(tree = read_import_tree(seed.text));
    expect_imports_whole(seed, tree, seed.text);
  }
}

TEST(ImportFuzz, EditsThatKeepTheDocumentAreNeverRefused) {
  const auto deadline = std::chrono::steady_clock::now() + kBudgetPerTest;
  Mutator mutator(kSeed + 3);
  for (const Seed& seed : seeds()) {
    const ImportTree original = read_import_tree(seed.text);
    // The first input a converter gets wrong is enough to show it.
    for (int i = 0; i < kCasesPerSeed / 4 && std::chrono::steady_clock::now() < deadline; ++i) {
      ImportTree tree = original;
      mutator.keep_document(tree, original);
      if (expect_imports_whole(seed, tree, tree.dump()) > 0) break;
    }
  }
}

TEST(ImportFuzz, ReadersAndConvertersOnMangledBytes) {
  const auto deadline = std::chrono::steady_clock::now() + kBudgetPerTest;
  Mutator mutator(kSeed);
  for (const Seed& seed : seeds()) {
    for (int i = 0; i < kCasesPerSeed && std::chrono::steady_clock::now() < deadline; ++i) {
      const std::string input = mutator.mutate_bytes(seed.text);
      ImportTree tree;
      if (!result_or_refusal_of_input(Step::Reading, "reading", input, [&] { tree = read_import_tree(input); })) {
        continue;
      }
      for (const auto& [name, convert] : converters()) expect_converted_or_refused(name, convert, tree, input);
    }
  }
}

TEST(ImportFuzz, ConvertersOnMangledTrees) {
  const auto deadline = std::chrono::steady_clock::now() + kBudgetPerTest;
  Mutator mutator(kSeed + 1);
  for (const Seed& seed : seeds()) {
    const ImportTree original = read_import_tree(seed.text);
    for (int i = 0; i < kCasesPerSeed && std::chrono::steady_clock::now() < deadline; ++i) {
      ImportTree tree = original;
      mutator.mutate_tree(tree, original);
      const std::string input = tree.dump();
      for (const auto& [name, convert] : converters()) expect_converted_or_refused(name, convert, tree, input);
    }
  }
}

// A pasted command with its words as the shell splits them.
struct CurlSeed {
  std::string text;
  std::vector<std::string> words;
};

const std::vector<CurlSeed>& curl_seeds() {
  static const std::vector<CurlSeed> all = {
      {"curl -X POST 'https://a.test/x?y=1' \\\n -H 'Content-Type: application/json' -d '{\"a\": \"b\"}'",
       {"curl", "-X", "POST", "https://a.test/x?y=1", "-H", "Content-Type: application/json", "-d", "{\"a\": \"b\"}"}},
      {"curl -F 'f=@a.png' -F \"n=\\\"x\\\"\" -u a:b --url https://a.test -b 'c=1' -A ua --data-binary x",
       {"curl", "-F", "f=@a.png", "-F", "n=\"x\"", "-u", "a:b", "--url", "https://a.test", "-b", "c=1", "-A", "ua",
        "--data-binary", "x"}},
      {"curl \"https://a.test/$(x)\" -H \"A: \\$b\\n\" --data-urlencode q=1 -k -L -s",
       {"curl", "https://a.test/$(x)", "-H", "A: $b\\n", "--data-urlencode", "q=1", "-k", "-L", "-s"}},
  };
  return all;
}

// The request a paste reads, without the row ids each reading makes anew.
ApiCurlImport without_ids(ApiCurlImport request) {
  for (KeyValueItem& header : request.headers) header.id.clear();
  if (auto* form = std::get_if<RequestBody::FormUrlEncoded>(&request.body.value)) {
    for (KeyValueItem& field : form->fields) field.id.clear();
  }
  if (auto* form = std::get_if<RequestBody::MultipartForm>(&request.body.value)) {
    for (MultipartField& field : form->fields) field.id.clear();
  }
  return request;
}

bool same_request(const ApiCurlImport& a, const ApiCurlImport& b) {
  const ApiCurlImport x = without_ids(a);
  const ApiCurlImport y = without_ids(b);
  return x.method == y.method && x.url == y.url && x.headers == y.headers && x.auth == y.auth && x.body == y.body;
}

TEST(ImportFuzz, CurlPaste) {
  const auto deadline = std::chrono::steady_clock::now() + kBudgetPerTest;
  Mutator mutator(kSeed + 2);
  for (const CurlSeed& seed : curl_seeds()) {
    for (int i = 0; i < kCasesPerSeed * 4 && std::chrono::steady_clock::now() < deadline; ++i) {
      const std::string input = mutator.mutate_bytes(seed.text);
      result_or_refusal_of_input(Step::Pasting, "curl", input, [&] { parse_curl_command(input); });
    }
  }
}

// However a paste quotes and spaces the same words, it reads the same
// request, the one the seed as written reads.
TEST(ImportFuzz, CurlPasteOfTheSameWordsReadsTheSameRequest) {
  const auto deadline = std::chrono::steady_clock::now() + kBudgetPerTest;
  Mutator mutator(kSeed + 4);
  for (const CurlSeed& seed : curl_seeds()) {
    SCOPED_TRACE(seed.text);
    ApiCurlImport expected;
    ASSERT_NO_THROW(expected = parse_curl_command(seed.text));
    for (int i = 0; i < kCasesPerSeed && std::chrono::steady_clock::now() < deadline; ++i) {
      const std::string input = mutator.quote_words(seed.words);
      try {
        if (!same_request(parse_curl_command(input), expected)) {
          ADD_FAILURE() << "another request from:\n" << input;
          break;
        }
      } catch (const std::exception& failure) {
        ADD_FAILURE() << "refused with \"" << failure.what() << "\":\n" << input;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace qv
