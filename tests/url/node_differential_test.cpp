// The parser beside a second implementation of the same standard: node's
// built-in URL and URLSearchParams, over a table of tricky inputs and inputs
// put together at random from pieces that exercise every state.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>

#include "runtime/process.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "url/url.h"

namespace qv::url {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Bases for every input. A base with an opaque path is left out: node 20
// resolves references other than "#..." against one, which the standard
// refuses (the unit tests hold those cases).
const std::vector<std::string> kBases = {
    "http://example.com/a/b?q#f", "https://u:p@h:8443/x/", "file:///C:/dir/file", "sc://host/a/b",
};

const std::vector<std::string> kTricky = {
    "http://example.com/",
    "HTTP://EX.COM:80",
    "https://ex.com:443/./a/../b/%2e/%2E%2e/c",
    "http://a/b/c/..%2f..",
    "http://user@pass@host/",
    "http://us er:pa ss@h/",
    "http://h/ä?ä#ä",
    "http://[::ffff:1.2.3.4]/",
    "http://[0:0:1:0:0:0:0:0]/",
    "http://[1:0::]/",
    "http://0xffffffff/",
    "http://0.0.0.0x100/",
    "http://017700000001/",
    "http://1.1.1.1.1/",
    "http://00000000000000000000000000000001/",
    "http://0x000000000000000000000001/",
    "http://münchen.DE:8080/",
    "http://☃.net/",
    "http://Ｅｘａｍｐｌｅ.com/",
    "http://a.xn--nxasmq6b.com/",
    "http://xn--/",
    "http://-a.com/",
    "http://ab--ü.com/",
    "http://ü-.com/",
    "http://-ü.com/",
    "http://xn--ab-ü.com/",
    "http://a\u200Db.com/",
    "http://\u05D0\u05D1.com/",
    "http://a.\u05D0\u05D1/",
    "http://\u0661\u06F1.com/",
    "http://ü" + std::string(70, 'a') + ".com/",
    "http://" + std::string(300, 'a') + ".ü/",
    "http://a\u00ADb.com/",
    "http://\u2488x/",
    "http://\uFF21\uFF0E\uFF42/",
    "http://a_b.com/",
    "http://a*b.com/",
    "http://%30%78%37%66.1/",
    "sc://ñ.com/",
    "sc://%/",
    "sc://a%2fb/",
    "sc://[v1.x]/",
    "file://localhost/C:/x",
    "file:c:\\x",
    "file:///C:/../../x",
    "file://host/C|/x",
    "file:..",
    "file:/C|",
    "data:text/plain,a b",
    "javascript:alert(1)  ",
    "blob:https://a.com/uuid",
    "about:blank",
    "http:\\\\h\\p",
    "http:/h/p",
    "http:h/p",
    "ws://h:443/",
    "wss://h:443/",
    "http://h/?q=a'b&c=\"d\"#x`y",
    "sc://h/?q=a'b",
    "http://h/%GG%%",
    "http://h:08/",
    "http://h:65535/",
    "http://[::1]:/",
    "g",
    "../../../g",
    "//other:81/p",
    "?",
    "#",
    "\\\\srv\\share",
    "/.//x",
    "x:",
    "x://",
    "http://a/\tb\nc\rd",
};

// Pieces that the random inputs are made of: a scheme, an authority, a
// path, a query and a fragment, each possibly empty or malformed.
const std::vector<std::string> kSchemes = {"http:", "HTTPS:", "ws:", "file:", "sc:", "ftp:", "", "blob:", "x-y.z+1:"};
const std::vector<std::string> kSlashes = {"//", "/", "", "\\\\", "///", "/\\"};
const std::vector<std::string> kUserinfo = {"", "", "", "u@", "u:p@", ":@", "a@b@", "u%41:p:q@", "ü@"};
const std::vector<std::string> kHosts = {
    "example.com", "EXAMPLE.com", "127.0.0.1", "0x7f.1", "0300.0250.0.1", "1.2.3", "4294967295", "4294967296",
    "[::1]", "[1:0:0:0:0:0:0:1]", "[::ffff:1.2.3.4]", "[1::2::3]", "münchen.de", "xn--mnchen-3ya.de", "faß.de",
    "a..b", "%41.com", "a b", "", "ex.com.", "1.2.3.4.", "0x", "foo.09", "☃", "[", "h%00", "ä%2E.com", "C:",
    "localhost"};
const std::vector<std::string> kPorts = {"", "", ":80", ":443", ":0", ":65536", ":8080", ":", ":08", ":x"};
const std::vector<std::string> kPaths = {"",       "/",      "/a/./b",  "/a/../b", "/..",    "/%2e/",  "/%2E%2e",
                                         "/a b",   "/ü",     "/{}|`^",  "\\x\\y",  "/C|/x",  "/./.",   "a/b",
                                         "/a/..%2f", "/%",   "/\t/",    "/é/.."};
const std::vector<std::string> kQueries = {"", "", "?", "?a=b c", "?'\"<>", "?#", "?%zz", "?ü=ü", "?a&&b"};
const std::vector<std::string> kFragments = {"", "", "#", "#f g", "#`<>", "#ü", "##"};

std::string pick(std::mt19937& random, const std::vector<std::string>& pieces) {
  return pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
}

std::vector<std::string> generated_inputs() {
  std::mt19937 random(20261217);
  std::vector<std::string> inputs;
  for (int i = 0; i < 4000; ++i) {
    inputs.push_back(pick(random, kSchemes) + pick(random, kSlashes) + pick(random, kUserinfo) +
                     pick(random, kHosts) + pick(random, kPorts) + pick(random, kPaths) + pick(random, kQueries) +
                     pick(random, kFragments));
  }
  return inputs;
}

const std::vector<Pairs> kForms = {
    {},
    {{"a", "1 2"}, {"\xC3\xA9", "&"}},
    {{"", ""}, {"=", "="}, {"+", "%20"}},
    {{" !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", "\x01\x7F\xE2\x98\x83\xF0\x9F\x98\x80"}},
};

// Runs node's parser over the cases; nothing when node is missing.
std::optional<nlohmann::json> run_node(const nlohmann::json& request) {
  const char* source = std::getenv("QV_SOURCE_DIR");
  const std::string script = std::string(source ? source : ".") + "/tests/url/node_url.js";
  test::TempDir folder;
  test::write_file(folder / "request.json", request.dump());
  const ProcessSpec node{.program = "node", .args = {script, (folder / "request.json").string()}};
  const auto output = run_and_capture(node, std::chrono::minutes(2));
  if (!output) return std::nullopt;
  EXPECT_EQ(output->exit_code, 0) << output->stderr_bytes;
  return nlohmann::json::parse(output->stdout_bytes);
}

nlohmann::json parts_of(const Url& url) {
  return {{"href", url.href()},
          {"origin", url.origin()},
          {"protocol", url.protocol()},
          {"username", url.username()},
          {"password", url.password()},
          {"host", url.host()},
          {"hostname", url.hostname()},
          {"port", url.port() ? std::to_string(*url.port()) : ""},
          {"pathname", url.pathname()},
          {"search", url.search()},
          {"hash", url.hash()}};
}

// Two faults of node 20's parser, where it departs from the standard's
// algorithm: a ".." segment at the root of a non-special URL's path leaves an
// empty path (the standard keeps "/"), and in a file URL a first segment
// that merely begins with a letter and ":" ("u:p@x") is kept by ".." as if it
// were a drive letter. Such answers are accepted when nothing but the path
// differs.
bool is_known_node_fault(const nlohmann::json& ours, const nlohmann::json& node) {
  if (ours.is_null() || node.is_null()) return false;
  for (const char* key : {"protocol", "username", "password", "host", "search", "hash"}) {
    if (ours[key] != node[key]) return false;
  }
  const std::string protocol = ours["protocol"];
  const std::string our_path = ours["pathname"];
  const std::string node_path = node["pathname"];
  if (!is_special_scheme(protocol.substr(0, protocol.size() - 1))) return our_path == "/" && node_path.empty();
  const auto first_segment = node_path.substr(1, node_path.find('/', 1) - 1);
  return protocol == "file:" && first_segment.size() > 2 && first_segment[1] == ':' &&
         std::isalpha(static_cast<unsigned char>(first_segment[0]));
}

TEST(UrlAgainstNode, BothParsersAgree) {
  nlohmann::json urls = nlohmann::json::array();
  std::vector<std::string> inputs = kTricky;
  const auto generated = generated_inputs();
  inputs.insert(inputs.end(), generated.begin(), generated.end());
  for (const auto& input : inputs) {
    urls.push_back({input, nullptr});
    for (const auto& base : kBases) urls.push_back({input, base});
  }
  const auto answer = run_node({{"urls", urls}, {"forms", kForms}});
  if (!answer) {
    if (test::running_in_ci()) FAIL() << "node is missing (scripts/install-deps installs it)";
    GTEST_SKIP() << "node is missing (scripts/install-deps installs it)";
  }

  std::size_t differences = 0;
  for (std::size_t i = 0; i < urls.size() && differences < 20; ++i) {
    const std::string input = urls[i][0];
    std::optional<UrlResult> ours;
    if (urls[i][1].is_null()) {
      ours = parse_url(input);
    } else {
      ours = parse_url(input, parse_url(urls[i][1].get<std::string>()).value());
    }
    const nlohmann::json mine = ours->has_value() ? parts_of(ours->value()) : nlohmann::json(nullptr);
    const nlohmann::json& theirs = (*answer)["urls"][i];
    if (mine != theirs && !is_known_node_fault(mine, theirs)) {
      ++differences;
      ADD_FAILURE() << "input " << nlohmann::json(input).dump() << " base " << urls[i][1].dump() << "\n  ours:  "
                    << mine.dump() << "\n  node:  " << theirs.dump();
    }
  }
  for (std::size_t i = 0; i < kForms.size(); ++i) {
    EXPECT_EQ(serialize_form_urlencoded(kForms[i]), (*answer)["forms"][i].get<std::string>()) << i;
  }
}

}  // namespace
}  // namespace qv::url
