// The service's life under the simulated control manager: the reports that
// reach it, the controls it answers, and how a failed report ends it.
#include "service/run_service.hpp"
#include "service/service_constants.hpp"
#include "service/service_records.hpp"
#include "support/fake_service_server.hpp"
#include "support/service_simulator.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <thread>

namespace quenvar::service {
namespace {

serviceStatus status(std::uint32_t state, std::uint32_t accepted = 0, std::uint32_t win32 = 0,
                     std::uint32_t specific = 0) {
  return {SERVICE_WIN32_OWN_PROCESS, state, accepted, win32, specific, 0, 0};
}

const serviceStatus startPending = status(SERVICE_START_PENDING);
const serviceStatus running = status(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
const serviceStatus stopPending = status(SERVICE_STOP_PENDING);
const serviceStatus stopped = status(SERVICE_STOPPED);

constexpr std::uint32_t unanswered = 0xFFFFFFFF;

// runService on a thread of its own, as the process's main thread runs it.
class hostedService : public ::testing::Test {
protected:
  void start() {
    host = std::thread([this] { runService(sim, servers.factory()); });
  }

  // The control handler's answer, or `unanswered` if it does not come.
  std::uint32_t control(std::uint32_t code) {
    auto answer = sim.sendControl(code);
    if (answer.wait_for(serviceSimulator::patience) != std::future_status::ready) return unanswered;
    return answer.get();
  }

  void TearDown() override {
    // Lets a test that failed half-way end all the same.
    servers.finishRequest();
    (void)sim.sendControl(SERVICE_CONTROL_STOP);
    sim.disconnect();
    if (host.joinable()) host.join();
  }

  serviceSimulator sim;
  fakeServers servers;
  std::thread host;
};

class stopControls : public hostedService, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(stopControls, aNormalLifeReportsEachStateOnceAndEndsWithExitCodesZero) {
  start();
  ASSERT_TRUE(sim.waitForReports(2));
  EXPECT_EQ(control(GetParam()), NO_ERROR);
  host.join();

  EXPECT_EQ(sim.reports(), (std::vector{startPending, running, stopPending, stopped}));
  EXPECT_EQ(servers.created(), 1);
  EXPECT_TRUE(servers.shutdownBegun());
  EXPECT_EQ(sim.dispatcherTable(), std::vector<std::u16string>{u"Quenvar"});
  // The one event of a normal life.
  const auto events = sim.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text(), "正在启动服务...");
  EXPECT_EQ(events[0].type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(events[0].category, 0);
  EXPECT_EQ(events[0].eventId, 1u);
  EXPECT_EQ(events[0].strings.size(), 1u);
  EXPECT_FALSE(events[0].withUserSid);
  EXPECT_EQ(events[0].rawDataSize, 0u);
  // The event source and the connection to the control manager are closed.
  EXPECT_EQ(sim.openHandles(), 0u);
  EXPECT_EQ(sim.calls().back(), "DeregisterEventSource");
}

INSTANTIATE_TEST_SUITE_P(stopAndShutdown, stopControls,
                         ::testing::Values(SERVICE_CONTROL_STOP, SERVICE_CONTROL_SHUTDOWN));

TEST_F(hostedService, onlyInterrogateIsAnsweredWithAReportAndEveryControlWithNoError) {
  struct row {
    std::uint32_t code;
    bool reports;
  };
  const row rows[] = {
      {SERVICE_CONTROL_INTERROGATE, true},
      {128, false}, // the user-defined range
      {200, false},
      {255, false},
      {2, false},   // SERVICE_CONTROL_PAUSE, not accepted
      {SERVICE_CONTROL_INTERROGATE, true},
      {SERVICE_CONTROL_INTERROGATE, true},
  };
  start();
  ASSERT_TRUE(sim.waitForReports(2));
  std::vector expected{startPending, running};
  for (const row& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(control(r.code), NO_ERROR);
    if (r.reports) expected.push_back(running);
  }
  // Controls reach Execute in the order they came, so all of them have had
  // their effect before the stop.
  EXPECT_EQ(control(SERVICE_CONTROL_STOP), NO_ERROR);
  host.join();
  expected.insert(expected.end(), {stopPending, stopped});
  EXPECT_EQ(sim.reports(), expected);
}

TEST_F(hostedService, controlsDuringTheShutdownAreAnsweredButDropped) {
  servers.holdRequest();
  start();
  ASSERT_TRUE(sim.waitForReports(2));
  EXPECT_EQ(control(SERVICE_CONTROL_STOP), NO_ERROR);
  ASSERT_TRUE(sim.waitForReports(3));
  // Execute takes no control while it shuts the server down: the first one
  // stays pending in the relay, the next waits in the control handler.
  EXPECT_EQ(control(SERVICE_CONTROL_INTERROGATE), NO_ERROR);
  auto waiting = sim.sendControl(SERVICE_CONTROL_INTERROGATE);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  servers.finishRequest();
  host.join();
  EXPECT_EQ(waiting.get(), NO_ERROR);
  EXPECT_EQ(sim.reports(), (std::vector{startPending, running, stopPending, stopped}));
}

TEST_F(hostedService, theControlHandlerStillAnswersAfterTheRelayHasEnded) {
  // The stopped report fails, so the control manager goes on sending
  // controls to a service whose relay is gone.
  sim.failCall("SetServiceStatus", ERROR_INVALID_DATA, 4);
  start();
  ASSERT_TRUE(sim.waitForReports(2));
  EXPECT_EQ(control(SERVICE_CONTROL_STOP), NO_ERROR);
  ASSERT_TRUE(sim.waitForServiceMainReturn());

  EXPECT_EQ(control(SERVICE_CONTROL_INTERROGATE), NO_ERROR);
  EXPECT_EQ(control(SERVICE_CONTROL_STOP), NO_ERROR);
  EXPECT_EQ(control(200), NO_ERROR);
  sim.disconnect();
  host.join();
  EXPECT_EQ(sim.reports(), (std::vector{startPending, running, stopPending}));
}

TEST_F(hostedService, aFailedControlHandlerRegistrationReportsNothingAndStartsNothing) {
  sim.failCall("RegisterServiceCtrlHandlerExW", ERROR_SERVICE_NOT_IN_EXE);
  start();
  ASSERT_TRUE(sim.waitForServiceMainReturn());
  EXPECT_TRUE(sim.reports().empty());
  EXPECT_EQ(servers.created(), 0);
  // The dispatcher waits for a stop that never comes, until the control
  // manager gives up on the process.
  sim.disconnect();
  host.join();
  EXPECT_EQ(sim.events().size(), 1u);
}

TEST_F(hostedService, aServingFailureIsOneErrorEventAndTheServiceStaysRunning) {
  servers.failServing("accept tcp [::]:22345: too many open files");
  start();
  ASSERT_TRUE(sim.waitForEvents(2));
  EXPECT_EQ(control(SERVICE_CONTROL_INTERROGATE), NO_ERROR);
  EXPECT_EQ(control(SERVICE_CONTROL_STOP), NO_ERROR);
  host.join();

  const auto events = sim.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].text(), "HTTP服务启动失败: accept tcp [::]:22345: too many open files");
  EXPECT_EQ(events[1].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[1].eventId, 1u);
  EXPECT_EQ(sim.reports(), (std::vector{startPending, running, running, stopPending, stopped}));
}

TEST_F(hostedService, aFailedEventChangesNothing) {
  sim.failCall("ReportEventW", ERROR_INVALID_HANDLE);
  start();
  ASSERT_TRUE(sim.waitForReports(2));
  EXPECT_EQ(control(SERVICE_CONTROL_STOP), NO_ERROR);
  host.join();
  EXPECT_EQ(sim.reports(), (std::vector{startPending, running, stopPending, stopped}));
  EXPECT_EQ(sim.openHandles(), 0u);
}

// A status report that the control manager refuses ends the relay: the
// service is reported stopped with the failure's code as a service-specific
// exit code, and nothing Execute does afterwards is reported.
struct failedReport {
  const char* name;
  unsigned nth; // which SetServiceStatus call fails
  std::uint32_t error;
  bool stop;    // send a stop after the running report
  std::vector<serviceStatus> expected;
  int serversBuilt; // none unless the start-pending report was accepted
  friend void PrintTo(const failedReport& r, std::ostream* os) { *os << r.name; }
};

class failedReports : public hostedService, public ::testing::WithParamInterface<failedReport> {};

TEST_P(failedReports, endTheServiceWithTheFailureAsItsExitCode) {
  const failedReport& row = GetParam();
  sim.failCall("SetServiceStatus", row.error, row.nth);
  start();
  if (row.stop) {
    ASSERT_TRUE(sim.waitForReports(2));
    EXPECT_EQ(control(SERVICE_CONTROL_STOP), NO_ERROR);
  }
  host.join();
  EXPECT_EQ(sim.reports(), row.expected);
  // Execute goes on from a send only once the report was accepted, and a
  // server it started has wound down.
  EXPECT_EQ(servers.created(), row.serversBuilt);
  EXPECT_EQ(servers.shutdownBegun(), row.serversBuilt == 1);
  EXPECT_EQ(sim.events().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    setServiceStatus, failedReports,
    ::testing::Values(
        failedReport{"startPending", 1, ERROR_ACCESS_DENIED, false, {status(SERVICE_STOPPED, 0, 1066, 5)}, 0},
        failedReport{"runningWithoutCode", 2, 0, false, {startPending, status(SERVICE_STOPPED, 0, 1066, 1064)}, 1},
        failedReport{"stopPending",
                     3,
                     ERROR_INVALID_HANDLE,
                     true,
                     {startPending, running, status(SERVICE_STOPPED, 0, 1066, 6)},
                     1}),
    [](const auto& info) { return std::string(info.param.name); });

// Once a refused report has ended the relay, the stopped report is the last
// thing the process does: the server Execute already started is shut down
// first, so nothing is served after it.
TEST_F(hostedService, aRefusedRunningReportStopsServingBeforeTheStoppedReport) {
  sim.failCall("SetServiceStatus", ERROR_INVALID_HANDLE, 2);
  servers.holdRequest();
  start();
  ASSERT_TRUE(servers.waitForShutdown(serviceSimulator::patience));
  EXPECT_FALSE(sim.waitForReports(2, std::chrono::milliseconds(200)))
      << "reported stopped while a request was still being served";
  servers.finishRequest();
  host.join();
  EXPECT_EQ(sim.reports(), (std::vector{startPending, status(SERVICE_STOPPED, 0, 1066, 6)}));
}

TEST(serviceStatusMapping, fillsEveryMemberFromTheReportAndTheExitRecord) {
  struct row {
    statusReport report;
    exitRecord exit;
    serviceStatus expected;
  };
  const row rows[] = {
      {{.State = SERVICE_RUNNING, .AcceptedControls = 5}, {}, status(SERVICE_RUNNING, 5)},
      // Only the nine lowest accepted-control bits reach the control manager.
      {{.State = SERVICE_RUNNING, .AcceptedControls = 0x3FF}, {}, status(SERVICE_RUNNING, 0x1FF)},
      {{.State = SERVICE_STOP_PENDING, .CheckPoint = 7, .WaitHint = 3000},
       {},
       {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOP_PENDING, 0, 0, 0, 7, 3000}},
      // Fields the control manager never sees stay out.
      {{.State = SERVICE_STOPPED, .ProcessId = 9, .Win32ExitCode = 8, .ServiceSpecificExitCode = 7}, {}, stopped},
      {{.State = SERVICE_STOPPED}, {true, 42}, status(SERVICE_STOPPED, 0, 1066, 42)},
      {{.State = SERVICE_STOPPED}, {false, 42}, status(SERVICE_STOPPED, 0, 42, 0)},
      {{.State = SERVICE_STOPPED}, {false, 0}, stopped},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(toServiceStatus(rows[i].report, rows[i].exit), rows[i].expected);
  }
}

} // namespace
} // namespace quenvar::service
