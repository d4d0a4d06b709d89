#pragma once

namespace quenvar::platform {

// On POSIX systems SO_REUSEADDR only lets a restarted server bind while old
// connections linger in TIME_WAIT. On Windows it would let a second process
// take a port that is in use, so it stays off there.
#ifdef _WIN32
inline constexpr bool reuseAddressOnListen = false;
#else
inline constexpr bool reuseAddressOnListen = true;
#endif

} // namespace quenvar::platform
