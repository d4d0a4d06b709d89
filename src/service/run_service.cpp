#include "service/run_service.hpp"

#include "service/company_service.hpp"
#include "service/error_description.hpp"
#include "service/event_log.hpp"
#include "service/service_constants.hpp"

namespace quenvar::service {

std::unique_ptr<serviceServer> runService(win32Seam& seam, serverFactory makeServer) {
  const auto elog = openEventLog(seam);
  if (!elog) return nullptr;
  companyService service(seam, *elog, std::move(makeServer));
  (void)reportEvent(seam, *elog, EVENTLOG_INFORMATION_TYPE, serviceEventId, "正在启动服务...");
  if (const auto ran = service.Run(); !ran)
    (void)reportEvent(seam, *elog, EVENTLOG_ERROR_TYPE, serviceEventId,
                      "服务启动失败: " + describeError(seam, ran.error().code));
  closeEventLog(seam, *elog);
  return std::move(service.server);
}

} // namespace quenvar::service
