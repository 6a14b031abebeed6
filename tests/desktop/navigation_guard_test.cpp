#include "commands/app/navigation_guard.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop_fixture.h"

namespace qv {
namespace {

TEST(NavigationGuard, JudgesEachKindOfAddress) {
  using enum NavigationVerdict;
  const struct {
    std::string_view url;
    NavigationVerdict verdict;
  } cases[] = {
      {"about:blank", Allow},
      {"about:blank#x", Deny},
      {"about:srcdoc", Deny},
      {"blob:http://quorvalent.localhost/1234", Allow},
      {"asset://localhost/%2Ftmp%2Fa.png", Allow},
      {"customprotocol://x", Allow},
      {"http://quorvalent.localhost/index.html", Allow},
      {"https://quorvalent.localhost/", Allow},
      {"HTTP://QUORVALENT.LOCALHOST/a", Allow},
      {"https://example.com/", Forward},
      {"HTTPS://example.com/", Forward},
      {"http://quorvalent.localhost.example.com/", Forward},
      {"http://user@quorvalent.localhost@evil.com/", Forward},
      {"data:text/html,hi", Deny},
      {"file:///etc/passwd", Deny},
      {"mailto:a@b.c", Deny},
      {"ftp://example.com/", Deny},
      {"javascript:alert(1)", Deny},
      {"", Deny},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_navigation(c.url), c.verdict) << c.url;
}

class NavigationForwarding : public test::DesktopFixture {
 protected:

  std::vector<FakeHost::Event> open_requests() {
    std::vector<FakeHost::Event> found;
    for (const auto& event : host_.events()) {
      if (event.name == "browser://open-request") found.push_back(event);
    }
    return found;
  }
  // Lets the forwarder's thread post its closure, then runs it; waits for
  // `expected` forwarded requests, a little while at most.
  void settle(std::size_t expected) {
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      on_main([] {});
      if (open_requests().size() >= expected && i >= 5) return;
    }
  }
};

TEST_F(NavigationForwarding, WebAddressIsCancelledAndHandedToTheUiOnce) {
  EXPECT_FALSE(guard_navigation(app_, "main", "https://example.com/docs?q=1"));
  settle(1);
  const auto requests = open_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].window, "*");
  EXPECT_EQ(requests[0].payload, "https://example.com/docs?q=1");

  EXPECT_TRUE(guard_navigation(app_, "main", "http://quorvalent.localhost/index.html"));
  EXPECT_FALSE(guard_navigation(app_, "main", "file:///etc/passwd"));
  EXPECT_FALSE(guard_navigation(app_, "gone", "https://example.com/"));
  settle(2);
  EXPECT_EQ(open_requests().size(), 1u) << "nothing else is forwarded, and nothing for a window that is gone";
}

}  // namespace
}  // namespace qv
