// service_probe: reads and drives a service through the service control
// manager, for the Wine test of the service's whole life.
//
//   service_probe config NAME             configuration and description
//   service_probe status NAME             the current status
//   service_probe control NAME CODE       ControlService, then the status it returned
//   service_probe wait NAME STATE SECONDS polls until the state is reached
//   service_probe stop NAME SECONDS       stop control, then waits for STOPPED
//                                         and for the service's process to end
//   service_probe delete NAME             DeleteService
//   service_probe hold NAME               opens the service, says held=1, keeps
//                                         the handle until standard input ends,
//                                         then prints the status read through it
//   service_probe find TEXT               every service whose image path holds
//                                         TEXT (any case): one name= line each
//
// Output is one key=value per line, UTF-8. Exit status 0 on success, 1 on
// failure with the Windows error on standard error.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text) {
  if (text == nullptr) return "(null)";
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back(); // the terminating zero
  return out;
}

std::wstring wide(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
  out.pop_back();
  return out;
}

void put(const char* key, const std::string& value) { std::printf("%s=%s\n", key, value.c_str()); }
void put(const char* key, unsigned long value) { std::printf("%s=%lu\n", key, value); }

// Reports the failed call with the thread's last error; the probe's exit
// status.
int failed(const char* call) {
  const DWORD error = GetLastError();
  wchar_t message[512] = L"";
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0x409, message, 512,
                 nullptr);
  std::string text = utf8(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::fprintf(stderr, "%s failed: error %lu: %s\n", call, error, text.c_str());
  return 1;
}

// Closes a service-manager handle at scope exit.
struct scHandle {
  SC_HANDLE h = nullptr;
  ~scHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
};

// Opens the service NAME with the given rights; the failing call is left in
// `call`.
bool openService(const char* name, DWORD access, scHandle& manager, scHandle& service, const char*& call) {
  manager.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager.h == nullptr) {
    call = "OpenSCManagerW";
    return false;
  }
  service.h = OpenServiceW(manager.h, wide(name).c_str(), access);
  if (service.h == nullptr) {
    call = "OpenServiceW";
    return false;
  }
  return true;
}

void putStatus(const SERVICE_STATUS_PROCESS& s) {
  put("type", s.dwServiceType);
  put("state", s.dwCurrentState);
  put("controls_accepted", s.dwControlsAccepted);
  put("win32_exit_code", s.dwWin32ExitCode);
  put("service_exit_code", s.dwServiceSpecificExitCode);
  put("checkpoint", s.dwCheckPoint);
  put("wait_hint", s.dwWaitHint);
  put("pid", s.dwProcessId);
}

void putStatus(const SERVICE_STATUS& s) {
  SERVICE_STATUS_PROCESS full{};
  full.dwServiceType = s.dwServiceType;
  full.dwCurrentState = s.dwCurrentState;
  full.dwControlsAccepted = s.dwControlsAccepted;
  full.dwWin32ExitCode = s.dwWin32ExitCode;
  full.dwServiceSpecificExitCode = s.dwServiceSpecificExitCode;
  full.dwCheckPoint = s.dwCheckPoint;
  full.dwWaitHint = s.dwWaitHint;
  putStatus(full);
}

// The service's configuration, in `buffer`; null on failure, with the last
// error set.
const QUERY_SERVICE_CONFIGW* queryConfig(SC_HANDLE service, std::vector<unsigned char>& buffer) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  buffer.assign(needed > 0 ? needed : sizeof(QUERY_SERVICE_CONFIGW), 0);
  auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  return QueryServiceConfigW(service, c, static_cast<DWORD>(buffer.size()), &needed) ? c : nullptr;
}

