/*
 * Plays the Windows service control manager, event log and system message table in memory, so
 * service code can run without Windows. Each simulated call takes the lock and passes enter, which
 * records it and may return a scripted failure before anything changes.
 * StartServiceCtrlDispatcherW runs ServiceMain on a thread of its own and the control handler on
 * the calling thread, until the service has stopped and ServiceMain has returned. Tests on other
 * threads queue controls with sendControl and wait on a shared condition variable for reports,
 * events or the return of ServiceMain.
 */
#include "support/service_simulator.hpp"

#include "service/service_constants.hpp"
#include "service/utf16.hpp"

#include <ostream>

namespace quenvar::service {

namespace {

win32Error fail(std::uint32_t code) { return win32Error{code}; }

} // namespace

std::string serviceSimulator::recordedEvent::text() const { return strings.empty() ? std::string() : toUtf8(strings[0]); }

serviceSimulator::~serviceSimulator() {
  // The dispatcher normally joins this thread itself; destroying a std::thread that is still
  // joinable would end the program.
  if (serviceMainThread_.joinable()) serviceMainThread_.join();
}

// --- set-up and the control manager's side

void serviceSimulator::failCall(std::string_view call, std::uint32_t error, unsigned nth) {
  std::lock_guard guard(lock_);
  // nth counts calls of that name from 1, including those made before the failure was set up; 0
  // fails every one.
  failures_.push_back({std::string(call), error, nth});
}

void serviceSimulator::addService(const serviceConfig& config, std::u16string description) {
  std::lock_guard guard(lock_);
  services_[config.serviceName] = {config, std::move(description)};
}

void serviceSimulator::setMessage(std::uint32_t code, std::uint32_t languageId, std::u16string text) {
  std::lock_guard guard(lock_);
  messages_[{code, languageId}] = std::move(text);
}

// The future becomes ready when dispatchControls has run the handler or turned the control down.
// eventData is queued as a bare pointer, so what it points to must live until then.
std::future<std::uint32_t> serviceSimulator::sendControl(std::uint32_t control, std::uint32_t eventType,
                                                         void* eventData) {
  std::lock_guard guard(lock_);
  std::promise<std::uint32_t> answer;
  auto future = answer.get_future();
  // With no dispatcher running nobody would read the queue, so the answer is given at once.
  if (!dispatching_) {
    answer.set_value(ERROR_SERVICE_NOT_ACTIVE);
    return future;
  }
  controls_.push_back({control, eventType, eventData, std::move(answer)});
  changed_.notify_all();
  return future;
}

void serviceSimulator::disconnect() {
  std::lock_guard guard(lock_);
  // Lets the dispatcher end without a STOPPED report, though it still waits for ServiceMain to
  // return. The next start clears the flag.
  disconnected_ = true;
  changed_.notify_all();
}

bool serviceSimulator::waitForReports(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  // The predicate is tested first, so reports made before the call count too. The number is a
  // running total that a new start of the dispatcher does not reset.
  return changed_.wait_for(guard, timeout, [&] { return reports_.size() >= count; });
}

bool serviceSimulator::waitForEvents(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, timeout, [&] { return events_.size() >= count; });
}

bool serviceSimulator::waitForServiceMainReturn(std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, timeout, [&] { return serviceMainReturned_; });
}

// --- read-back

std::vector<serviceStatus> serviceSimulator::reports() const {
  std::lock_guard guard(lock_);
  return reports_;
}

std::vector<serviceSimulator::recordedEvent> serviceSimulator::events() const {
  std::lock_guard guard(lock_);
  return events_;
}

std::vector<std::string> serviceSimulator::calls() const {
  std::lock_guard guard(lock_);
  return calls_;
}

