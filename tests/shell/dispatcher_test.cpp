#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "command_list.h"
#include "errors/app_error.h"
#include "logging/log.h"
#include "shell_fixture.h"

namespace qv {
namespace {

TEST(CommandList, HoldsEveryNameOnceWithItsMode) {
  std::map<CommandMode, int> modes;
  std::set<std::string_view> names;
  for (const test::ListedCommand& listed : test::listed_commands()) {
    ++modes[listed.mode];
    EXPECT_TRUE(names.insert(listed.name).second) << listed.name;
    EXPECT_GE(listed.name.size(), 7u);
    EXPECT_LE(listed.name.size(), 34u);
    EXPECT_NE(listed.name.size(), 32u);
    EXPECT_NE(listed.name.size(), 33u);
  }
  EXPECT_EQ(names.size(), 316u);
  EXPECT_EQ(modes[CommandMode::Sync], 92);
  EXPECT_EQ(modes[CommandMode::Async], 219);
  EXPECT_EQ(modes[CommandMode::Inline], 5);
}

// The areas' declarations against the list: each declared command is listed
// with the same mode (a name declared twice already fails while the table is
// built), and a call is matched on its whole name.
TEST(ApplicationCommands, AreDeclaredOnceEachWithTheListedMode) {
  const CommandTable table = application_commands();
  std::size_t declared = 0;
  table.for_each([&](std::string_view name, const CommandEntry& entry) {
    ++declared;
    const test::ListedCommand* listed = test::find_listed_command(name);
    ASSERT_NE(listed, nullptr) << name << " is declared but not listed";
    EXPECT_EQ(entry.mode, listed->mode) << name;
    EXPECT_TRUE(entry.body) << name;
  });
  EXPECT_EQ(declared, 316u);
  EXPECT_THROW(
      {
        CommandTable twice = application_commands();
        twice.add("db_execute", CommandMode::Async, [](CommandContext&, const json::CommandArgs&) { return Json(); });
      },
      std::logic_error);

  const std::pair<std::string_view, bool> cases[] = {
      {"connect", true},
      {"Connect", false},
      {"connect ", false},
      {"", false},
      {"db_exec", false},
      {"db_execute", true},
      {"db_execute_script", true},
      {"local_write_file", true},
      {"local_write_files_transaction", true},
      {"is_explorer_integration_registered", true},
      {"is_explorer_integration_registere", false},
      {"is_explorer_integration_registered_", false},
  };
  for (const auto& [name, known] : cases) EXPECT_EQ(table.find(name) != nullptr, known) << name;
  EXPECT_NE(table.find("db_execute"), table.find("db_execute_script"));
  EXPECT_EQ(table.find("window_bootstrap")->mode, CommandMode::Sync);
  EXPECT_EQ(table.find("connect")->mode, CommandMode::Async);
  EXPECT_EQ(table.find("duplicate_profile")->mode, CommandMode::Inline);
}

// Every listed name whose area is not built yet answers as unknown, exactly
// like a name that was never listed.
class ApplicationDispatchTest : public test::ShellFixture {
 protected:
  ApplicationDispatchTest() : ShellFixture(application_commands()) {}
};

TEST_F(ApplicationDispatchTest, EveryListedNameIsAnswered) {
  std::vector<std::string_view> unbuilt;
  for (const test::ListedCommand& listed : test::listed_commands()) {
    if (!app_.commands().find(listed.name)) unbuilt.push_back(listed.name);
  }
  EXPECT_THAT(unbuilt, ::testing::IsEmpty());
}

CommandTable test_commands() {
  CommandTable table;
  // A synchronous name and an asynchronous one, with bodies that tell where
  // they ran and how they ended.
  table.add("app_runtime_info", CommandMode::Sync, [](CommandContext&, const json::CommandArgs& args) {
    const auto how = args.get<std::string>("how");
    if (how == "app_error") throw validation_error("Nome obrigatório.");
    if (how == "crash") throw std::runtime_error("vector index out of range");
    if (how == "poisoned") throw LockPoisoned("lock de perfis envenenado");
    return Json{{"mainThread", is_main_thread()}};
  });
  // Answers on the calling thread unless asked to wait, which runs it on
  // the pool; a failure of the ready body is the call's answer.
  table.add_async(
      "api_send_websocket_text",
      [](CommandContext&, const json::CommandArgs& args) -> std::optional<Json> {
        const auto how = args.get<std::string>("how");
        if (how == "app_error") throw validation_error("Nome obrigatório.");
        if (how == "wait") return std::nullopt;
        return Json{{"mainThread", is_main_thread()}, {"ready", true}};
      },
      [](CommandContext&, const json::CommandArgs&) { return Json{{"mainThread", is_main_thread()}, {"ready", false}}; });
  table.add("connect", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) {
    const auto delay = args.get<std::optional<int>>("delayMs");
    if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(*delay));
    return Json{{"mainThread", is_main_thread()}, {"window", context.window_label()}};
  });
  return table;
}

