// Service start-up against the simulated control manager and event log: the
// registration of "Quenvar", and every way start-up can fail.
#include "service/error_description.hpp"
#include "service/run_service.hpp"
#include "service/service_constants.hpp"
#include "support/fake_service_server.hpp"
#include "support/service_simulator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace quenvar::service {
namespace {

using callList = std::vector<std::string>;

// Differs from the configuration the service creates for itself in display name, start type and
// path, so overwriting any of these would show in the test.
serviceConfig existingConfig() {
  serviceConfig c;
  c.serviceName = u"Quenvar";
  c.displayName = u"Installed by hand";
  c.serviceType = SERVICE_WIN32_OWN_PROCESS;
  c.startType = 3; // SERVICE_DEMAND_START
  c.binaryPathName = u"C:\\Tools\\quenvar.exe --flag";
  return c;
}

// Runs the service from start to stop on the simulator.
void liveOnce(serviceSimulator& sim) {
  fakeServers servers;
  std::thread host([&] { runService(sim, servers.factory()); });
  // The two reports are start pending and running.
  const bool reachedRunning = sim.waitForReports(2);
  // An EXPECT, because an ASSERT would return here and destroy the thread while it is still
  // joinable, which ends the program.
  EXPECT_TRUE(reachedRunning);
  (void)sim.sendControl(SERVICE_CONTROL_STOP);
  // Without a running service the stop may have no one to act on it, so the disconnect makes sure
  // the join below comes to an end.
  if (!reachedRunning) sim.disconnect();
  host.join();
}

// The calls made before the first call of `pivot`.
callList callsBefore(const callList& all, const std::string& pivot) {
  // If the pivot was never called, find gives the end and the whole list is returned, so a
  // comparison with a shorter list fails.
  const auto at = std::find(all.begin(), all.end(), pivot);
  return {all.begin(), at};
}

TEST(serviceStartUp, withoutAnEventLogItEndsAtOnceAndContactsNoControlManager) {
  serviceSimulator sim;
  fakeServers servers;
  sim.failCall("RegisterEventSourceW", ERROR_ACCESS_DENIED);
  // Runs on the test's own thread: the failure comes before the dispatcher, so no stop is needed
  // to make the call return.
  runService(sim, servers.factory());
  EXPECT_EQ(sim.calls(), callList{"RegisterEventSourceW"});
  EXPECT_TRUE(sim.events().empty());
}

TEST(serviceRegistration, aMissingServiceIsCreatedWithTheFixedConfigurationBeforeTheDispatcherRuns) {
  serviceSimulator sim;
  liveOnce(sim);

  const auto created = sim.service(u"Quenvar");
  ASSERT_TRUE(created);
  const serviceConfig& c = created->config;
  EXPECT_EQ(c.displayName, u"Quenvar Service");
  EXPECT_EQ(c.desiredAccess, 0xF01FFu);
  EXPECT_EQ(c.serviceType, 0x10u);
  EXPECT_EQ(c.startType, 2u);
  EXPECT_EQ(c.errorControl, 0u);
  // Quoted whole, the environment reference left for Windows to expand.
  EXPECT_EQ(c.binaryPathName, u"\"%ProgramFiles%\\Quenvar\\quenvar.exe\"");
  EXPECT_FALSE(c.loadOrderGroup);
  EXPECT_EQ(c.tagId, nullptr);
  EXPECT_FALSE(c.dependencies);
  EXPECT_FALSE(c.serviceStartName); // LocalSystem
  EXPECT_FALSE(c.password);
  EXPECT_EQ(created->description, u"提供企业信息查询服务");

  // Only the calls up to the handler's registration are compared. The single CloseServiceHandle
  // among them is for the new service; the handle of the control manager stays open while the
  // dispatcher runs, and the count of open handles at the end shows that it was closed as well.
  EXPECT_EQ(callsBefore(sim.calls(), "RegisterServiceCtrlHandlerExW"),
            (callList{"RegisterEventSourceW", "ReportEventW", "OpenSCManagerW", "OpenServiceW", "CreateServiceW",
                      "ChangeServiceConfig2W", "CloseServiceHandle", "StartServiceCtrlDispatcherW"}));
  EXPECT_EQ(sim.events().size(), 1u);
  EXPECT_EQ(sim.openHandles(), 0u);
}

TEST(serviceRegistration, anExistingServiceIsOpenedClosedAndLeftAsItIs) {
  serviceSimulator sim;
  sim.addService(existingConfig(), u"old words");
  liveOnce(sim);

  const auto kept = sim.service(u"Quenvar");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->config.displayName, u"Installed by hand");
  EXPECT_EQ(kept->config.binaryPathName, u"C:\\Tools\\quenvar.exe --flag");
  EXPECT_EQ(kept->description, u"old words");
  // Neither CreateServiceW nor ChangeServiceConfig2W may appear: once the open succeeds, the
  // service handle is closed and the dispatcher started.
  EXPECT_EQ(callsBefore(sim.calls(), "RegisterServiceCtrlHandlerExW"),
            (callList{"RegisterEventSourceW", "ReportEventW", "OpenSCManagerW", "OpenServiceW", "CloseServiceHandle",
                      "StartServiceCtrlDispatcherW"}));
  EXPECT_EQ(sim.reports().back().dwCurrentState, SERVICE_STOPPED);
}

