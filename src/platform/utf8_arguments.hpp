#pragma once
// The process's arguments as the system's texts: UTF-8.
#include <string>
#include <vector>

namespace quenvar::platform {

// Windows: the wide argument list the C runtime split from the wide command
// line (wmain), converted once. The ANSI list would turn every character
// outside the code page into "?" or into bytes that are not UTF-8 (a folder
// named 张三 or José), and the program would not find itself.
std::vector<std::string> utf8Arguments(int argc, wchar_t** argv);

} // namespace quenvar::platform
