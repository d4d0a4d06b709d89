#pragma once
// The parts of the real lookup environment both platforms share.
#include "platform/lookup_environment.hpp"

#include <filesystem>
#include <system_error>

namespace quenvar::platform::detail {

// std::filesystem takes a plain std::string in the ANSI code page on Windows;
// the system's texts are UTF-8, so every conversion goes through char8_t.
inline std::filesystem::path pathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

inline bool isNonDirectoryFile(const std::string& path) {
  std::error_code ignored; // an unreadable entry counts as no file
  const auto status = std::filesystem::status(pathFromUtf8(path), ignored);
  return std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

inline std::string currentDirectory() {
  std::error_code ec;
  const auto current = std::filesystem::current_path(ec);
  return ec ? std::string(".") : utf8FromPath(current);
}

} // namespace quenvar::platform::detail
