#include "service/event_log.hpp"

#include "service/utf16.hpp"

namespace quenvar::service {

win32Result<eventSourceHandle> openEventLog(win32Seam& seam) { return seam.RegisterEventSourceW(std::nullopt, u"Quenvar"); }

win32Result<void> reportEvent(win32Seam& seam, eventSourceHandle elog, std::uint16_t type, std::uint32_t eventId,
                              std::string_view text) {
  return seam.ReportEventW(elog, type, 0, eventId, nullptr, {toUtf16(text)}, {});
}

void closeEventLog(win32Seam& seam, eventSourceHandle elog) {
  // Nothing is left to report a failure to.
  (void)seam.DeregisterEventSource(elog);
}

} // namespace quenvar::service
