// Seeded mutation fuzzing of the import readers and converters and of the
// curl paste: every input, however mangled, ends in a result or an AppError.
// Any other exception, a crash or a hang fails the run. The seed is fixed so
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

// Runs `body` on one input; any exception but AppError fails the test with
// the input that caused it.
template <class F>
void expect_result_or_app_error(const std::string& what, const std::string& input, F&& body) {
  try {
    body();
  } catch (const AppError&) {
  } catch (const std::exception& failure) {
    ADD_FAILURE() << what << " threw " << failure.what() << " on input:\n" << input;
  }
}

TEST(ImportFuzz, ReadersAndConvertersOnMangledBytes) {
  const auto deadline = std::chrono::steady_clock::now() + kBudgetPerTest;
  Mutator mutator(kSeed);
  for (const std::string& seed : seed_texts()) {
    for (int i = 0; i < kCasesPerSeed && std::chrono::steady_clock::now() < deadline; ++i) {
      const std::string input = mutator.mutate_bytes(seed);
      expect_result_or_app_error("reading", input, [&] {
        const ImportTree tree = read_import_tree(input);
        for (const auto& [name, convert] : converters()) {
          expect_result_or_app_error(std::string(name), input, [&] { validate_api_import(convert(tree)); });
        }
      });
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
      for (const auto& [name, convert] : converters()) {
        expect_result_or_app_error(std::string(name), tree.dump(), [&] { validate_api_import(convert(tree)); });
      }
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
      expect_result_or_app_error("curl", input, [&] { parse_curl_command(input); });
    }
  }
}

}  // namespace
}  // namespace qv
