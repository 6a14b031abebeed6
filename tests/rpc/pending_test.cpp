#include "rpc/pending.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::rpc {
namespace {

// Eight-bit ids, so that a case can run the counter round past its top.
using SmallTable = PendingTable<std::uint8_t, std::string>;

struct IssueCase {
  const char* name;
  std::uint8_t reserved;
  // Entries added under these ids first, and kept waiting.
  std::vector<std::uint8_t> waiting;
  // Ids issued and dropped before the ones looked at.
  int dropped;
  // The ids of the next entries added.
  std::vector<std::uint8_t> expected;
};

TEST(PendingTable, IssuesIdsInOrderWrappingPastReservedAndWaitingOnes) {
  const IssueCase cases[] = {
      {"from one, in order", 0, {}, 0, {1, 2, 3}},
      {"skips the reserved id", 2, {}, 0, {1, 3, 4}},
      {"skips ids still waiting", 0, {2, 3}, 0, {1, 4, 5}},
      {"wraps past the top to one", 0, {}, 254, {255, 1, 2}},
      {"wraps past the top, skipping what still waits", 0, {0, 1, 2}, 252, {255, 3, 4}},
      {"a reserved id at the top is skipped when wrapping", 255, {}, 253, {254, 0}},
  };
  for (const IssueCase& c : cases) {
    SCOPED_TRACE(c.name);
    SmallTable table(c.reserved);
    for (std::uint8_t id : c.waiting) ASSERT_TRUE(table.add(id, "kept"));
    for (int i = 0; i < c.dropped; ++i) table.issue();
    std::vector<std::uint8_t> added;
    for (std::size_t i = 0; i < c.expected.size(); ++i) added.push_back(table.add("new"));
    EXPECT_EQ(added, c.expected);
    EXPECT_EQ(table.size(), c.waiting.size() + c.expected.size());
  }
}

TEST(PendingTable, AnEntryIsTakenOnceAndNothingIsTakenWhereNothingWaits) {
  struct LeaveCase {
    const char* name;
    // What happens to the entry under `id` before it is taken again.
    void (*leave)(SmallTable& table, std::uint8_t id);
    // Whether the other entry still waits afterwards.
    bool other_stays;
  };
  const LeaveCase cases[] = {
      {"answered", [](SmallTable& table, std::uint8_t id) { ASSERT_EQ(table.take(id), "answer me"); }, true},
      {"given up on", [](SmallTable& table, std::uint8_t id) { table.forget(id); }, true},
      {"handed over at the end", [](SmallTable& table, std::uint8_t) { ASSERT_EQ(table.take_all().size(), 2u); },
       false},
  };
  for (const LeaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    SmallTable table;
    EXPECT_EQ(table.take(7), std::nullopt) << "an id never issued";
    const std::uint8_t other = table.add("other");
    const std::uint8_t id = table.add("answer me");
    c.leave(table, id);
    EXPECT_EQ(table.take(id), std::nullopt);
    table.forget(id);  // a second give-up finds nothing and harms nothing
    EXPECT_EQ(table.take(other), c.other_stays ? std::optional<std::string>("other") : std::nullopt);
  }
}

TEST(PendingTable, AnIdInUseIsNotTakenOverByAFixedOne) {
  SmallTable table;
  ASSERT_TRUE(table.add(0, "version"));
  EXPECT_FALSE(table.add(0, "again"));
  const std::uint8_t id = table.add("first");
  EXPECT_FALSE(table.add(id, "over it"));
  EXPECT_EQ(table.take(0), "version");
  EXPECT_EQ(table.take(id), "first");
}

TEST(PendingTable, TheEndHandsOverEverythingStillWaitingExactlyOnce) {
  PendingTable<std::uint32_t, std::string> table;
  ASSERT_TRUE(table.add(0, "version"));
  const std::uint32_t a = table.add("a");
  const std::uint32_t b = table.add("b");
  const std::uint32_t c = table.add("c");
  ASSERT_EQ(table.take(b), "b");

  auto all = table.take_all();
  const std::map<std::uint32_t, std::string> handed(all.begin(), all.end());
  EXPECT_EQ(handed, (std::map<std::uint32_t, std::string>{{0, "version"}, {a, "a"}, {c, "c"}}));

  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(table.take_all().empty());
  for (std::uint32_t id : {0u, a, b, c}) EXPECT_EQ(table.take(id), std::nullopt) << id;
}

}  // namespace
}  // namespace qv::rpc
