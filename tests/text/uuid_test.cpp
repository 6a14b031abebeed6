#include "text/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qv::text {
namespace {

TEST(Uuid, NewIdsAreVersion4TextAndDistinct) {
  std::set<std::string> seen;
  for (int k = 0; k < 1000; ++k) {
    const std::string id = new_uuid_v4();
    ASSERT_TRUE(is_uuid_v4_text(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, AcceptsOnlyTheLowerCaseVersion4Form) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"123e4567-e89b-42d3-a456-426614174000", true},
      {"00000000-0000-4000-8000-000000000000", true},
      {"ffffffff-ffff-4fff-bfff-ffffffffffff", true},
      {"123E4567-E89B-42D3-A456-426614174000", false},  // upper case
      {"123e4567-e89b-12d3-a456-426614174000", false},  // version 1
      {"123e4567-e89b-42d3-c456-426614174000", false},  // Microsoft variant
      {"123e4567-e89b-42d3-7456-426614174000", false},  // NCS variant
      {"123e4567e89b42d3a456426614174000", false},      // no hyphens
      {"123e4567-e89b-42d3-a456-42661417400", false},   // one digit short
      {"123e4567-e89b-42d3-a456-4266141740000", false}, // one digit long
      {"{123e4567-e89b-42d3-a456-426614174000}", false},
      {"123e4567-e89b-42d3-a456_426614174000", false},
      {"123e4567-e89b-42d3-a456-42661417400g", false},
      {"123e4567-e89b-42d3-a4-56426614174000", false},  // hyphen misplaced
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_uuid_v4_text(c.text), c.accepted) << c.text;
}

}  // namespace
}  // namespace qv::text