// Each way Run fails: the information event, then one error event with the
// failure's description; the dispatcher never serves, and every handle is
// closed again.
struct startFailure {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique in the table.
  const char* name;
  // Prepares a fresh simulator before runService is called on it.
  std::function<void(serviceSimulator&)> setUp;
  // The complete sequence of calls in order, clean-up included, so an added or moved call in the
  // start-up code has to be entered here too.
  callList calls;
  std::string event;
  bool registered; // "Quenvar" exists afterwards
};

class startFailures : public ::testing::TestWithParam<startFailure> {};

// No thread and no stop are needed, since each row makes runService return by itself.
TEST_P(startFailures, endWithOneErrorEventDescribingTheFailure) {
  const startFailure& row = GetParam();
  serviceSimulator sim;
  fakeServers servers;
  row.setUp(sim);
  runService(sim, servers.factory());

  EXPECT_EQ(sim.calls(), row.calls);
  const auto events = sim.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text(), "正在启动服务...");
  EXPECT_EQ(events[1].text(), row.event);
  EXPECT_EQ(events[1].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[1].category, 0);
  EXPECT_EQ(events[1].eventId, 1u);
  EXPECT_EQ(sim.service(u"Quenvar").has_value(), row.registered);
  EXPECT_TRUE(sim.reports().empty());
  EXPECT_EQ(servers.created(), 0);
  EXPECT_EQ(sim.openHandles(), 0u);
}

