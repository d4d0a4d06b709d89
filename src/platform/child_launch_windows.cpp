#include "platform/child_launch.hpp"

#include "platform/child_ending.hpp"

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

namespace {

class windowsChild final : public childProcessCalls {
public:
  explicit windowsChild(HANDLE process) : process_(process) {}
  bool terminate() override { return TerminateProcess(process_, 1) != FALSE; }
  void waitForExit() override { WaitForSingleObject(process_, INFINITE); }

private:
  HANDLE process_;
};

} // namespace

void launchedChild::terminate() {
  windowsChild child(reinterpret_cast<HANDLE>(handle_));
  endChild(child);
}

} // namespace quenvar::platform
