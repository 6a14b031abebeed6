#include <gtest/gtest.h>

#include "errors/app_error.h"
#include "logging/log.h"
#include "workspace_search/registry.h"

namespace qv {
namespace {

TEST(SearchRegistry, CancelAnswersWhetherASearchWasRegistered) {
  WorkspaceSearchRegistry searches;
  EXPECT_FALSE(searches.cancel("never-registered"));
  const SearchRegistration search = searches.add("r1");
  EXPECT_FALSE(search.token.is_cancelled());
  EXPECT_TRUE(searches.cancel("r1"));
  EXPECT_TRUE(search.token.is_cancelled());
  EXPECT_FALSE(searches.cancel("r1"));
}

TEST(SearchRegistry, RestartCancelsTheOlderSearchAndKeepsTheNewerOne) {
  WorkspaceSearchRegistry searches;
  const SearchRegistration older = searches.add("r2");
  const SearchRegistration other = searches.add("r2-other");
  const SearchRegistration newer = searches.add("r2");
  EXPECT_TRUE(older.token.is_cancelled());
  EXPECT_FALSE(newer.token.is_cancelled());
  EXPECT_FALSE(other.token.is_cancelled());

  // The older task ends last; the newer search must stay cancellable.
  searches.remove("r2", older);
  EXPECT_TRUE(searches.contains("r2"));
  searches.remove("r2", newer);
  EXPECT_FALSE(searches.contains("r2"));
  EXPECT_FALSE(newer.token.is_cancelled());  // removing never cancels
  EXPECT_TRUE(searches.cancel("r2-other"));
}

TEST(SearchRegistry, TwoApplicationsKeepTheirOwnSearches) {
  WorkspaceSearchRegistry first;
  WorkspaceSearchRegistry second;
  const SearchRegistration mine = first.add("same-id");
  const SearchRegistration theirs = second.add("same-id");
  EXPECT_FALSE(mine.token.is_cancelled()) << "the other application's search did not replace it";
  EXPECT_TRUE(second.cancel("same-id"));
  EXPECT_FALSE(mine.token.is_cancelled());
  EXPECT_TRUE(theirs.token.is_cancelled());
  EXPECT_TRUE(first.contains("same-id"));
}

TEST(SearchRegistry, PoisonedLock) {
  WorkspaceSearchRegistry searches;
  const SearchRegistration before = searches.add("r3");
  searches.poison_for_test();
  log::Capture capture;
  try {
    (void)searches.add("r4");
    ADD_FAILURE() << "registered";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Internal);
    EXPECT_EQ(error.message, "Ocorreu um erro inesperado.");
  }
  const auto logged = capture.with_message("erro interno");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].field("detail"), "lock de pesquisas envenenado");
  EXPECT_FALSE(searches.cancel("r3"));
  searches.remove("r3", before);  // nothing happens
}

}  // namespace
}  // namespace qv
