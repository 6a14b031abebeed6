// The list of named waits that tools may set by name holds every wait the
// sources declare, and nothing else.
#include "app/named_waits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

namespace qv {
namespace {

namespace fs = std::filesystem;

std::set<std::string> declared_wait_names() {
  // `NamedWait kName{"name", ...}` and `NamedWait member{"name", ...}`.
  const std::regex declaration(R"re(NamedWait\s+\w+\s*\{\s*"([^"]+)")re");
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(QV_SOURCE_DIR) / "src")) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it) {
      names.insert((*it)[1].str());
    }
  }
  return names;
}

TEST(NamedWaits, EveryDeclaredWaitIsKnownByNameOnce) {
  const std::set<std::string> declared = declared_wait_names();
  ASSERT_FALSE(declared.empty());
  std::multiset<std::string> known;
  for (const std::string_view name : known_wait_names()) known.emplace(name);
  EXPECT_EQ(std::set<std::string>(known.begin(), known.end()), declared);
  for (const std::string& name : declared) EXPECT_EQ(known.count(name), 1u) << name;
  const struct {
    const char* name;
    bool known;
  } lookups[] = {{"ssh.host_key_confirmation", true}, {"db.query.time_limit", true},
                 {"db.query", false},                 {"DB.QUERY.TIME_LIMIT", false},
                 {"", false}};
  for (const auto& c : lookups) EXPECT_EQ(is_known_wait(c.name), c.known) << c.name;
}

}  // namespace
}  // namespace qv
