#pragma once
// companyService: the service object of service mode. One exists per
// process, created by runService; it is the handler the service dispatcher
// runs.
#include "service/relay.hpp"
#include "service/service_records.hpp"
#include "service/service_server.hpp"
#include "service/win32_seam.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar::service {

inline constexpr std::u16string_view svcName = u"Quenvar";

class companyService {
public:
  companyService(win32Seam& seam, eventSourceHandle eventLog, serverFactory makeServer);

  // The open event source "Quenvar"; set at creation, only read afterwards,
  // shared by the dispatcher's threads and the serving task without a lock.
  const eventSourceHandle elog;
  // The HTTP server of service mode: set by Execute before the serving task
  // starts, then only read (by that task and by the stop path).
  std::unique_ptr<serviceServer> server;

  // Registers "Quenvar" when it cannot be opened, then runs the service
  // dispatcher; blocks for the service's whole life. The error is the
  // failing call's Win32 error.
  win32Result<void> Run();

  // The control loop the dispatcher starts: reports start-pending, starts
  // serving, reports running, answers controls until stop or shutdown, then
  // reports stop-pending and shuts the server down. The arguments are
  // ignored. Should the relay end first (a status report was refused), its
  // hand-offs fail: Execute builds no server after a refused start-pending
  // report, and shuts down one it started.
  executeResult Execute(const std::vector<std::string>& args, requestStream& r, statusStream& changes);

private:
  void serve();

  win32Seam& seam_;
  serverFactory makeServer_;
};

} // namespace quenvar::service
