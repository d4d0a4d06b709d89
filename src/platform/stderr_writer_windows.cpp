/*
 * Chooses between two ways to standard error: non-ASCII text for a console is converted to UTF-16,
 * while ASCII text and redirected output go out as unchanged bytes. If the wide way fails, the
 * bytes are written instead.
 */
#include "platform/stderr_writer.hpp"

#include <windows.h>

#include <algorithm>
#include <string>

namespace quenvar::platform {

namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void writeBytes(HANDLE out, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit count, so a longer text goes out in chunks of at most 1 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!WriteFile(out, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

// A console shows bytes in its own code page; only the wide-character call
// shows UTF-8 text (Chinese messages included) as written.
bool writeWide(HANDLE out, std::string_view text) {
  // The first call only measures. With an explicit length no terminator is counted, so n is
  // exactly the text's size in UTF-16 units.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  DWORD written = 0;
  return WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) != 0;
}

} // namespace

void writeStderr(std::string_view text) {
  HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  // GetConsoleMode fails for a file or a pipe, which tells redirected output from a console.
  const bool console = GetConsoleMode(out, &mode) != 0;
  if (console && !isAscii(text) && writeWide(out, text)) return;
  writeBytes(out, text);
}

} // namespace quenvar::platform
