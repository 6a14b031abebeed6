#include "devtools/connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "json/members.h"
#include "json/parse.h"

namespace qv::devtools {
namespace {

using namespace std::chrono_literals;

// The browser's end of the two pipes, driven by the test.
class FakePeer {
 public:
  FakePeer() {
    int commands[2], answers[2];
    EXPECT_EQ(::pipe(commands), 0);
    EXPECT_EQ(::pipe(answers), 0);
    read_fd_ = commands[0];
    write_fd_ = answers[1];
    client_write_ = commands[1];
    client_read_ = answers[0];
  }
  ~FakePeer() {
    if (read_fd_ >= 0) ::close(read_fd_);
    close_write();
  }

  int client_write() const { return client_write_; }
  int client_read() const { return client_read_; }

  // The next command the client sent.
  Json next_command() {
    for (;;) {
      const std::size_t end = buffer_.find('\0');
      if (end != std::string::npos) {
        Json message = json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        return message;
      }
      char chunk[4096];
      const ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void send(const Json& message) {
    std::string text = message.dump();
    text.push_back('\0');
    ASSERT_EQ(::write(write_fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_write() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }

 private:
  int read_fd_ = -1, write_fd_ = -1, client_write_ = -1, client_read_ = -1;
  std::string buffer_;
};

struct Collected {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;
  bool closed = false;

  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return events.size() >= count; });
  }
};

TEST(DevToolsConnection, MatchesAnswersToCommandsAndKeepsEventOrder) {
  FakePeer peer;
  Collected seen;
  Connection connection(peer.client_write(), peer.client_read());
  connection.set_event_handler([&](const Event& event) {
    std::lock_guard lock(seen.mutex);
    seen.events.push_back(event);
    seen.changed.notify_all();
  });
  connection.start();

  std::thread browser([&] {
    // The two commands go out from two threads, in either order.
    Json first = peer.next_command();
    Json second = peer.next_command();
    if (first["method"] != "Browser.getVersion") std::swap(first, second);
    EXPECT_EQ(first["method"], "Browser.getVersion");
    EXPECT_FALSE(first.contains("sessionId"));
    EXPECT_EQ(second["method"], "Runtime.evaluate");
    EXPECT_EQ(second["sessionId"], "S1");
    // Events in between, answers out of order, one of them an error.
    peer.send({{"method", "Target.targetCreated"}, {"params", {{"n", 1}}}});
    peer.send(
        {{"id", second["id"]}, {"error", {{"code", -32000}, {"message", "no such context"}}}, {"sessionId", "S1"}});
    peer.send({{"method", "Runtime.bindingCalled"}, {"params", {{"n", 2}}}, {"sessionId", "S1"}});
    peer.send({{"id", first["id"]}, {"result", {{"product", "Chrome/156"}}}});
  });

  std::optional<ProtocolError> failure;
  std::thread other([&] {
    try {
      connection.call("Runtime.evaluate", {{"expression", "1"}}, "S1");
    } catch (const ProtocolError& error) {
      failure = error;
    }
  });
  const Json version = connection.call("Browser.getVersion");
  other.join();
  browser.join();

  EXPECT_EQ(version["product"], "Chrome/156");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), -32000);
  EXPECT_STREQ(failure->what(), "no such context");
  ASSERT_TRUE(seen.wait_for(2));
  EXPECT_EQ(seen.events[0].method, "Target.targetCreated");
  EXPECT_EQ(seen.events[0].session_id, "");
  EXPECT_EQ(seen.events[1].method, "Runtime.bindingCalled");
  EXPECT_EQ(seen.events[1].session_id, "S1");
  EXPECT_EQ(seen.events[1].params["n"], 2);
}

TEST(DevToolsConnection, EventsTakenOnTheReadingThreadKeepTheirOrder) {
  FakePeer peer;
  Connection connection(peer.client_write(), peer.client_read());
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> handled;  // "<method> <where>", in the order handled
  bool release_slow = false;
  const auto record = [&](const Event& event, const char* where) {
    std::lock_guard lock(mutex);
    handled.push_back(event.method + " " + where);
    changed.notify_all();
  };
  const auto wait_handled = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return handled.size() >= count; });
  };
  connection.set_event_handler([&](const Event& event) {
    if (event.method == "Slow") {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, 5s, [&] { return release_slow; });
    }
    record(event, "event thread");
  });
  // Takes only "Quick" events, and only on the reading thread.
  const std::thread::id test_thread = std::this_thread::get_id();
  connection.set_inline_event_handler([&](const Event& event) {
    if (event.method != "Quick") return false;
    record(event, std::this_thread::get_id() == test_thread ? "wrong thread" : "inline");
    return true;
  });
  connection.start();

  // Quick events arriving while a slow one is handled wait behind it. The
  // answer comes after them on the pipe, so once call() has returned they
  // have been read.
  std::thread browser([&] {
    const Json command = peer.next_command();
    peer.send({{"method", "Slow"}});
    peer.send({{"method", "Quick"}, {"params", {{"n", 1}}}});
    peer.send({{"method", "Quick"}, {"params", {{"n", 2}}}});
    peer.send({{"id", command["id"]}, {"result", Json::object()}});
  });
  connection.call("Browser.getVersion");
  browser.join();
  {
    std::lock_guard lock(mutex);
    release_slow = true;
    changed.notify_all();
  }
  ASSERT_TRUE(wait_handled(3));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(handled, (std::vector<std::string>{"Slow event thread", "Quick event thread", "Quick event thread"}));
  }
  // With nothing waiting, a quick event is taken at once (the event thread
  // may need a moment to go idle after its last handler returned).
  bool inline_seen = false;
  for (std::size_t sent = 4; sent < 100 && !inline_seen; ++sent) {
    peer.send({{"method", "Quick"}});
    ASSERT_TRUE(wait_handled(sent));
    std::lock_guard lock(mutex);
    inline_seen = handled.back() == "Quick inline";
  }
  EXPECT_TRUE(inline_seen);
  // Any other event still goes to the event thread.
  const std::size_t before = [&] {
    std::lock_guard lock(mutex);
    return handled.size();
  }();
  peer.send({{"method", "Other"}});
  ASSERT_TRUE(wait_handled(before + 1));
  std::lock_guard lock(mutex);
  EXPECT_EQ(handled.back(), "Other event thread");
}

