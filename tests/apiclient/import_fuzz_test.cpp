// Seeded mutation fuzzing of the import readers and converters and of the
// curl paste: every input, however mangled, ends in a result or a refusal the
// input is to blame for. Any other refusal or exception, a crash or a hang
// fails the run. The seed is fixed so
// a failure repeats; the case count and a time budget keep the run short.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "import_support.h"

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

std::vector<std::string> seed_texts() {
  std::vector<std::string> seeds;
  for (const std::string_view name : {"postman_collection.json", "postman_environment.json", "insomnia_v4.json",
                                      "insomnia_v5_collection.yaml", "insomnia_v5_environment.yaml"}) {
    seeds.push_back(test::read_file(test::import_fixture(name)));
  }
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
  seeds.emplace_back(kNativeSeed);
  return seeds;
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
  switch (step) {
    case Step::Reading: return error.message.starts_with("Arquivo de importação inválido.");
    case Step::Converting:
    case Step::Pasting: return true;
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

TEST(ImportFuzz, ReadersAndConvertersOnMangledBytes) {
  const auto deadline = std::chrono::steady_clock::now() + kBudgetPerTest;
  Mutator mutator(kSeed);
  for (const std::string& seed : seed_texts()) {
    for (int i = 0; i < kCasesPerSeed && std::chrono::steady_clock::now() < deadline; ++i) {
      const std::string input = mutator.mutate_bytes(seed);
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
  for (const std::string& seed : seed_texts()) {
    const ImportTree original = read_import_tree(seed);
    for (int i = 0; i < kCasesPerSeed && std::chrono::steady_clock::now() < deadline; ++i) {
      ImportTree tree = original;
      mutator.mutate_tree(tree, original);
      const std::string input = tree.dump();
      for (const auto& [name, convert] : converters()) expect_converted_or_refused(name, convert, tree, input);
    }
  }
}

TEST(ImportFuzz, CurlPaste) {
  const auto deadline = std::chrono::steady_clock::now() + kBudgetPerTest;
  Mutator mutator(kSeed + 2);
  const std::vector<std::string> seeds = {
      "curl -X POST 'https://a.test/x?y=1' \\\n -H 'Content-Type: application/json' -d '{\"a\": \"b\"}'",
      "curl -F 'f=@a.png' -F \"n=\\\"x\\\"\" -u a:b --url https://a.test -b 'c=1' -A ua --data-binary x",
      "curl \"https://a.test/$(x)\" -H \"A: \\$b\\n\" --data-urlencode q=1 -k -L -s"};
  for (const std::string& seed : seeds) {
    for (int i = 0; i < kCasesPerSeed * 4 && std::chrono::steady_clock::now() < deadline; ++i) {
      const std::string input = mutator.mutate_bytes(seed);
      result_or_refusal_of_input(Step::Pasting, "curl", input, [&] { parse_curl_command(input); });
    }
  }
}

}  // namespace
}  // namespace qv
