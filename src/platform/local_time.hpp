#pragma once

namespace quenvar::platform {

struct localTime {
  int year, month, day, hour, minute, second;
};

// The wall-clock time in the machine's time zone.
localTime currentLocalTime();

} // namespace quenvar::platform
