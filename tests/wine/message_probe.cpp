// message_probe FILE ID: message ID of FILE's message table, formatted the
// way an event viewer shows an event whose one insertion string is this
// probe's standard input (UTF-8). FILE is expanded first, as the registry's
// REG_EXPAND_SZ EventMessageFile is; the file is loaded as data only, so
// none of its code runs.
//
// Prints the formatted text in UTF-8 and nothing else. Exit status 0, or 1
// with the failing call and its Windows error on standard error.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

namespace {

std::wstring wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string utf8(const wchar_t* text, int length) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

int failed(const char* call) {
  std::fprintf(stderr, "%s failed: error %lu\n", call, GetLastError());
  return 1;
}

std::wstring expanded(const wchar_t* path) {
  const DWORD n = ExpandEnvironmentStringsW(path, nullptr, 0);
  std::wstring out(n, L'\0');
  ExpandEnvironmentStringsW(path, out.data(), n);
  out.resize(n > 0 ? n - 1 : 0);
  return out;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc != 3) {
    std::fputs("usage: message_probe FILE ID < insertion-string\n", stderr);
    return 2;
  }
  const std::wstring insertion = wide(std::string(std::istreambuf_iterator<char>(std::cin), {}));
  const HMODULE module = LoadLibraryExW(expanded(argv[1]).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return failed("LoadLibraryExW");
  DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(insertion.c_str())};
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER, module,
      static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 0)), 0, reinterpret_cast<wchar_t*>(&text), 0,
      reinterpret_cast<va_list*>(arguments));
  if (length == 0) return failed("FormatMessageW");
  const std::string out = utf8(text, static_cast<int>(length));
  std::fwrite(out.data(), 1, out.size(), stdout);
  LocalFree(text);
  FreeLibrary(module);
  return 0;
}