int config(const char* name) {
  scHandle manager, service;
  const char* call = nullptr;
  if (!openService(name, SERVICE_QUERY_CONFIG, manager, service, call)) return failed(call);

  std::vector<unsigned char> buffer;
  const QUERY_SERVICE_CONFIGW* c = queryConfig(service.h, buffer);
  if (c == nullptr) return failed("QueryServiceConfigW");
  put("type", c->dwServiceType);
  put("start_type", c->dwStartType);
  put("error_control", c->dwErrorControl);
  put("binary_path", utf8(c->lpBinaryPathName));
  put("load_order_group", utf8(c->lpLoadOrderGroup));
  put("tag_id", c->dwTagId);
  put("dependencies", utf8(c->lpDependencies));
  put("account", utf8(c->lpServiceStartName));
  put("display_name", utf8(c->lpDisplayName));

  DWORD needed = 0;
  QueryServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  std::vector<unsigned char> info(needed > 0 ? needed : sizeof(SERVICE_DESCRIPTIONW));
  if (!QueryServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, info.data(), static_cast<DWORD>(info.size()),
                            &needed))
    return failed("QueryServiceConfig2W");
  put("description", utf8(reinterpret_cast<SERVICE_DESCRIPTIONW*>(info.data())->lpDescription));
  return 0;
}

bool queryStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS& s) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed) != 0;
}

// Polls until the service is in `state`; false on time-out, with the last
// status in `s`.
bool waitForState(SC_HANDLE service, DWORD state, unsigned seconds, SERVICE_STATUS_PROCESS& s, const char*& call) {
  const ULONGLONG deadline = GetTickCount64() + seconds * 1000ull;
  for (;;) {
    if (!queryStatus(service, s)) {
      call = "QueryServiceStatusEx";
      return false;
    }
    if (s.dwCurrentState == state) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(100);
  }
}

int status(const char* name) {
  scHandle manager, service;
  const char* call = nullptr;
  if (!openService(name, SERVICE_QUERY_STATUS, manager, service, call)) return failed(call);
  SERVICE_STATUS_PROCESS s{};
  if (!queryStatus(service.h, s)) return failed("QueryServiceStatusEx");
  putStatus(s);
  return 0;
}

int control(const char* name, DWORD code) {
  scHandle manager, service;
  const char* call = nullptr;
  const DWORD access = SERVICE_STOP | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | SERVICE_PAUSE_CONTINUE |
                       SERVICE_QUERY_STATUS;
  if (!openService(name, access, manager, service, call)) return failed(call);
  SERVICE_STATUS s{};
  if (!ControlService(service.h, code, &s)) return failed("ControlService");
  put("result", "ok");
  putStatus(s);
  return 0;
}

int wait(const char* name, DWORD state, unsigned seconds) {
  scHandle manager, service;
  const char* call = nullptr;
  if (!openService(name, SERVICE_QUERY_STATUS, manager, service, call)) return failed(call);
  SERVICE_STATUS_PROCESS s{};
  if (!waitForState(service.h, state, seconds, s, call)) {
    if (call != nullptr) return failed(call);
    std::fprintf(stderr, "timed out after %u s waiting for state %lu; the state is %lu\n", seconds, state,
                 s.dwCurrentState);
    putStatus(s);
    return 1;
  }
  putStatus(s);
  return 0;
}

// The process is opened before the control, so that its exit code can still
// be read once it has ended.
int stop(const char* name, unsigned seconds) {
  scHandle manager, service;
  const char* call = nullptr;
  if (!openService(name, SERVICE_STOP | SERVICE_QUERY_STATUS, manager, service, call)) return failed(call);
  SERVICE_STATUS_PROCESS before{};
  if (!queryStatus(service.h, before)) return failed("QueryServiceStatusEx");
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, before.dwProcessId);
  if (process == nullptr) return failed("OpenProcess");
  SERVICE_STATUS answer{};
  if (!ControlService(service.h, SERVICE_CONTROL_STOP, &answer)) {
    const int status = failed("ControlService");
    CloseHandle(process);
    return status;
  }
  SERVICE_STATUS_PROCESS s{};
  const bool stopped = waitForState(service.h, SERVICE_STOPPED, seconds, s, call);
  putStatus(s);
  const bool ended = WaitForSingleObject(process, seconds * 1000u) == WAIT_OBJECT_0;
  DWORD exitCode = 0;
  if (ended) GetExitCodeProcess(process, &exitCode);
  CloseHandle(process);
  if (!stopped) {
    if (call != nullptr) return failed(call);
    std::fprintf(stderr, "timed out after %u s waiting for the stopped state\n", seconds);
    return 1;
  }
  if (!ended) {
    std::fprintf(stderr, "the service's process %lu did not end within %u s of the stop\n", before.dwProcessId, seconds);
    return 1;
  }
  put("process_exit_code", exitCode);
  return 0;
}