class DispatcherTest : public test::ShellFixture {
 protected:
  DispatcherTest() : ShellFixture(test_commands()) {}
};

TEST_F(DispatcherTest, SyncRunsOnMainAsyncOnThePool) {
  const test::Answer sync = call("app_runtime_info", {{"how", "ok"}});
  ASSERT_TRUE(sync.ok);
  EXPECT_EQ(sync.value["mainThread"], true);
  const test::Answer async = call("connect", Json::object(), "workspace-x");
  ASSERT_TRUE(async.ok);
  EXPECT_EQ(async.value["mainThread"], false);
  EXPECT_EQ(async.value["window"], "workspace-x");
}

TEST_F(DispatcherTest, AsyncCommandAnswersAtOnceWhenItNeedNotWait) {
  const test::Answer ready = call("api_send_websocket_text", {{"how", "ok"}});
  ASSERT_TRUE(ready.ok);
  EXPECT_EQ(ready.value, (Json{{"mainThread", true}, {"ready", true}}));
  const test::Answer waited = call("api_send_websocket_text", {{"how", "wait"}});
  ASSERT_TRUE(waited.ok);
  EXPECT_EQ(waited.value, (Json{{"mainThread", false}, {"ready", false}}));
  const test::Answer refused = call("api_send_websocket_text", {{"how", "app_error"}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["message"], "Nome obrigatório.");
}

TEST_F(DispatcherTest, EveryFailureBecomesOneOfTheTwoRejectionShapes) {
  log::Capture capture;
  const test::Answer app_error = call("app_runtime_info", {{"how", "app_error"}});
  EXPECT_FALSE(app_error.ok);
  EXPECT_EQ(app_error.value.dump(), R"({"kind":"validation","message":"Nome obrigatório.","suggestion":null})");

  for (const char* how : {"crash", "poisoned"}) {
    const test::Answer crash = call("app_runtime_info", {{"how", how}});
    EXPECT_FALSE(crash.ok);
    EXPECT_EQ(crash.value["kind"], "internal");
    EXPECT_EQ(crash.value["message"], "Ocorreu um erro inesperado.");
  }
  const auto logged = capture.with_message("erro interno");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(*logged[0].field("detail"), "vector index out of range");
  EXPECT_EQ(*logged[1].field("detail"), "lock de perfis envenenado");

  const test::Answer missing = call("app_runtime_info", Json::array());
  EXPECT_EQ(missing.value, Json("invalid args `how` for command `app_runtime_info`: command app_runtime_info missing "
                                "required key how"));
  const test::Answer wrong_type = call("app_runtime_info", {{"how", nullptr}});
  EXPECT_EQ(wrong_type.value,
            Json("invalid args `how` for command `app_runtime_info`: invalid type: null, expected a string"));
  const test::Answer async_wrong = call("connect", {{"delayMs", "soon"}});
  EXPECT_EQ(async_wrong.value,
            Json("invalid args `delayMs` for command `connect`: invalid type: string \"soon\", expected i32"));
}

TEST_F(DispatcherTest, UnknownAndUnbuiltNamesAreNotHandled) {
  for (const char* name : {"conect", "db_connect", "CONNECT", ""}) {
    const test::Answer answer = call(name);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json(std::string("command ") + name + " not found"));
  }
}

