/*
 * Converts each wide argument to UTF-8, measuring first and then filling a string of that size.
 * Order and count are kept, so indexes match argv.
 */
#include "platform/utf8_arguments.hpp"

#include <windows.h>

#include <cwchar>

namespace quenvar::platform {

namespace {

std::string utf8(const wchar_t* text) {
  const int length = static_cast<int>(std::wcslen(text));
  // The conversion call rejects a length of 0, so an empty argument is answered here and still
  // keeps its place.
  if (length == 0) return {};
  // An unpaired surrogate becomes U+FFFD instead of failing the conversion.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

} // namespace

std::vector<std::string> utf8Arguments(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(utf8(argv[i]));
  return args;
}

} // namespace quenvar::platform