int deleteService(const char* name) {
  scHandle manager, service;
  const char* call = nullptr;
  if (!openService(name, DELETE, manager, service, call)) return failed(call);
  if (!DeleteService(service.h)) return failed("DeleteService");
  put("result", "deleted");
  return 0;
}

// A handle such as services.msc or a monitoring agent keeps open.
int hold(const char* name) {
  scHandle manager, service;
  const char* call = nullptr;
  if (!openService(name, SERVICE_QUERY_STATUS, manager, service, call)) return failed(call);
  put("held", 1ul);
  std::fflush(stdout);
  char buffer[256];
  DWORD read = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &read, nullptr) && read > 0) {
  }
  SERVICE_STATUS_PROCESS s{};
  if (!queryStatus(service.h, s)) return failed("QueryServiceStatusEx");
  putStatus(s);
  return 0;
}

std::wstring lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

int find(const char* text) {
  scHandle manager;
  manager.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  if (manager.h == nullptr) return failed("OpenSCManagerW");
  DWORD needed = 0, count = 0, resume = 0;
  EnumServicesStatusExW(manager.h, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed, &count,
                        &resume, nullptr);
  std::vector<unsigned char> list(needed);
  resume = 0;
  if (!EnumServicesStatusExW(manager.h, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, list.data(),
                             static_cast<DWORD>(list.size()), &needed, &count, &resume, nullptr))
    return failed("EnumServicesStatusExW");
  const std::wstring wanted = lower(wide(text));
  const auto* services = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(list.data());
  for (DWORD i = 0; i < count; ++i) {
    scHandle service;
    service.h = OpenServiceW(manager.h, services[i].lpServiceName, SERVICE_QUERY_CONFIG);
    if (service.h == nullptr) return failed("OpenServiceW");
    std::vector<unsigned char> buffer;
    const QUERY_SERVICE_CONFIGW* c = queryConfig(service.h, buffer);
    if (c == nullptr) return failed("QueryServiceConfigW");
    if (c->lpBinaryPathName != nullptr && lower(c->lpBinaryPathName).find(wanted) != std::wstring::npos)
      put("name", utf8(services[i].lpServiceName));
  }
  return 0;
}

int usage() {
  std::fputs("usage: service_probe config|status|delete|hold NAME\n"
             "       service_probe find TEXT\n"
             "       service_probe control NAME CODE\n"
             "       service_probe wait NAME STATE SECONDS\n"
             "       service_probe stop NAME SECONDS\n",
             stderr);
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  // Lines end in a bare line feed, whatever reads them.
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const char* name = argv[2];
  if (command == "config" && argc == 3) return config(name);
  if (command == "status" && argc == 3) return status(name);
  if (command == "delete" && argc == 3) return deleteService(name);
  if (command == "hold" && argc == 3) return hold(name);
  if (command == "find" && argc == 3) return find(name);
  if (command == "control" && argc == 4) return control(name, std::strtoul(argv[3], nullptr, 0));
  if (command == "stop" && argc == 4) return stop(name, static_cast<unsigned>(std::strtoul(argv[3], nullptr, 0)));
  if (command == "wait" && argc == 5)
    return wait(name, std::strtoul(argv[3], nullptr, 0), static_cast<unsigned>(std::strtoul(argv[4], nullptr, 0)));
  return usage();
}
