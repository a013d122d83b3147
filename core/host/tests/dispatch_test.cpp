// The dispatcher's table in this process: which methods run under the core
// lock, the bytes of the replies its handlers write, the gate before every
// method, and the silence for a name the table does not hold.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "core/host/action.hpp"
#include "core/host/server.hpp"
#include "core/host/tests/pipe_client.hpp"
#include "pipe/actions.hpp"

namespace talvane::core {
namespace {

using namespace std::chrono_literals;

TEST(DispatchTable, TheCoreLockGoesWithTheMethodsThatTakeIt) {
  const std::set<std::string_view> locked = {
      "initVorta",        "setupConfig",          "updateConfig",        "getProxies",
      "changeProxy",      "getConnections",       "closeConnections",    "closeConnection",
      "resetConnections", "getExternalProviders", "getExternalProvider", "sideLoadExternalProvider",
      "getCountryCode",   "startListener",        "stopListener",
  };
  for (std::string_view m : pipe::kMethodNames) EXPECT_EQ(TakesCoreLock(m), locked.contains(m)) << m;
  EXPECT_FALSE(TakesCoreLock("GetProxies"));
  EXPECT_FALSE(TakesCoreLock("noSuchMethod"));
}

// The host serving a pipe; the test hands its requests to the dispatcher
// itself, on its own thread, so the order of the replies is known.
class DirectDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::thread([this] {
      (void)startServer(pipe_.path(), [](Action a, ActionResult r) { handleAction(a, std::move(r)); });
    });
    ASSERT_TRUE(pipe_.Accept());
    // Answered once the host writes to this pipe.
    ASSERT_EQ(pipe_.Call("getIsInit"), false);
  }
  void TearDown() override {
    SetStartSecret("");
    pipe_.Close();
    server_.join();
  }
  // Runs one request; its id is returned.
  std::string Run(const std::string& method, const Json& data = nullptr, const std::string& auth = "") {
    const std::string id = "direct:" + method + "#" + std::to_string(++seq_);
    ActionResult reply;
    reply.id = id;
    reply.method = method;
    handleAction(Action{id, method, data, auth}, reply);
    return id;
  }
  std::string Raw(const std::string& id) {
    if (!pipe_.WaitReply(id, 20s)) return "no reply";
    return pipe_.RawReply(id);
  }

  host_test::PipeServer pipe_;
  std::thread server_;
  int seq_ = 0;
};

std::string Rep(const std::string& id, const std::string& method, const std::string& data, int code = 0) {
  return R"({"id":")" + id + R"(","method":")" + method + R"(","data":)" + data + R"(,"code":)" +
         std::to_string(code) + "}";
}

// Methods that need no configuration, in each form of reply the table has.
TEST_F(DirectDispatch, HandlersWriteTheirRepliesInTheTablesForm) {
  struct Case {
    std::string method;
    Json data;
    std::string want;
  };
  const Case cases[] = {
      {"getIsInit", nullptr, "false"},
      {"initVorta", "not json", "false"},
      {"getTraffic", true, R"("{\"down\":0,\"up\":0}")"},
      {"getTotalTraffic", false, R"("{\"down\":0,\"up\":0}")"},
      {"changeProxy", R"({"group-name":"none","proxy-name":"a"})", R"("Not found group")"},
      {"closeConnection", "none", "false"},
      {"getExternalProvider", "none", R"("")"},
      {"updateExternalProvider", "none", R"("external provider is not exist")"},
      {"setupConfig", R"({"selected-map":{}})", R"("not initialized")"},
      {"stopLog", nullptr, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.data.dump());
    const std::string id = Run(c.method, c.data);
    EXPECT_EQ(Raw(id), Rep(id, c.method, c.want));
  }
}

// A name the table does not hold gets no reply: the next request's reply,
// sent after it, is there first.
TEST_F(DirectDispatch, UnknownNamesGetNoReply) {
  for (const std::string name : {"GetProxies", "noSuchMethod", "message", ""}) {
    SCOPED_TRACE(name);
    const std::string unknown = Run(name);
    const std::string next = Run("getIsInit");
    EXPECT_EQ(Raw(next), Rep(next, "getIsInit", "false"));
    EXPECT_TRUE(pipe_.Replies(unknown).empty());
  }
}

// With a secret in force every request without it is refused before its
// name is looked up, an unknown name included.
TEST_F(DirectDispatch, TheGateComesBeforeTheTable) {
  SetStartSecret("s3cret");
  for (const std::string name : {"getIsInit", "initVorta", "noSuchMethod"}) {
    SCOPED_TRACE(name);
    for (const std::string auth : {"", "other", "s3cre"}) {
      const std::string id = Run(name, nullptr, auth);
      EXPECT_EQ(Raw(id), Rep(id, name, R"("unauthorized")", -1));
    }
  }
  const std::string id = Run("getIsInit", nullptr, "s3cret");
  EXPECT_EQ(Raw(id), Rep(id, "getIsInit", "false"));
}

// A fault inside a handler is the guard's reply, under the same id.
TEST_F(DirectDispatch, AFaultInAHandlerIsTheGuardsReply) {
  const std::string id = Run("getTraffic", "true");
  const std::string panic = R"("internal panic: interface conversion: interface {} is string, not bool")";
  EXPECT_EQ(Raw(id), Rep(id, "getTraffic", panic, -1));
}

}  // namespace
}  // namespace talvane::core