TEST(DevToolsConnection, BrowserGoingAwayFailsWaitingAndLaterCommands) {
  FakePeer peer;
  Collected seen;
  Connection connection(peer.client_write(), peer.client_read());
  connection.set_closed_handler([&] {
    std::lock_guard lock(seen.mutex);
    seen.closed = true;
    seen.changed.notify_all();
  });
  connection.start();

  std::thread browser([&] {
    peer.next_command();
    peer.close_write();
  });
  EXPECT_THROW(connection.call("Browser.getVersion"), ProtocolError);
  browser.join();
  EXPECT_TRUE(connection.closed());
  {
    // The handler runs on the reader thread, right after the waiting call
    // was failed.
    std::unique_lock lock(seen.mutex);
    EXPECT_TRUE(seen.changed.wait_for(lock, 5s, [&] { return seen.closed; }));
  }
  bool answered = false;
  connection.send("Browser.getVersion", Json::object(), {}, [&](const Json* result, const ProtocolError* error) {
    answered = result == nullptr && error != nullptr && error->code() == 0;
  });
  EXPECT_TRUE(answered);
}

TEST(DevToolsConnection, CallWithoutAnswerTimesOut) {
  FakePeer peer;
  Connection connection(peer.client_write(), peer.client_read());
  connection.start();
  EXPECT_THROW(connection.call("Browser.getVersion", Json::object(), {}, 50ms), ProtocolError);
}

TEST(DevToolsConnection, TryCallGivesTheResultOrTheFailureText) {
  struct Case {
    const char* name;
    // What the browser does with the command; null closes its end instead.
    Json answer;
    std::optional<Json> result;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"result", {{"result", {{"windowId", 7}}}}, Json{{"windowId", 7}}, ""},
      {"empty result", {{"result", Json::object()}}, Json::object(), ""},
      {"error answer",
       {{"error", {{"code", -32000}, {"message", "No target with given id found"}}}},
       std::nullopt,
       "No target with given id found"},
      {"browser gone", nullptr, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    Connection connection(peer.client_write(), peer.client_read());
    connection.start();
    std::thread browser([&] {
      const Json command = peer.next_command();
      EXPECT_EQ(command["method"], "Target.activateTarget");
      EXPECT_EQ(command["params"]["targetId"], "T1");
      EXPECT_EQ(command["sessionId"], "S1");
      if (c.answer.is_null()) {
        peer.close_write();
        return;
      }
      Json answer = c.answer;
      answer["id"] = command["id"];
      peer.send(answer);
    });
    const CallOutcome outcome = connection.try_call("Target.activateTarget", {{"targetId", "T1"}}, "S1");
    browser.join();
    EXPECT_EQ(static_cast<bool>(outcome), c.result.has_value());
    EXPECT_EQ(outcome.result, c.result);
    if (c.answer.is_null()) {
      EXPECT_FALSE(outcome.error.empty());
    } else {
      EXPECT_EQ(outcome.error, c.error);
    }
  }
}

