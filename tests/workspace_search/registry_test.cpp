#include <gtest/gtest.h>

#include "errors/app_error.h"
#include "logging/log.h"
#include "workspace_search/registry.h"

namespace qv {
namespace {

TEST(SearchRegistry, CancelAnswersWhetherASearchWasRegistered) {
  EXPECT_FALSE(cancel_workspace_search("never-registered"));
  const SearchRegistration search = register_workspace_search("r1");
  EXPECT_FALSE(search.token.is_cancelled());
  EXPECT_TRUE(cancel_workspace_search("r1"));
  EXPECT_TRUE(search.token.is_cancelled());
  EXPECT_FALSE(cancel_workspace_search("r1"));
}

TEST(SearchRegistry, RestartCancelsTheOlderSearchAndKeepsTheNewerOne) {
  const SearchRegistration older = register_workspace_search("r2");
  const SearchRegistration other = register_workspace_search("r2-other");
  const SearchRegistration newer = register_workspace_search("r2");
  EXPECT_TRUE(older.token.is_cancelled());
  EXPECT_FALSE(newer.token.is_cancelled());
  EXPECT_FALSE(other.token.is_cancelled());

  // The older task ends last; the newer search must stay cancellable.
  unregister_workspace_search("r2", older);
  EXPECT_TRUE(search_testing::search_registered("r2"));
  unregister_workspace_search("r2", newer);
  EXPECT_FALSE(search_testing::search_registered("r2"));
  EXPECT_FALSE(newer.token.is_cancelled());  // unregistering never cancels
  EXPECT_TRUE(cancel_workspace_search("r2-other"));
}

TEST(SearchRegistry, PoisonedLock) {
  const SearchRegistration before = register_workspace_search("r3");
  search_testing::poison_search_registry(true);
  log::Capture capture;
  try {
    (void)register_workspace_search("r4");
    ADD_FAILURE() << "registered";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Internal);
    EXPECT_EQ(error.message, "Ocorreu um erro inesperado.");
  }
  const auto logged = capture.with_message("erro interno");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].field("detail"), "lock de pesquisas envenenado");
  EXPECT_FALSE(cancel_workspace_search("r3"));
  unregister_workspace_search("r3", before);  // nothing happens
  search_testing::poison_search_registry(false);
}

}  // namespace
}  // namespace qv
