// Every built-in command the access grant admits has an answer of the
// host's: none is refused as unknown.
#include <gtest/gtest.h>

#include "host_fixture.h"

namespace qv {
namespace {

class GrantedBuiltins : public test::HostWithoutUpdateFeed {
 protected:
  void prepare(ChromiumHost& host) override {
    host.set_restart_handler([this] { ++restarts_; });
  }
  int restarts_ = 0;
};

TEST_F(GrantedBuiltins, NoGrantedCommandIsRefusedAsUnknown) {
  const auto& allowed = host_->context().runtime_authority->access().allowed_commands;
  ASSERT_EQ(allowed.size(), 107u);
  // Arguments that name no window and no dialog: the window commands answer
  // about a window that is not there, the dialogs refuse their options, and
  // nothing is opened, closed or shown.
  const Json args = {{"label", "qv-absent-window"}, {"options", 0}};
  for (const auto& [key, entries] : allowed) {
    SCOPED_TRACE(key);
    const Json answer = invoke("main", key, args);
    ASSERT_TRUE(answer.contains("ok") || answer.contains("error")) << answer.dump();
    EXPECT_NE(answer.value("error", Json()), Json(context::not_found_text(key))) << answer.dump();
  }
  EXPECT_EQ(restarts_, 1);
}

}  // namespace
}  // namespace qv
