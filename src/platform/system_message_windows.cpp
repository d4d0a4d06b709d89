/*
 * Looks up system errors with FormatMessageW in up to two languages, trims the result and converts
 * it to UTF-8. Codes of other categories skip the lookup, since their numbers mean something else
 * to Windows.
 */
#include "platform/system_message.hpp"

#include <windows.h>

namespace quenvar::platform {

namespace {

std::string utf8(const wchar_t* text, int length) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  // An empty text or a failed conversion gives n = 0 and so an empty string.
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

} // namespace

std::string systemMessage(const boost::system::error_code& code) {
  // Winsock and Win32 errors arrive in the system category; others (Asio's
  // own, Beast's) keep their library's wording.
  if (code.category() != boost::system::system_category()) return code.message();
  const DWORD id = static_cast<DWORD>(code.value());
  wchar_t buffer[300];
  // No arguments are passed, so inserts such as %1 must stay in the text as they are.
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, id, 0x409, buffer, 300, nullptr);
  // The first call returns 0 when the system lacks the text in US English; language 0 lets it
  // choose another.
  if (n == 0) n = FormatMessageW(flags, nullptr, id, 0, buffer, 300, nullptr);
  if (n == 0) return "winapi error #" + std::to_string(id);
  while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n')) --n;
  return utf8(buffer, static_cast<int>(n));
}

} // namespace quenvar::platform
