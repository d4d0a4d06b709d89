#include "platform/child_launch.hpp"

#include <windows.h>

namespace quenvar::platform {

namespace {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

boost::system::error_code lastError() {
  return boost::system::error_code(static_cast<int>(GetLastError()), boost::system::system_category());
}

// Standard handles that are files or pipes must be marked inheritable to
// reach the child; console handles reach it in any case, so a failure here
// is of no concern.
void makeInheritable(HANDLE h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
}

} // namespace

boost::system::result<launchedChild> startChild(const childCommand& command) {
  for (const auto& [name, value] : command.extraEnvironment) SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  makeInheritable(startup.hStdOutput);
  makeInheritable(startup.hStdError);

  std::wstring program = wide(command.program);
  std::wstring line = wide(command.commandLine);
  PROCESS_INFORMATION info{};
  const BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                 nullptr, nullptr, &startup, &info);
  const auto failure = ok ? boost::system::error_code{} : lastError();
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) return {boost::system::in_place_error, failure};
  CloseHandle(info.hThread);
  return launchedChild(reinterpret_cast<std::intptr_t>(info.hProcess));
}

// TerminateProcess only starts the termination: the child may still hold
// the port when it returns. The launcher must not be seen to end before its
// child has, so the handle is waited on. A child that had already ended
// makes TerminateProcess fail, and has nothing to wait for.
void launchedChild::terminate() {
  const HANDLE process = reinterpret_cast<HANDLE>(handle_);
  if (TerminateProcess(process, 1)) WaitForSingleObject(process, INFINITE);
}

} // namespace quenvar::platform
