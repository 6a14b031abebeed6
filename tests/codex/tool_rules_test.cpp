// What the dispatcher decides before a tool runs: which calls change
// something, which ask and which still ask in full-access mode, where a
// server path may lead, and the order in which changing calls queue.
#include "codex/tools/tool_rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "codex/mutation_coordinator.h"
#include "remote_files/agent_checks.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "json/parse.h"
#include "place/place.h"
#include "remote_files/agent_tools.h"
#include "workbench_tools.h"
#include "support/app_errors.h"

namespace qv {
namespace {

using test::error_of;
using namespace std::chrono_literals;

Json sql(const char* text) { return Json{{"sql", text}}; }

// The areas' records, as the application offers them.
const AgentTool* record_of(std::string_view name) {
  static const AgentTools tools = offered_agent_tools();
  return find_agent_tool(tools, name);
}

TEST(ToolRules, WritingSqlChangesAndAsksEvenInFullMode) {
  struct Case {
    const char* sql;
    bool changes;
  };
  const Case cases[] = {
      {"SELECT 1", false},
      {"select * from t; select 2", false},
      {"UPDATE t SET a = 1", true},
      {"SELECT 1; DELETE FROM t", true},
      // Signalling and administration functions change the server.
      {"SELECT pg_terminate_backend(42)", true},
      {"select pg_cancel_backend(pid) from pg_stat_activity", true},
      {"SELECT pg_reload_conf()", true},
      {"SELECT pg_promote()", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_mutating_tool_call(record_of("database_query"), sql(c.sql)), c.changes) << c.sql;
    EXPECT_EQ(tool_approval_rule(record_of("database_query"), sql(c.sql)).has_value(), c.changes) << c.sql;
    EXPECT_EQ(needs_approval_in_full_mode(record_of("database_query"), sql(c.sql)), c.changes) << c.sql;
  }
  // A query without its text changes nothing the lock would guard.
  EXPECT_FALSE(is_mutating_tool_call(record_of("database_query"), Json::object()));
  EXPECT_FALSE(is_mutating_tool_call(record_of("database_query"), Json{{"sql", 5}}));
}

TEST(ToolRules, ChangingCallsAndApprovalTargets) {
  struct Case {
    const char* tool;
    bool changes;
    const char* target;  // null: never asks
    bool full_mode;
  };
  const Case cases[] = {
      {"local_write_text", true, "path", false},       {"remote_write_text", true, "path", false},
      {"remote_delete_path", true, "path", true},      {"bucket_write_text", true, "key", true},
      {"bucket_delete_object", true, "key", true},     {"api_send_request", true, "requestId", true},
      {"api_create_request", true, "name", false},     {"api_update_request", true, "requestId", false},
      {"api_delete_request", true, "requestId", true}, {"remote_exec", true, "profileId", true},
      {"local_read_text", false, nullptr, false},      {"list_connections", false, nullptr, false},
      {"browser_click", false, nullptr, false},        {"Local_Write_Text", false, nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_mutating_tool_call(record_of(c.tool), Json::object()), c.changes) << c.tool;
    const auto rule = tool_approval_rule(record_of(c.tool), Json::object());
    EXPECT_EQ(rule.has_value(), c.target != nullptr) << c.tool;
    if (rule && c.target) EXPECT_EQ(rule->target_argument, c.target) << c.tool;
    EXPECT_EQ(needs_approval_in_full_mode(record_of(c.tool), Json::object()), c.full_mode) << c.tool;
  }
  EXPECT_EQ(tool_approval_rule(record_of("local_write_text"), Json::object())->title, "Permitir gravação no computador?");
}

TEST(ToolRules, RiskyCommandsAreWholeWords) {
  const std::pair<const char*, bool> cases[] = {
      {"ls -la", false},
      {"sudo RM -rf /tmp/x", true},
      {"git clean -fd", true},
      {"git reset --hard", true},
      {"git reset --soft HEAD~1", false},
      {"cat x;rm y", true},
      {"kubectl delete pod a", true},
      {"echo rm", true},
      {"/bin/rm x", false},
      {"rm-old x", false},
      {"(shutdown)", true},
      {"find . -name '*.o' -delete", false},
      {"find -delete", true},
      {"docker\tprune", true},
      {"a&&truncate -s0 f", true},
      {"", false},
  };
  for (const auto& [command, risky] : cases) {
    EXPECT_EQ(is_risky_remote_command(command), risky) << command;
    EXPECT_EQ(needs_approval_in_full_mode(record_of("remote_exec"), Json{{"command", command}}), risky) << command;
  }
  EXPECT_TRUE(needs_approval_in_full_mode(record_of("remote_exec"), Json::object()));
  EXPECT_TRUE(needs_approval_in_full_mode(record_of("remote_exec"), Json{{"command", 3}}));
}

TEST(RemotePaths, ServerAnswersAreNormalised) {
  const std::pair<const char*, const char*> clean[] = {
      {"/a/./b//c", "/a/b/c"}, {"/a/./b//c/", "/a/b/c"}, {"/a/..", "/"}, {"/", "/"}, {"/srv/app", "/srv/app"},
      // A backslash is a character of a name, never a separator.
      {"/a\\b", "/a\\b"}, {"/a\\..\\b/./c\\", "/a\\..\\b/c\\"}, {"/x/\\/..", "/x"},
  };
  for (const auto& [given, expected] : clean) EXPECT_EQ(normalize_agent_remote_path(given), expected) << given;
  for (const char* refused : {"", "a/b", "/a/../..", "/..", "\\a", "./x"}) {
    const AppError error = error_of([&] { (void)normalize_agent_remote_path(refused); });
    EXPECT_EQ(error.kind, AppErrorKind::Validation) << refused;
    EXPECT_EQ(error.message, "O servidor retornou um caminho remoto inválido.") << refused;
  }
  EXPECT_THROW((void)normalize_agent_remote_path(std::string("/a\0b", 4)), AppError);
}

TEST(RemotePaths, InsideTheRootIsSegmentWise) {
  struct Case {
    const char* root;
    const char* path;
    bool inside;
  };
  const Case cases[] = {
      {"/srv/app", "/srv/app", true},    {"/srv/app", "/srv/app/x", true}, {"/srv/app", "/srv/application", false},
      {"/srv/app", "/srv", false},       {"/srv/app/", "/srv/app", true},  {"/srv/app/", "/srv/app/x", true},
      {"/srv/app/", "/srv/apps", false}, {"/", "/etc/passwd", true},       {"//", "/x", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(remote_path_is_within(c.root, c.path), c.inside) << c.root << " " << c.path;
}

TEST(MutationCoordinator, WaitersAreServedInArrivalOrder) {
  CodexMutationCoordinator coordinator;
  const auto lock = coordinator.lock_for_workspace("ws");
  EXPECT_EQ(coordinator.lock_for_workspace("ws"), lock);
  auto first = lock->acquire(nullptr);
  ASSERT_TRUE(first);

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  std::atomic<int> queued{0};
  for (int i = 0; i < 8; ++i) {
    // Each waiter takes its place before the next one starts.
    waiters.emplace_back([&, i] {
      queued = i + 1;
      auto guard = lock->acquire(nullptr);
      std::lock_guard hold(order_mutex);
      order.push_back(i);
    });
    while (queued != i + 1) std::this_thread::yield();
    std::this_thread::sleep_for(5ms);
  }
  first.reset();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(MutationCoordinator, ACancelledWaiterGivesUpItsPlace) {
  CodexMutationCoordinator coordinator;
  const auto lock = coordinator.lock_for_workspace("ws");
  auto held = lock->acquire(nullptr);
  CancellationToken revoked;
  std::optional<WorkspaceMutationLock::Guard> gave_up;
  bool returned = false;
  std::thread waiter([&] {
    gave_up = lock->acquire(&revoked);
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  revoked.cancel();
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(gave_up);
  // The one behind it is not stuck behind the abandoned place.
  std::optional<WorkspaceMutationLock::Guard> next;
  std::thread behind([&] { next = lock->acquire(nullptr); });
  held.reset();
  behind.join();
  EXPECT_TRUE(next);
  // An already revoked token never gets the lock, free or not.
  next.reset();
  EXPECT_FALSE(lock->acquire(&revoked));
  EXPECT_TRUE(lock->acquire(nullptr));
}

TEST(MutationCoordinator, IdleLocksArePrunedOnceThereAreEnough) {
  CodexMutationCoordinator coordinator;
  const auto busy = coordinator.lock_for_workspace("busy");
  for (int i = 0; i < 126; ++i) (void)coordinator.lock_for_workspace("idle-" + std::to_string(i));
  EXPECT_EQ(coordinator.size(), 127u);
  (void)coordinator.lock_for_workspace("one-more");
  EXPECT_EQ(coordinator.size(), 128u);
  // At 128 the idle ones go; the one still held stays, the new key comes in.
  (void)coordinator.lock_for_workspace("new");
  EXPECT_EQ(coordinator.size(), 2u);
  EXPECT_EQ(coordinator.lock_for_workspace("busy"), busy);
}

}  // namespace
}  // namespace qv
