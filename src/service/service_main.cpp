#include "service/service_main.hpp"

#include "service/relay.hpp"
#include "service/service_constants.hpp"
#include "service/utf16.hpp"

#include <memory>
#include <thread>

namespace quenvar::service {

void serviceMain(win32Seam& seam, companyService& service, const std::vector<std::u16string>& args) {
  // The control handler may still be called after this returns, until the
  // dispatcher does; it shares the relay, which answers at once once ended.
  auto link = std::make_shared<relay>();
  const auto status = seam.RegisterServiceCtrlHandlerExW(
      std::u16string(svcName),
      [link](std::uint32_t control, std::uint32_t eventType, void* eventData, void*) -> std::uint32_t {
        link->handOver(control, eventType, eventData);
        return NO_ERROR;
      },
      nullptr);
  if (!status) return;

  std::vector<std::string> startArgs;
  for (const auto& a : args) startArgs.push_back(toUtf8(a));
  std::thread executeTask([&service, link, startArgs = std::move(startArgs)] {
    requestStream r(*link);
    statusStream changes(*link);
    link->executeReturned(service.Execute(startArgs, r, changes));
  });

  const exitRecord exit =
      link->run([&](const statusReport& report) { return seam.SetServiceStatus(*status, toServiceStatus(report, {})); });
  // Execute has returned, unless a report failed: then its hand-offs fail at
  // once and it shuts down a server it started. The stopped report comes
  // last, since the process may be ended at any moment after it.
  executeTask.join();
  // Nothing is left to tell of a failed last report.
  (void)seam.SetServiceStatus(*status, toServiceStatus({.State = SERVICE_STOPPED}, exit));
}

} // namespace quenvar::service
