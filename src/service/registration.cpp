#include "service/company_service.hpp"
#include "service/service_constants.hpp"
#include "service/service_main.hpp"

namespace quenvar::service {

namespace {

serviceConfig quenvarConfig() {
  serviceConfig c;
  c.serviceName = svcName;
  c.displayName = u"Quenvar Service";
  c.desiredAccess = SERVICE_ALL_ACCESS;
  c.serviceType = SERVICE_WIN32_OWN_PROCESS;
  c.startType = SERVICE_AUTO_START;
  c.errorControl = SERVICE_ERROR_IGNORE;
  // Quoted, so that Windows cannot take a prefix of the path up to a blank
  // ("C:\Program") for the program; the variable stays unexpanded.
  c.binaryPathName = u"\"%ProgramFiles%\\Quenvar\\quenvar.exe\"";
  // No load order group, tag, dependencies, account (so LocalSystem) or
  // password.
  return c;
}

// Leaves an existing "Quenvar" untouched; creates it when it cannot be
// opened, for whatever reason.
win32Result<void> ensureRegistered(win32Seam& seam, scHandle manager) {
  if (const auto existing = seam.OpenServiceW(manager, std::u16string(svcName), SERVICE_ALL_ACCESS)) {
    (void)seam.CloseServiceHandle(*existing);
    return {};
  }
  const auto created = seam.CreateServiceW(manager, quenvarConfig());
  if (!created) return created.error();
  const auto described = seam.ChangeServiceConfig2W(*created, SERVICE_CONFIG_DESCRIPTION, u"提供企业信息查询服务");
  // A service without its description is not left behind.
  if (!described) (void)seam.DeleteService(*created);
  (void)seam.CloseServiceHandle(*created);
  return described;
}

} // namespace

win32Result<void> companyService::Run() {
  const auto manager = seam_.OpenSCManagerW(std::nullopt, std::nullopt, SC_MANAGER_ALL_ACCESS);
  if (!manager) return manager.error();
  auto result = ensureRegistered(seam_, *manager);
  if (result) {
    result = seam_.StartServiceCtrlDispatcherW(
        {{std::u16string(svcName), [this](std::vector<std::u16string> args) { serviceMain(seam_, *this, args); }}});
  }
  // Open for the service's whole life, closed on every way out.
  (void)seam_.CloseServiceHandle(*manager);
  return result;
}

} // namespace quenvar::service
