#include "service/error_description.hpp"

#include "service/service_constants.hpp"
#include "service/utf16.hpp"

namespace quenvar::service {

namespace {

constexpr std::uint32_t messageFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_IGNORE_INSERTS;
constexpr std::uint32_t messageBufferSize = 300;
constexpr std::uint32_t usEnglish = 0x409;
constexpr std::uint32_t defaultLanguage = 0;

} // namespace

std::string describeError(win32Seam& seam, std::uint32_t code) {
  for (const std::uint32_t language : {usEnglish, defaultLanguage}) {
    auto text = seam.FormatMessageW(messageFlags, nullptr, code, language, messageBufferSize, nullptr);
    if (!text) continue;
    while (!text->empty() && (text->back() == u'\r' || text->back() == u'\n')) text->pop_back();
    return toUtf8(*text);
  }
  return "winapi error #" + std::to_string(code);
}

} // namespace quenvar::service