TEST_F(DispatcherTest, AsyncCallsDoNotBlockTheMainThreadAndMayAnswerOutOfOrder) {
  // Shared with the resolvers, which may still be returning after the test
  // has seen the last answer.
  struct Answers {
    std::mutex mutex;
    std::vector<std::string> order;
    std::promise<void> all;
  };
  const auto answers = std::make_shared<Answers>();
  auto resolver = [answers](std::string tag) {
    return [answers, tag](bool, Json) {
      std::lock_guard lock(answers->mutex);
      answers->order.push_back(tag);
      if (answers->order.size() == 3) answers->all.set_value();
    };
  };
  auto all = answers->all.get_future();
  on_main([&] {
    dispatch_invoke(app_, Invocation{"connect", {{"delayMs", 300}}, "main"}, resolver("slow"));
    dispatch_invoke(app_, Invocation{"connect", {{"delayMs", 0}}, "main"}, resolver("fast"));
    // The main thread is free right away for a synchronous call.
    dispatch_invoke(app_, Invocation{"app_runtime_info", {{"how", "ok"}}, "main"}, resolver("sync"));
  });
  all.wait();
  std::lock_guard lock(answers->mutex);
  // The fast asynchronous call may race the synchronous one; only the slow
  // one must come last.
  ASSERT_EQ(answers->order.size(), 3u);
  EXPECT_EQ(answers->order.back(), "slow");
}

TEST_F(DispatcherTest, UnregisteredStateIsTheShellsRejection) {
  CommandTable table;
  table.add("window_bootstrap", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs&) {
    context.registry();
    return Json();
  });
  App bare(host_, std::move(table));
  std::optional<test::Answer> answer;
  on_main([&] {
    dispatch_invoke(bare, Invocation{"window_bootstrap", Json::object(), "main"},
                    [&](bool ok, Json value) { answer = test::Answer{ok, std::move(value)}; });
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, Json("state not managed for field `registry` on command `window_bootstrap`. You must call "
                                "`.manage()` before using this command"));
}

// An answer may point at what its body holds (a large body's bytes): that
// goes only once the answer has been handed over, however the body ended.
TEST_F(DispatcherTest, WhatABodyHoldsUntilItsAnswerGoesAfterTheAnswer) {
  struct Trace {
    std::mutex mutex;
    std::vector<std::string> steps;
    void add(std::string step) {
      std::lock_guard lock(mutex);
      steps.push_back(std::move(step));
    }
  };
  const auto trace = std::make_shared<Trace>();
  // Notes its own end in the trace.
  struct Held {
    explicit Held(std::shared_ptr<Trace> trace) : trace(std::move(trace)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { trace->add("held gone"); }
    std::shared_ptr<Trace> trace;
  };
  CommandTable table;
  const auto holding = [trace](bool fails) {
    return [trace, fails](CommandContext& context, const json::CommandArgs&) {
      context.hold_until_answered(std::make_shared<Held>(trace));
      if (fails) throw validation_error("falhou");
      return Json("ok");
    };
  };
  table.add("hold_sync", CommandMode::Sync, holding(false));
  table.add("hold_async", CommandMode::Async, holding(false));
  table.add("hold_failing", CommandMode::Async, holding(true));
  App app(host_, std::move(table));
  for (const char* command : {"hold_sync", "hold_async", "hold_failing"}) {
    SCOPED_TRACE(command);
    {
      std::lock_guard lock(trace->mutex);
      trace->steps.clear();
    }
    std::promise<void> done;
    on_main([&] {
      dispatch_invoke(app, Invocation{command, Json::object(), "main"}, [&](bool, Json) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        trace->add("answered");
        done.set_value();
      });
    });
    done.get_future().wait();
    for (int i = 0; i < 200 && trace->steps.size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(trace->mutex);
    EXPECT_EQ(trace->steps, (std::vector<std::string>{"answered", "held gone"}));
  }
}

}  // namespace
}  // namespace qv