std::optional<serviceSimulator::registeredService> serviceSimulator::service(const std::u16string& name) const {
  std::lock_guard guard(lock_);
  const auto it = services_.find(name);
  if (it == services_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::u16string> serviceSimulator::dispatcherTable() const {
  std::lock_guard guard(lock_);
  return table_;
}

std::size_t serviceSimulator::openHandles() const {
  std::lock_guard guard(lock_);
  std::size_t n = 0;
  // Status handles are left out because Windows has no call to close them; counting them would
  // look like a leak in each service that ran.
  for (const auto& [handle, record] : handles_) n += record.kind != handleKind::status;
  return n;
}

// --- bookkeeping

std::optional<win32Error> serviceSimulator::enter(std::string_view call) {
  // The caller must hold lock_. The call is recorded even if it is about to fail, so calls() shows
  // attempts, not successes.
  calls_.emplace_back(call);
  const unsigned count = ++callCounts_[std::string(call)];
  for (const auto& f : failures_) {
    // With nth 2 the second call of that name fails and the first and third go through. When
    // several entries match, the one added first decides.
    if (f.call == call && (f.nth == 0 || f.nth == count)) return fail(f.error);
  }
  return std::nullopt;
}

void* serviceSimulator::newHandle(handleKind kind, std::u16string serviceName) {
  // The number only grows, so a closed handle is not given out again and its later use is caught
  // as invalid. It is a key for handles_ and is not to be dereferenced.
  lastHandle_ += 0x10;
  void* handle = reinterpret_cast<void*>(lastHandle_);
  handles_[handle] = {kind, std::move(serviceName)};
  return handle;
}

const serviceSimulator::handleRecord* serviceSimulator::find(void* handle, handleKind kind) const {
  const auto it = handles_.find(handle);
  // A handle of another kind is treated like an unknown one, so a service handle passed where a
  // manager is expected ends in ERROR_INVALID_HANDLE.
  return it != handles_.end() && it->second.kind == kind ? &it->second : nullptr;
}

// --- the event log

win32Result<eventSourceHandle> serviceSimulator::RegisterEventSourceW(const optionalText& uncServerName,
                                                                      const std::u16string& sourceName) {
  std::lock_guard guard(lock_);
  if (auto e = enter("RegisterEventSourceW")) return *e;
  if (sourceName.empty()) return fail(ERROR_INVALID_PARAMETER);
  return eventSourceHandle{newHandle(handleKind::eventSource)};
}

win32Result<void> serviceSimulator::ReportEventW(eventSourceHandle eventLog, std::uint16_t type, std::uint16_t category,
                                                 std::uint32_t eventId, const void* userSid,
                                                 const std::vector<std::u16string>& strings,
                                                 std::span<const std::byte> rawData) {
  std::lock_guard guard(lock_);
  if (auto e = enter("ReportEventW")) return *e;
  if (!find(eventLog.value, handleKind::eventSource)) return fail(ERROR_INVALID_HANDLE);
  // The SID and raw data belong to the caller, so only the presence of the one and the size of the
  // other are kept.
  events_.push_back({eventLog, type, category, eventId, userSid != nullptr, strings, rawData.size()});
  changed_.notify_all();
  return {};
}

win32Result<void> serviceSimulator::DeregisterEventSource(eventSourceHandle eventLog) {
  std::lock_guard guard(lock_);
  if (auto e = enter("DeregisterEventSource")) return *e;
  if (!find(eventLog.value, handleKind::eventSource)) return fail(ERROR_INVALID_HANDLE);
  handles_.erase(eventLog.value);
  return {};
}

win32Result<std::u16string> serviceSimulator::FormatMessageW(std::uint32_t flags, const void* source,
                                                             std::uint32_t messageId, std::uint32_t languageId,
                                                             std::uint32_t size, const void* arguments) {
  std::lock_guard guard(lock_);
  if (auto e = enter("FormatMessageW")) return *e;
  // Only the system's message table, with inserts left alone, is simulated.
  const std::uint32_t needed = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // Both flags must be set; further flags are ignored.
  if ((flags & needed) != needed || source != nullptr) return fail(ERROR_INVALID_PARAMETER);
  const auto it = messages_.find({messageId, languageId});
  // Language 0 leaves the choice of language to the system, so a miss means there is no such
  // message. A miss for a named language reports the language as missing, which lets a caller's
  // fallback to 0 be tested.
  if (it == messages_.end()) return fail(languageId == 0 ? ERROR_MR_MID_NOT_FOUND : ERROR_RESOURCE_LANG_NOT_FOUND);
  // A text of 10 characters therefore needs a size of at least 11.
  if (it->second.size() >= size) return fail(ERROR_INSUFFICIENT_BUFFER); // no room for the terminating zero
  return it->second;
}

// --- the service database

win32Result<scHandle> serviceSimulator::OpenSCManagerW(const optionalText& machineName,
                                                       const optionalText& databaseName, std::uint32_t desiredAccess) {
  std::lock_guard guard(lock_);
  if (auto e = enter("OpenSCManagerW")) return *e;
  return scHandle{newHandle(handleKind::manager)};
}

win32Result<scHandle> serviceSimulator::OpenServiceW(scHandle manager, const std::u16string& serviceName,
                                                     std::uint32_t desiredAccess) {
  std::lock_guard guard(lock_);
  if (auto e = enter("OpenServiceW")) return *e;
  if (!find(manager.value, handleKind::manager)) return fail(ERROR_INVALID_HANDLE);
  if (!services_.contains(serviceName)) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  return scHandle{newHandle(handleKind::service, serviceName)};
}

win32Result<scHandle> serviceSimulator::CreateServiceW(scHandle manager, const serviceConfig& config) {
  std::lock_guard guard(lock_);
  if (auto e = enter("CreateServiceW")) return *e;
  if (!find(manager.value, handleKind::manager)) return fail(ERROR_INVALID_HANDLE);
  if (services_.contains(config.serviceName)) return fail(ERROR_SERVICE_EXISTS);
  // Starts with an empty description; ChangeServiceConfig2W fills it in later.
  services_[config.serviceName] = {config, {}};
  return scHandle{newHandle(handleKind::service, config.serviceName)};
}

win32Result<void> serviceSimulator::ChangeServiceConfig2W(scHandle service, std::uint32_t infoLevel,
                                                          const std::u16string& description) {
  std::lock_guard guard(lock_);
  if (auto e = enter("ChangeServiceConfig2W")) return *e;
  const auto* record = find(service.value, handleKind::service);
  // A handle can outlive its service, as DeleteService leaves it open, so the name is looked up
  // again. Without this the assignment below would create the deleted entry anew.
  if (!record || !services_.contains(record->serviceName)) return fail(ERROR_INVALID_HANDLE);
  if (infoLevel != SERVICE_CONFIG_DESCRIPTION) return fail(ERROR_INVALID_PARAMETER);
  services_[record->serviceName].description = description;
  return {};
}

win32Result<void> serviceSimulator::DeleteService(scHandle service) {
  std::lock_guard guard(lock_);
  if (auto e = enter("DeleteService")) return *e;
  const auto* record = find(service.value, handleKind::service);
  if (!record || !services_.contains(record->serviceName)) return fail(ERROR_INVALID_HANDLE);
  // Windows removes it once the last handle is closed; nothing here tells
  // the two moments apart.
  services_.erase(record->serviceName);
  return {};
}

win32Result<void> serviceSimulator::CloseServiceHandle(scHandle handle) {
  std::lock_guard guard(lock_);
  if (auto e = enter("CloseServiceHandle")) return *e;
  if (!find(handle.value, handleKind::manager) && !find(handle.value, handleKind::service))
    return fail(ERROR_INVALID_HANDLE);
  handles_.erase(handle.value);
  return {};
}

// --- the dispatcher

win32Result<void> serviceSimulator::StartServiceCtrlDispatcherW(const std::vector<serviceTableEntry>& table) {
  // A unique_lock, because dispatchControls must let go of it while it waits and while a handler
  // runs.
  std::unique_lock guard(lock_);
  if (auto e = enter("StartServiceCtrlDispatcherW")) return *e;
  if (dispatching_) return fail(ERROR_SERVICE_ALREADY_RUNNING);
  // One own-process service, as the control manager started it.
  if (table.size() != 1) return fail(ERROR_INVALID_PARAMETER);
  dispatching_ = true;
  table_ = {table[0].serviceName};
  // Cleared before the thread starts: left over from an earlier run, these flags would make
  // dispatchControls return at once.
  stopped_ = disconnected_ = serviceMainReturned_ = false;
  // The entry is copied into the thread. ServiceMain runs without the lock, since it calls back
  // into this object; its first such call waits until dispatchControls releases the lock.
  serviceMainThread_ = std::thread([this, entry = table[0]] {
    entry.serviceMain({entry.serviceName});
    std::lock_guard inner(lock_);
    serviceMainReturned_ = true;
    changed_.notify_all();
  });
  dispatchControls(guard);
  guard.unlock();
  // ServiceMain has already returned by now, so this takes no noticeable time.
  serviceMainThread_.join();
  guard.lock();
  dispatching_ = false;
  // Controls queued while the lock was free for the join get an answer here; otherwise their
  // futures would stay unanswered. Once dispatching_ is false, sendControl answers by itself and
  // the queue stays empty.
  for (auto& c : controls_) c.answer.set_value(ERROR_SERVICE_NOT_ACTIVE);
  controls_.clear();
  return {};
}

// The calling thread of StartServiceCtrlDispatcherW: runs the control
// handler for each control, one after another, until the service has
// stopped (or the control manager let go) and ServiceMain has returned.
void serviceSimulator::dispatchControls(std::unique_lock<std::mutex>& guard) {
  for (;;) {
    // Queued controls are handled before the end condition counts, so the loop returns only with
    // an empty queue. A stop alone is not enough: ServiceMain must have returned as well.
    changed_.wait(guard, [&] { return !controls_.empty() || ((stopped_ || disconnected_) && serviceMainReturned_); });
    if (controls_.empty()) return;
    queuedControl c = std::move(controls_.front());
    controls_.pop_front();
    // A control that arrives before the handler is registered, or after STOPPED was reported while
    // ServiceMain is still finishing, is turned down without calling the handler.
    if (stopped_ || disconnected_ || !handler_) {
      c.answer.set_value(ERROR_SERVICE_NOT_ACTIVE);
      continue;
    }
    // Copied under the lock, so a new registration during the call cannot change the handler that
    // is running.
    const controlHandlerEx handler = handler_;
    void* const context = handlerContext_;
    // The handler may call SetServiceStatus, which takes the same non-recursive mutex; calling it
    // with the lock held would deadlock.
    guard.unlock();
    const std::uint32_t answer = handler(c.control, c.eventType, c.eventData, context);
    c.answer.set_value(answer);
    guard.lock();
  }
}

win32Result<statusHandle> serviceSimulator::RegisterServiceCtrlHandlerExW(const std::u16string& serviceName,
                                                                          controlHandlerEx handler, void* context) {
  std::lock_guard guard(lock_);
  if (auto e = enter("RegisterServiceCtrlHandlerExW")) return *e;
  // Registration works only while the dispatcher runs and only under the name in its table. table_
  // keeps its entry after a run, hence the separate test of dispatching_.
  if (!dispatching_ || table_.empty() || table_[0] != serviceName) return fail(ERROR_SERVICE_NOT_IN_EXE);
  handler_ = std::move(handler);
  handlerContext_ = context;
  // SetServiceStatus accepts just this newest handle; registering again makes the former one
  // invalid there.
  status_ = statusHandle{newHandle(handleKind::status)};
  return status_;
}

win32Result<void> serviceSimulator::SetServiceStatus(statusHandle status, const serviceStatus& report) {
  std::lock_guard guard(lock_);
  if (auto e = enter("SetServiceStatus")) return *e;
  if (!status || status != status_) return fail(ERROR_INVALID_HANDLE);
  const bool knownState = report.dwCurrentState >= SERVICE_STOPPED && report.dwCurrentState <= 7; // SERVICE_PAUSED
  if (report.dwServiceType != SERVICE_WIN32_OWN_PROCESS || !knownState) return fail(ERROR_INVALID_DATA);
  reports_.push_back(report);
  // Follows the latest report. STOPPED makes dispatchControls refuse further controls and, once
  // ServiceMain has returned, end.
  stopped_ = report.dwCurrentState == SERVICE_STOPPED;
  // Wakes both waitForReports and the dispatcher, which wait on the same condition variable.
  changed_.notify_all();
  return {};
}

// GoogleTest finds this by argument-dependent lookup and uses it to show a status in failure
// messages, where it would otherwise print raw bytes.
void PrintTo(const serviceStatus& s, std::ostream* os) {
  *os << "{type " << s.dwServiceType << ", state " << s.dwCurrentState << ", accepts " << s.dwControlsAccepted
      << ", win32 " << s.dwWin32ExitCode << ", specific " << s.dwServiceSpecificExitCode << ", checkpoint "
      << s.dwCheckPoint << ", hint " << s.dwWaitHint << "}";
}

} // namespace quenvar::service
