// version_probe FILE: the version resource of a Windows program, read the
// way Windows' own file properties read it.
//
//   file_version=MAJOR.MINOR.BUILD.REVISION   from VS_FIXEDFILEINFO
//   product_version=TEXT                      the ProductVersion string
//
// Exit status 0, or 1 with the failing call on standard error.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc != 2) {
    std::fputs("usage: version_probe FILE\n", stderr);
    return 2;
  }
  const DWORD size = GetFileVersionInfoSizeA(argv[1], nullptr);
  std::vector<unsigned char> info(size);
  if (size == 0 || !GetFileVersionInfoA(argv[1], 0, size, info.data())) {
    std::fprintf(stderr, "GetFileVersionInfoA failed: error %lu\n", GetLastError());
    return 1;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr) {
    std::fputs("VerQueryValueA failed for the fixed file information\n", stderr);
    return 1;
  }
  std::printf("file_version=%u.%u.%u.%u\n", unsigned{HIWORD(fixed->dwFileVersionMS)},
              unsigned{LOWORD(fixed->dwFileVersionMS)}, unsigned{HIWORD(fixed->dwFileVersionLS)},
              unsigned{LOWORD(fixed->dwFileVersionLS)});
  char* text = nullptr;
  if (!VerQueryValueA(info.data(), "\\StringFileInfo\\040904b0\\ProductVersion", reinterpret_cast<void**>(&text),
                      &length) || text == nullptr) {
    std::fputs("VerQueryValueA failed for ProductVersion\n", stderr);
    return 1;
  }
  std::printf("product_version=%s\n", text);
  return 0;
}
