#pragma once
#include <string_view>

namespace quenvar::http {

// The current time as an IMF-fixdate ("Wed, 16 Dec 2026 22:40:59 GMT"),
// formatted at most once a second per thread. The view stays valid until the
// calling thread asks again.
std::string_view currentHttpDate();

} // namespace quenvar::http
