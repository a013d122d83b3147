// The pipe's requests against a peer that takes them and never answers.
#include <gtest/gtest.h>

#include <QtNetwork/QLocalSocket>

#include <string>
#include <vector>

#include "client/core/core_service.hpp"
#include "client/core/tests/await.hpp"
#include "client/core/tests/core_fixture.hpp"
#include "client/models/common_print.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::core::test {
namespace {

using namespace std::chrono_literals;

// A request whose reply never comes is named in the log once, when its
// notice time has passed, and still ends at its own bound; one answered
// in time is not named.
TEST(CoreServiceReplies, ARequestWithoutAReplyIsNamedLongBeforeItsBound) {
  testsupport::TempDir dir("core-service");
  CoreServiceOptions o{"/nonexistent", dir.Path(), dir.Join("p.sock"), nullptr};
  o.slowReplyNotice = 100ms;
  CoreService service(o);
  ASSERT_TRUE(service.Init());
  // A start makes the secret requests carry; its program does not exist.
  EXPECT_FALSE(Await(service.Start()));
  QLocalSocket silent;
  silent.connectToServer(QString::fromStdString(dir.Join("p.sock")));
  ASSERT_TRUE(SpinUntil([&] { return service.IsConnected(); }, 5s));

  std::vector<std::string> notices;
  CommonPrint::Instance().Attach([&](Log l) {
    if (l.payload.find("has no reply") != std::string::npos) notices.push_back(l.payload);
  });
  struct Case {
    std::chrono::milliseconds bound;
    std::size_t notices;
  } cases[] = {{1000ms, 1}, {50ms, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound.count());
    notices.clear();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Await(service.Call(ActionMethod::kGetProxies, nullptr, c.bound)), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.bound);
    ASSERT_EQ(notices.size(), c.notices);
    if (c.notices > 0) {
      EXPECT_EQ(notices[0].rfind("[APP] Core getProxies (getProxies#", 0), 0u) << notices[0];
      EXPECT_NE(notices[0].find(") has no reply after 100 ms; waiting up to 1000 ms"), std::string::npos)
          << notices[0];
    }
  }
  CommonPrint::Instance().Detach();
  EXPECT_EQ(service.WaitingCalls(), 0u);
}

}  // namespace
}  // namespace talvane::core::test
