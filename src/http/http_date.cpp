#include "http/http_date.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace quenvar::http {

namespace {

std::array<char, 32> formatDate(std::time_t t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Civil date from days since the epoch, so no non-reentrant gmtime is needed.
  const long long secs = static_cast<long long>(t);
  long long z = secs / 86400;
  const int secOfDay = static_cast<int>(secs % 86400);
  const int weekday = static_cast<int>((z + 4) % 7);
  z += 719468;
  const long long era = z / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = static_cast<long long>(yoe) + era * 400 + (month <= 2);

  std::array<char, 32> out{};
  std::snprintf(out.data(), out.size(), "%s, %02u %s %04lld %02d:%02d:%02d GMT", days[weekday], day,
                months[month - 1], year, secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60);
  return out;
}

} // namespace

std::string_view currentHttpDate() {
  thread_local std::time_t cachedAt = -1;
  thread_local std::array<char, 32> text{};
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cachedAt) {
    text = formatDate(now);
    cachedAt = now;
  }
  return std::string_view(text.data());
}

} // namespace quenvar::http
