#include "service/company_service.hpp"
#include "service/event_log.hpp"
#include "service/service_constants.hpp"

#include <thread>

namespace quenvar::service {

namespace {

// Answers controls until a stop or a shutdown control, or until the relay is
// gone.
void answerControls(requestStream& r, statusStream& changes) {
  for (;;) {
    const auto c = r.receive();
    if (!c) return;
    switch (c->ControlCode) {
    case SERVICE_CONTROL_INTERROGATE:
      if (!changes.send(c->CurrentStatus)) return;
      break;
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      return;
    default:
      break; // user-defined and other controls change nothing
    }
  }
}

} // namespace

companyService::companyService(win32Seam& seam, eventSourceHandle eventLog, serverFactory makeServer)
    : elog(eventLog), seam_(seam), makeServer_(std::move(makeServer)) {}

executeResult companyService::Execute(const std::vector<std::string>& args, requestStream& r, statusStream& changes) {
  if (!changes.send({.State = SERVICE_START_PENDING})) return {false, 0};
  server = makeServer_();
  std::thread serving([this] { serve(); });
  // Running is reported as soon as the serving task exists, before the
  // listener is bound.
  if (changes.send({.State = SERVICE_RUNNING, .AcceptedControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN}))
    answerControls(r, changes);
  // Stop-pending accepts no control: a control arriving during the shutdown
  // stays pending in the relay and is dropped when Execute returns.
  (void)changes.send({.State = SERVICE_STOP_PENDING});
  server->shutdown();
  // Serving has ended with the server-closed error (or ended earlier), so
  // this does not wait for long.
  serving.join();
  return {false, 0};
}

void companyService::serve() {
  const servingEnd ended = server->listenAndServe();
  if (ended.serverClosed) return;
  // Nothing else follows: no status report, no retry; the service stays
  // running until it is stopped.
  (void)reportEvent(seam_, elog, EVENTLOG_ERROR_TYPE, serviceEventId, "HTTP服务启动失败: " + ended.description);
}

} // namespace quenvar::service