// The calls show how far each start came. FormatMessageW appears once when the US English message
// exists and twice when the default language has to be asked as well. CloseServiceHandle is
// missing when no manager was opened, appears once when only the manager was, and twice when a
// service handle was also obtained.
INSTANTIATE_TEST_SUITE_P(
    run, startFailures,
    ::testing::Values(
        startFailure{"openSCManager",
                     [](serviceSimulator& sim) {
                       // The message is set with its line break and expected without it, so the
                       // row also covers the trimming.
                       sim.failCall("OpenSCManagerW", ERROR_ACCESS_DENIED);
                       sim.setMessage(ERROR_ACCESS_DENIED, 0x409, u"Access is denied.\r\n");
                     },
                     {"RegisterEventSourceW", "ReportEventW", "OpenSCManagerW", "FormatMessageW", "ReportEventW",
                      "DeregisterEventSource"},
                     "服务启动失败: Access is denied.",
                     false},
        // A service that exists but cannot be opened with full access: the
        // creation fails because it exists, and that error is reported.
        startFailure{"createService",
                     [](serviceSimulator& sim) {
                       // The service has to exist in the simulator, or CreateServiceW would
                       // succeed after the refused open and the start would go on.
                       sim.addService(existingConfig());
                       sim.failCall("OpenServiceW", ERROR_ACCESS_DENIED);
                       sim.setMessage(ERROR_SERVICE_EXISTS, 0x409, u"The specified service already exists.\r\n");
                     },
                     {"RegisterEventSourceW", "ReportEventW", "OpenSCManagerW", "OpenServiceW", "CreateServiceW",
                      "CloseServiceHandle", "FormatMessageW", "ReportEventW", "DeregisterEventSource"},
                     "服务启动失败: The specified service already exists.",
                     true},
        // The service just created is deleted again.
        startFailure{"changeServiceConfig2",
                     [](serviceSimulator& sim) { sim.failCall("ChangeServiceConfig2W", ERROR_INVALID_PARAMETER); },
                     {"RegisterEventSourceW", "ReportEventW", "OpenSCManagerW", "OpenServiceW", "CreateServiceW",
                      "ChangeServiceConfig2W", "DeleteService", "CloseServiceHandle", "CloseServiceHandle",
                      "FormatMessageW", "FormatMessageW", "ReportEventW", "DeregisterEventSource"},
                     "服务启动失败: winapi error #87",
                     false},
        // Started by hand rather than by the control manager.
        startFailure{"startServiceCtrlDispatcher",
                     [](serviceSimulator& sim) {
                       // The message is set for language 0 alone, so the first lookup misses and
                       // the second finds it. The service was registered before the dispatcher
                       // failed, and it stays registered.
                       sim.failCall("StartServiceCtrlDispatcherW", ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
                       sim.setMessage(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, 0, u"服务进程无法连接到服务控制器。\r\n");
                     },
                     {"RegisterEventSourceW", "ReportEventW", "OpenSCManagerW", "OpenServiceW", "CreateServiceW",
                      "ChangeServiceConfig2W", "CloseServiceHandle", "StartServiceCtrlDispatcherW",
                      "CloseServiceHandle", "FormatMessageW", "FormatMessageW", "ReportEventW",
                      "DeregisterEventSource"},
                     "服务启动失败: 服务进程无法连接到服务控制器。",
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

// Each row sets up to two messages for the code 4242 and leaves the others out, so that their
// lookup fails.
TEST(errorDescription, isTheSystemMessageInUsEnglishThenTheDefaultLanguageElseTheCode) {
  const std::u16string longest(299, u'x'); // with its terminating zero, it fills the buffer of 300
  struct row {
    std::optional<std::u16string> english;
    std::optional<std::u16string> fallback;
    std::string expected;
  };
  // The last two rows sit on either side of the buffer's limit: 299 characters and the zero fill
  // 300 exactly, while 300 characters need 301, so that lookup fails and the default language's
  // text is used.
  const row rows[] = {
      {u"Access is denied.\r\n", u"拒绝访问。\r\n", "Access is denied."},
      {std::nullopt, u"拒绝访问。\r\n", "拒绝访问。"},
      {std::nullopt, std::nullopt, "winapi error #4242"},
      // Only trailing line breaks go.
      {u"Line one.\r\nLine two.\r\n\r\n\n", std::nullopt, "Line one.\r\nLine two."},
      {longest, std::nullopt, std::string(299, 'x')},
      {longest + u"x", u"short", "short"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    // A new simulator for each row, so that no message of an earlier row can answer a lookup that
    // should fail.
    serviceSimulator sim;
    if (rows[i].english) sim.setMessage(4242, 0x409, *rows[i].english);
    if (rows[i].fallback) sim.setMessage(4242, 0, *rows[i].fallback);
    EXPECT_EQ(describeError(sim, 4242), rows[i].expected);
  }
}

} // namespace
} // namespace quenvar::service