// A batch is written whole before any answer comes back (the fake browser
// reads all of it first), its results keep the commands' order whatever the
// order of the answers, and a failure is reported only once every answer is
// in, as the first failing command's own error.
TEST(DevToolsConnection, CallAllSendsTheBatchBeforeAnyAnswer) {
  struct Case {
    const char* name;
    // Per command, in sending order: the answer's "result", or an "error".
    std::vector<Json> answers;
    std::string error;  // empty: every command succeeds
  };
  const std::vector<Case> cases = {
      {"all answered",
       {{{"result", {{"identifier", "1"}}}}, {{"result", Json::object()}}, {{"result", {{"identifier", "3"}}}}},
       ""},
      {"second and third fail",
       {{{"result", Json::object()}},
        {{"error", {{"code", -32000}, {"message", "second refused"}}}},
        {{"error", {{"code", -32000}, {"message", "third refused"}}}}},
       "second refused"},
  };
  for (const Case& c : cases) {
    for (const bool as_values : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (as_values ? ", outcomes as values" : ""));
      FakePeer peer;
      Connection connection(peer.client_write(), peer.client_read());
      connection.start();
      std::thread browser([&] {
        std::vector<Json> commands;
        for (std::size_t i = 0; i < c.answers.size(); ++i) commands.push_back(peer.next_command());
        EXPECT_EQ(commands[0]["method"], "Page.addScriptToEvaluateOnNewDocument");
        EXPECT_EQ(commands[1]["method"], "Runtime.addBinding");
        EXPECT_EQ(commands[1]["sessionId"], "S1");
        EXPECT_EQ(commands[2]["params"]["worldName"], "w");
        // Answered last to first.
        for (std::size_t i = c.answers.size(); i-- > 0;) {
          Json answer = c.answers[i];
          answer["id"] = commands[i]["id"];
          peer.send(answer);
        }
      });
      std::vector<Command> batch{
          {"Page.addScriptToEvaluateOnNewDocument", {{"source", "1"}}, "S1"},
          {"Runtime.addBinding", {{"name", "b"}}, "S1"},
          {"Page.addScriptToEvaluateOnNewDocument", {{"source", "3"}, {"worldName", "w"}}, "S1"}};
      if (as_values) {
        const std::vector<CallOutcome> outcomes = connection.try_call_all(std::move(batch), 5000ms);
        ASSERT_EQ(outcomes.size(), 3u);
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
          const Json* result = json_member(c.answers[i], "result");
          EXPECT_EQ(outcomes[i].result.has_value(), result != nullptr);
          if (result) {
            EXPECT_EQ(*outcomes[i].result, *result);
          } else {
            EXPECT_EQ(outcomes[i].error, c.answers[i]["error"]["message"].get<std::string>());
          }
        }
      } else if (c.error.empty()) {
        const std::vector<Json> results = connection.call_all(std::move(batch), 5000ms);
        ASSERT_EQ(results.size(), 3u);
        for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], c.answers[i]["result"]);
      } else {
        try {
          connection.call_all(std::move(batch), 5000ms);
          ADD_FAILURE() << "no error";
        } catch (const ProtocolError& error) {
          EXPECT_EQ(std::string(error.what()), c.error);
          EXPECT_EQ(error.code(), -32000);
        }
      }
      browser.join();
    }
  }
}

TEST(DevToolsConnection, CallAllFailsForAMissingAnswerAndAGoneBrowser) {
  FakePeer peer;
  Connection connection(peer.client_write(), peer.client_read());
  connection.start();
  std::thread browser([&] {
    const Json first = peer.next_command();
    peer.next_command();
    // Only the first is answered: the second times out.
    peer.send({{"id", first["id"]}, {"result", Json::object()}});
  });
  try {
    connection.call_all({{"Runtime.enable"}, {"Page.enable"}}, 100ms);
    ADD_FAILURE() << "no error";
  } catch (const ProtocolError& error) {
    EXPECT_EQ(std::string(error.what()), "sem resposta do Chromium para Page.enable");
  }
  browser.join();
  peer.close_write();
  EXPECT_THROW(connection.call_all({{"Runtime.enable"}}, 5000ms), ProtocolError);
}

}  // namespace
}  // namespace qv::devtools
