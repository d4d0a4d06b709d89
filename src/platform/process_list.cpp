/*
 * Answers both questions about this process from one snapshot per call: it finds the process's own
 * entry by ID and reads the parent's ID there. The service test then looks up that parent in the
 * same snapshot and compares its file name. A failed snapshot and a missing own entry are both
 * returned as errors.
 */
#include "platform/process_list.hpp"

#include <algorithm>
#include <cwctype>

namespace quenvar::platform {

namespace {

bool equalsIgnoreCase(const std::wstring& a, std::wstring_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towlower(static_cast<wint_t>(x)) == std::towlower(static_cast<wint_t>(y));
         });
}

const processEntry* find(const std::vector<processEntry>& list, unsigned long id) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const processEntry& e) { return e.id == id; });
  // The pointer leads into the caller's vector, so it is valid only while that list lives
  // unchanged.
  return it == list.end() ? nullptr : &*it;
}

boost::system::error_code notListed() {
  return boost::system::errc::make_error_code(boost::system::errc::no_such_process);
}

} // namespace

boost::system::result<unsigned long> parentProcessId(const processList& system) {
  auto list = system.snapshot();
  if (!list) return list.error();
  const processEntry* self = find(*list, system.currentProcessId());
  if (self == nullptr) return notListed();
  return self->parentId;
}

boost::system::result<bool> startedByServiceManager(const processList& system) {
  using boost::system::in_place_error; // an error code converts to bool as well
  auto list = system.snapshot();
  if (!list) return {in_place_error, list.error()};
  const processEntry* self = find(*list, system.currentProcessId());
  if (self == nullptr) return {in_place_error, notListed()};
  // A parent that has ended since is not listed: then no manager waits for
  // this process either.
  const processEntry* parent = find(*list, self->parentId);
  // Case is ignored, so "Services.exe" matches as well.
  return parent != nullptr && equalsIgnoreCase(parent->exeFile, L"services.exe");
}

} // namespace quenvar::platform
