#pragma once
// The Windows API's numbers that the service host uses, under the Windows
// API's own names, for every build: the service logic and its simulator
// compile on Linux as well.
//
// <windows.h> defines the same names as macros (Asio pulls it into every file
// that uses the network on Windows). Each name is saved, undefined while the
// constants are declared and restored afterwards, so this header works in
// any order with <windows.h>. Where the macros are in force the unqualified
// names expand to them, with the same values; so use the names unqualified.
#include <cstdint>

#ifdef _WIN32
#pragma push_macro("SERVICE_STOPPED")
#pragma push_macro("SERVICE_START_PENDING")
#pragma push_macro("SERVICE_STOP_PENDING")
#pragma push_macro("SERVICE_RUNNING")
#pragma push_macro("SERVICE_CONTROL_STOP")
#pragma push_macro("SERVICE_CONTROL_INTERROGATE")
#pragma push_macro("SERVICE_CONTROL_SHUTDOWN")
#pragma push_macro("SERVICE_ACCEPT_STOP")
#pragma push_macro("SERVICE_ACCEPT_SHUTDOWN")
#pragma push_macro("SERVICE_WIN32_OWN_PROCESS")
#pragma push_macro("SERVICE_AUTO_START")
#pragma push_macro("SERVICE_ERROR_IGNORE")
#pragma push_macro("SERVICE_CONFIG_DESCRIPTION")
#pragma push_macro("SERVICE_ALL_ACCESS")
#pragma push_macro("SC_MANAGER_ALL_ACCESS")
#pragma push_macro("EVENTLOG_ERROR_TYPE")
#pragma push_macro("EVENTLOG_INFORMATION_TYPE")
#pragma push_macro("FORMAT_MESSAGE_IGNORE_INSERTS")
#pragma push_macro("FORMAT_MESSAGE_FROM_SYSTEM")
#pragma push_macro("FORMAT_MESSAGE_ARGUMENT_ARRAY")
#pragma push_macro("NO_ERROR")
#pragma push_macro("ERROR_ACCESS_DENIED")
#pragma push_macro("ERROR_INVALID_HANDLE")
#pragma push_macro("ERROR_INVALID_DATA")
#pragma push_macro("ERROR_INVALID_PARAMETER")
#pragma push_macro("ERROR_INSUFFICIENT_BUFFER")
#pragma push_macro("ERROR_MR_MID_NOT_FOUND")
#pragma push_macro("ERROR_SERVICE_ALREADY_RUNNING")
#pragma push_macro("ERROR_SERVICE_DOES_NOT_EXIST")
#pragma push_macro("ERROR_SERVICE_NOT_ACTIVE")
#pragma push_macro("ERROR_FAILED_SERVICE_CONTROLLER_CONNECT")
#pragma push_macro("ERROR_EXCEPTION_IN_SERVICE")
#pragma push_macro("ERROR_SERVICE_SPECIFIC_ERROR")
#pragma push_macro("ERROR_SERVICE_EXISTS")
#pragma push_macro("ERROR_SERVICE_NOT_IN_EXE")
#pragma push_macro("ERROR_RESOURCE_LANG_NOT_FOUND")
#undef SERVICE_STOPPED
#undef SERVICE_START_PENDING
#undef SERVICE_STOP_PENDING
#undef SERVICE_RUNNING
#undef SERVICE_CONTROL_STOP
#undef SERVICE_CONTROL_INTERROGATE
#undef SERVICE_CONTROL_SHUTDOWN
#undef SERVICE_ACCEPT_STOP
#undef SERVICE_ACCEPT_SHUTDOWN
#undef SERVICE_WIN32_OWN_PROCESS
#undef SERVICE_AUTO_START
#undef SERVICE_ERROR_IGNORE
#undef SERVICE_CONFIG_DESCRIPTION
#undef SERVICE_ALL_ACCESS
#undef SC_MANAGER_ALL_ACCESS
#undef EVENTLOG_ERROR_TYPE
#undef EVENTLOG_INFORMATION_TYPE
#undef FORMAT_MESSAGE_IGNORE_INSERTS
#undef FORMAT_MESSAGE_FROM_SYSTEM
#undef FORMAT_MESSAGE_ARGUMENT_ARRAY
#undef NO_ERROR
#undef ERROR_ACCESS_DENIED
#undef ERROR_INVALID_HANDLE
#undef ERROR_INVALID_DATA
#undef ERROR_INVALID_PARAMETER
#undef ERROR_INSUFFICIENT_BUFFER
#undef ERROR_MR_MID_NOT_FOUND
#undef ERROR_SERVICE_ALREADY_RUNNING
#undef ERROR_SERVICE_DOES_NOT_EXIST
#undef ERROR_SERVICE_NOT_ACTIVE
#undef ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
#undef ERROR_EXCEPTION_IN_SERVICE
#undef ERROR_SERVICE_SPECIFIC_ERROR
#undef ERROR_SERVICE_EXISTS
#undef ERROR_SERVICE_NOT_IN_EXE
#undef ERROR_RESOURCE_LANG_NOT_FOUND
#endif

