// The JSON writer's round trip: whatever text goes in, what comes out parses
// as JSON (read by Boost.JSON, a parser of its own) and gives back the
// valid-UTF-8 form of the text.
#include "api/json_writer.hpp"
#include "fuzz_check.hpp"
#include "utf8_reference.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/src.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace {

using quenvar::fuzz::check;

// Escapes of the form \uXXXX only for bytes below 0x20, the three
// HTML-sensitive characters, invalid bytes and the two line separators.
bool onlyNeededEscapes(std::string_view out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '\\') continue;
    if (out[i + 1] == 'u') {
      const auto unit = out.substr(i + 2, 4);
      const bool needed = unit.substr(0, 2) == "00" || unit == "fffd" || unit == "2028" || unit == "2029";
      if (!needed) return false;
      i += 5;
    } else {
      ++i;
    }
  }
  return true;
}

void checkString(std::string_view input) {
  std::string out;
  quenvar::api::appendJsonString(out, input);
  for (unsigned char c : out) {
    check(c >= 0x20 && c != '<' && c != '>' && c != '&', "no control or HTML-sensitive byte travels raw", input);
  }
  check(out.find("\xE2\x80\xA8") == std::string::npos && out.find("\xE2\x80\xA9") == std::string::npos,
        "line separators are escaped", input);
  check(onlyNeededEscapes(out), "non-ASCII text travels as raw UTF-8", input);
  boost::system::error_code error;
  const boost::json::value parsed = boost::json::parse(out, error);
  check(!error && parsed.is_string(), "the text parses as a JSON string", input);
  const auto& text = parsed.get_string();
  check(std::string_view(text.data(), text.size()) == quenvar::fuzz::validUtf8Form(input),
        "the string decodes to the valid-UTF-8 form of the input", input);
}

// Two members named and valued by halves of the input, in the stream form.
void checkObject(std::string_view input) {
  const std::string_view name = input.substr(0, input.size() / 2);
  const std::string_view value = input.substr(input.size() / 2);
  const std::string text =
      quenvar::api::streamForm(quenvar::api::jsonObjectWriter().member(name, value).member("code", -7).text());
  check(!text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1, "one line", input);
  boost::system::error_code error;
  const boost::json::value parsed = boost::json::parse(text, error);
  check(!error && parsed.is_object(), "the text parses as a JSON object", input);
  const auto& object = parsed.get_object();
  const std::string key = quenvar::fuzz::validUtf8Form(name);
  if (key == "code") return; // a duplicate name: which one a parser keeps is its own choice
  {
    const auto* member = object.if_contains(key);
    check(member && member->is_string() &&
              std::string_view(member->get_string().data(), member->get_string().size()) ==
                  quenvar::fuzz::validUtf8Form(value),
          "the member comes back", input);
  }
  const auto* code = object.if_contains("code");
  check(code && code->is_int64() && code->get_int64() == -7, "the number comes back", input);
}

// A map's members come sorted by the names' bytes, the later of two equal
// names counting. Names that are not valid UTF-8 are left out: repairing them
// can make two different names equal.
void checkMap(std::string_view input) {
  const std::size_t third = input.size() / 3;
  const std::string_view names[] = {input.substr(0, third), input.substr(third, third), input.substr(2 * third)};
  for (auto name : names)
    if (!quenvar::fuzz::isValidUtf8(name)) return;
  std::map<std::string, std::int64_t> expected;
  for (std::int64_t i = 0; i < 3; ++i) expected[std::string(names[i])] = i + 1;
  const std::string text = quenvar::api::jsonMapText({{names[0], 1}, {names[1], 2}, {names[2], 3}});
  boost::system::error_code error;
  const boost::json::value parsed = boost::json::parse(text, error);
  check(!error && parsed.is_object() && parsed.get_object().size() == expected.size(), "the map parses whole", input);
  auto want = expected.begin();
  for (const auto& member : parsed.get_object()) {
    check(std::string_view(member.key().data(), member.key().size()) == want->first && member.value().is_int64() &&
              member.value().get_int64() == want->second,
          "members sorted by name, the later equal name counting", input);
    ++want;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkString(input);
  checkObject(input);
  checkMap(input);
  return 0;
}
