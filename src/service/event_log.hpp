#pragma once
// The service host's only report channel: the Windows event log, source
// "Quenvar". The source is never installed (no registry entry, no message
// file), so each event carries its whole text as its one insertion string.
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
