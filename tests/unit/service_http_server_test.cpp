// The service with the real HTTP server on loopback: what a taken port, a
// request and a stop during a request do to the service's reports.
#include "http/server.hpp"
#include "service/api_server.hpp"
#include "service/run_service.hpp"
#include "service/service_constants.hpp"
#include "support/raw_client.hpp"
#include "support/request_gate.hpp"
#include "support/service_simulator.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace quenvar::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Keeps the states alone, so that a test can compare the order of the reports without their exit
// codes and accepted controls.
std::vector<std::uint32_t> states(const std::vector<serviceStatus>& reports) {
  std::vector<std::uint32_t> out;
  for (const auto& r : reports) out.push_back(r.dwCurrentState);
  return out;
}

// Gives 0xFFFFFFFF when no answer comes within the simulator's patience, so a handler that hangs
// fails the comparison with NO_ERROR instead of blocking the test. The future is taken by value
// because get() uses it up.
std::uint32_t answer(std::future<std::uint32_t> f) {
  return f.wait_for(serviceSimulator::patience) == std::future_status::ready ? f.get() : 0xFFFFFFFF;
}

// runService on a thread of its own, with the port its server bound.
class servedService : public ::testing::Test {
protected:
  void start(serverFactory factory) {
    // The factory is copied into the closure, since the parameter ends with start() while the
    // thread runs on.
    host = std::thread([this, factory] { runService(sim, factory); });
  }

  // Passes the port from the server's side to the test. A promise takes one value, so a fixture
  // serves for one bound server.
  listeningHook portHook() {
    return [this](std::uint16_t p) { bound.set_value(p); };
  }

  // Can be called once per test, as a second get_future() on the same promise throws. 0 means that
  // no port was reported in time, which the tests rule out before they connect.
  std::uint16_t boundPort() {
    auto f = bound.get_future();
    return f.wait_for(serviceSimulator::patience) == std::future_status::ready ? f.get() : 0;
  }

  // Also runs after a failed ASSERT has left a test early. The stop and the disconnect come before
  // the join, so that runService has a reason to return; a thread still joinable when destroyed
  // would end the whole test program.
  void TearDown() override {
    (void)sim.sendControl(SERVICE_CONTROL_STOP);
    sim.disconnect();
    if (host.joinable()) host.join();
  }

  serviceSimulator sim;
  std::promise<std::uint16_t> bound;
  std::thread host;
};

TEST_F(servedService, servesCorsHandlerDirectlyUntilStopped) {
  // Port 0 lets the system pick a free port, so the hook is the way to learn which one to call.
  start(apiServerFactory(0, portHook()));
  const std::uint16_t port = boundPort();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(sim.waitForReports(2));

  const auto reply = test::fetchOnce(port, "GET /hello HTTP/1.1\r\nHost: x\r\nOrigin: https://app.example\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(reply->body, "{\"message\":\"Hello, World!\"}\n");

  EXPECT_EQ(answer(sim.sendControl(SERVICE_CONTROL_STOP)), NO_ERROR);
  host.join();
  EXPECT_TRUE(test::waitForPortFree(port, 10s));
  EXPECT_EQ(states(sim.reports()),
            (std::vector{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
  // The server-closed end of serving is no failure.
  EXPECT_EQ(sim.events().size(), 1u);
}

TEST_F(servedService, aTakenPortIsOneErrorEventAndTheServiceStaysRunningUntilStopped) {
  // Lives to the end of the test, so the port stays taken for as long as the service runs.
  http::server occupant({});
  ASSERT_FALSE(occupant.listen(0));
  const std::uint16_t port = occupant.port();

  start(apiServerFactory(port));
  ASSERT_TRUE(sim.waitForEvents(2));
  ASSERT_TRUE(sim.waitForReports(2));
  // The answer to this control is the second of the two running reports expected below: the failed
  // listen adds an event but no report.
  EXPECT_EQ(answer(sim.sendControl(SERVICE_CONTROL_INTERROGATE)), NO_ERROR);
  EXPECT_EQ(answer(sim.sendControl(SERVICE_CONTROL_STOP)), NO_ERROR);
  host.join();

  const auto events = sim.events();
  ASSERT_EQ(events.size(), 2u);
  // The comparison stops at the prefix because the words after it come from the system and differ
  // between platforms.
  const std::string prefix = "HTTP服务启动失败: listen tcp :" + std::to_string(port) + ": bind: ";
  EXPECT_EQ(events[1].text().substr(0, prefix.size()), prefix);
  EXPECT_GT(events[1].text().size(), prefix.size()); // the system's message follows
  EXPECT_EQ(events[1].type, EVENTLOG_ERROR_TYPE);
  const auto reports = sim.reports();
  EXPECT_EQ(states(reports), (std::vector{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_RUNNING,
                                          SERVICE_STOP_PENDING, SERVICE_STOPPED}));
  EXPECT_EQ(reports.back().dwWin32ExitCode, 0u);
  EXPECT_EQ(reports.back().dwServiceSpecificExitCode, 0u);
}

// "/gate" answers once the test opens the gate.
using gate = quenvar::test::requestGate;

http::handler gatedHandler(gate& g) {
  return [&g](http::replyWriter& w, http::request&) -> asio::awaitable<void> {
    co_await g.pass();
    co_await w.write("gate passed");
  };
}

// Polls every 2 ms for a condition that nothing signals. The condition is tested before the
// deadline, so one that already holds returns true without sleeping.
bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + serviceSimulator::patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST_F(servedService, aStopStaysStopPendingUntilTheRequestInProgressIsAnswered) {
  gate g;
  start(httpServerFactory([&g] { return gatedHandler(g); }, 0, portHook()));
  const std::uint16_t port = boundPort();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(sim.waitForReports(2));
  test::rawClient caller(port);
  ASSERT_TRUE(caller.send("GET /gate HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The stop must find the request inside the handler; sent earlier, it could close the server
  // before there was a request to wait for.
  ASSERT_TRUE(waitUntil([&] { return g.entered == 1; }));

  EXPECT_EQ(answer(sim.sendControl(SERVICE_CONTROL_STOP)), NO_ERROR);
  ASSERT_TRUE(sim.waitForReports(3));
  // No new connection once the stop has begun, while the request goes on.
  EXPECT_TRUE(test::waitForPortFree(port, 10s));
  // The port is already free, yet the stopped report is still missing: the closed gate holds it
  // back.
  EXPECT_EQ(states(sim.reports()), (std::vector{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING}));

  g.open = true;
  const auto reply = caller.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "gate passed");
  EXPECT_TRUE(caller.waitForClose());
  host.join();
  const auto reports = sim.reports();
  ASSERT_EQ(reports.size(), 4u);
  // Whole records are compared here, so accepted controls, exit codes, check point and wait hint
  // must all be zero too.
  EXPECT_EQ(reports[2], (serviceStatus{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOP_PENDING, 0, 0, 0, 0, 0}));
  EXPECT_EQ(reports[3], (serviceStatus{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0}));
}

} // namespace
} // namespace quenvar::service