namespace quenvar::service {

// Service states
inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;

// Controls
inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

// Accepted-controls bits
inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;

// Service configuration
inline constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr std::uint32_t SERVICE_AUTO_START = 2;
inline constexpr std::uint32_t SERVICE_ERROR_IGNORE = 0;
inline constexpr std::uint32_t SERVICE_CONFIG_DESCRIPTION = 1;
inline constexpr std::uint32_t SERVICE_ALL_ACCESS = 0xF01FF;
inline constexpr std::uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;

// Event log
inline constexpr std::uint32_t EVENTLOG_ERROR_TYPE = 1;
inline constexpr std::uint32_t EVENTLOG_INFORMATION_TYPE = 4;

// FormatMessageW flags
inline constexpr std::uint32_t FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
inline constexpr std::uint32_t FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
inline constexpr std::uint32_t FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x2000;

// Error codes
inline constexpr std::uint32_t NO_ERROR = 0;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint32_t ERROR_INVALID_DATA = 13;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr std::uint32_t ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr std::uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr std::uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr std::uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr std::uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr std::uint32_t ERROR_EXCEPTION_IN_SERVICE = 1064;
inline constexpr std::uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr std::uint32_t ERROR_SERVICE_EXISTS = 1073;
inline constexpr std::uint32_t ERROR_SERVICE_NOT_IN_EXE = 1083;
inline constexpr std::uint32_t ERROR_RESOURCE_LANG_NOT_FOUND = 1815;

} // namespace quenvar::service

#ifdef _WIN32
#pragma pop_macro("SERVICE_STOPPED")
#pragma pop_macro("SERVICE_START_PENDING")
#pragma pop_macro("SERVICE_STOP_PENDING")
#pragma pop_macro("SERVICE_RUNNING")
#pragma pop_macro("SERVICE_CONTROL_STOP")
#pragma pop_macro("SERVICE_CONTROL_INTERROGATE")
#pragma pop_macro("SERVICE_CONTROL_SHUTDOWN")
#pragma pop_macro("SERVICE_ACCEPT_STOP")
#pragma pop_macro("SERVICE_ACCEPT_SHUTDOWN")
#pragma pop_macro("SERVICE_WIN32_OWN_PROCESS")
#pragma pop_macro("SERVICE_AUTO_START")
#pragma pop_macro("SERVICE_ERROR_IGNORE")
#pragma pop_macro("SERVICE_CONFIG_DESCRIPTION")
#pragma pop_macro("SERVICE_ALL_ACCESS")
#pragma pop_macro("SC_MANAGER_ALL_ACCESS")
#pragma pop_macro("EVENTLOG_ERROR_TYPE")
#pragma pop_macro("EVENTLOG_INFORMATION_TYPE")
#pragma pop_macro("FORMAT_MESSAGE_IGNORE_INSERTS")
#pragma pop_macro("FORMAT_MESSAGE_FROM_SYSTEM")
#pragma pop_macro("FORMAT_MESSAGE_ARGUMENT_ARRAY")
#pragma pop_macro("NO_ERROR")
#pragma pop_macro("ERROR_ACCESS_DENIED")
#pragma pop_macro("ERROR_INVALID_HANDLE")
#pragma pop_macro("ERROR_INVALID_DATA")
#pragma pop_macro("ERROR_INVALID_PARAMETER")
#pragma pop_macro("ERROR_INSUFFICIENT_BUFFER")
#pragma pop_macro("ERROR_MR_MID_NOT_FOUND")
#pragma pop_macro("ERROR_SERVICE_ALREADY_RUNNING")
#pragma pop_macro("ERROR_SERVICE_DOES_NOT_EXIST")
#pragma pop_macro("ERROR_SERVICE_NOT_ACTIVE")
#pragma pop_macro("ERROR_FAILED_SERVICE_CONTROLLER_CONNECT")
#pragma pop_macro("ERROR_EXCEPTION_IN_SERVICE")
#pragma pop_macro("ERROR_SERVICE_SPECIFIC_ERROR")
#pragma pop_macro("ERROR_SERVICE_EXISTS")
#pragma pop_macro("ERROR_SERVICE_NOT_IN_EXE")
#pragma pop_macro("ERROR_RESOURCE_LANG_NOT_FOUND")
#endif
