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

// A job that ends every process in it once its last handle is closed. The
// launcher holds the only handle (not inheritable: no security attributes
// given) until it ends, however it ends, so the system ends the child with
// it. Null on failure.
HANDLE createKillOnCloseJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

// Puts the suspended child into the job, then lets it run, so that it never
// runs outside the job. A launcher that already runs in a job nests this
// one inside it (Windows 8 and later). The child's first thread is resumed
// whatever became of the job: without it the child still serves, and the
// launcher still ends it at a console notification; only a launcher killed
// outright would then leave it behind.
boost::system::error_code runInJob(const PROCESS_INFORMATION& info) {
  // Held until the process ends, on purpose: closing it ends the child.
  HANDLE job = createKillOnCloseJob();
  if (job != nullptr && !AssignProcessToJobObject(job, info.hProcess)) {
    CloseHandle(job);
    job = nullptr;
  }
  if (ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
    const auto failure = lastError();
    if (job != nullptr) CloseHandle(job);
    return failure;
  }
  return {};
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
  const BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                                 nullptr, nullptr, &startup, &info);
  auto failure = ok ? runInJob(info) : lastError();
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (ok && failure) {
    // Never ran: ended here, so nothing is left of it.
    TerminateProcess(info.hProcess, 1);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  if (failure) return {boost::system::in_place_error, failure};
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
