// Proves at compile time that the service host's own copies of the Windows
// numbers equal the system's. The constants are taken before <windows.h>
// defines its macros of the same names, and the macros after.
#include "service/service_constants.hpp"

#include <cstdint>

#define QUENVAR_SERVICE_CONSTANTS(X) \
  X(SERVICE_STOPPED) \
  X(SERVICE_START_PENDING) \
  X(SERVICE_STOP_PENDING) \
  X(SERVICE_RUNNING) \
  X(SERVICE_CONTROL_STOP) \
  X(SERVICE_CONTROL_INTERROGATE) \
  X(SERVICE_CONTROL_SHUTDOWN) \
  X(SERVICE_ACCEPT_STOP) \
  X(SERVICE_ACCEPT_SHUTDOWN) \
  X(SERVICE_WIN32_OWN_PROCESS) \
  X(SERVICE_AUTO_START) \
  X(SERVICE_ERROR_IGNORE) \
  X(SERVICE_CONFIG_DESCRIPTION) \
  X(SERVICE_ALL_ACCESS) \
  X(SC_MANAGER_ALL_ACCESS) \
  X(EVENTLOG_ERROR_TYPE) \
  X(EVENTLOG_INFORMATION_TYPE) \
  X(FORMAT_MESSAGE_IGNORE_INSERTS) \
  X(FORMAT_MESSAGE_FROM_SYSTEM) \
  X(FORMAT_MESSAGE_ARGUMENT_ARRAY) \
  X(NO_ERROR) \
  X(ERROR_ACCESS_DENIED) \
  X(ERROR_INVALID_HANDLE) \
  X(ERROR_INVALID_DATA) \
  X(ERROR_INVALID_PARAMETER) \
  X(ERROR_INSUFFICIENT_BUFFER) \
  X(ERROR_MR_MID_NOT_FOUND) \
  X(ERROR_SERVICE_ALREADY_RUNNING) \
  X(ERROR_SERVICE_DOES_NOT_EXIST) \
  X(ERROR_SERVICE_NOT_ACTIVE) \
  X(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) \
  X(ERROR_EXCEPTION_IN_SERVICE) \
  X(ERROR_SERVICE_SPECIFIC_ERROR) \
  X(ERROR_SERVICE_EXISTS) \
  X(ERROR_SERVICE_NOT_IN_EXE) \
  X(ERROR_RESOURCE_LANG_NOT_FOUND) \

namespace {
#define QUENVAR_OURS(name) quenvar::service::name,
constexpr std::uint32_t ours[] = {QUENVAR_SERVICE_CONSTANTS(QUENVAR_OURS)};
} // namespace

#include <windows.h>

namespace {
#define QUENVAR_THEIRS(name) static_cast<std::uint32_t>(name),
constexpr std::uint32_t theirs[] = {QUENVAR_SERVICE_CONSTANTS(QUENVAR_THEIRS)};

constexpr bool allEqual() {
  for (std::size_t i = 0; i < sizeof ours / sizeof ours[0]; ++i)
    if (ours[i] != theirs[i]) return false;
  return sizeof ours == sizeof theirs;
}
static_assert(allEqual(), "a constant in service_constants.hpp differs from <windows.h>");
} // namespace
