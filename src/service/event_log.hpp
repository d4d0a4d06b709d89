#pragma once
// The service host's only report channel: the Windows event log, source
// "Quenvar". The program never installs the source (it writes no registry
// entry), so each event carries its whole text as its one insertion string.
// The installer registers the source with the program's own message table
// (service/event_messages.mc: id 1 is "%1" alone), so the Event Viewer shows
// that text as it is; without the registration it shows the same text after
// its note that the source has no description for the id.
#include "service/win32_seam.hpp"

#include <cstdint>
#include <string_view>

namespace quenvar::service {

inline constexpr std::uint32_t serviceEventId = 1;

// RegisterEventSourceW for "Quenvar" on the local machine.
win32Result<eventSourceHandle> openEventLog(win32Seam& seam);

// One event of the given type, category 0, with `text` as its insertion
// string and no user SID or raw data. Every caller ignores the result.
win32Result<void> reportEvent(win32Seam& seam, eventSourceHandle elog, std::uint16_t type, std::uint32_t eventId,
                              std::string_view text);

void closeEventLog(win32Seam& seam, eventSourceHandle elog);

} // namespace quenvar::service
