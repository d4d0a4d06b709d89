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
#include <string>
#include <string_view>

namespace {

using quenvar::fuzz::check;

void checkString(std::string_view input) {
  std::string out;
  quenvar::api::appendJsonString(out, input);
  for (unsigned char c : out) {
    check(c >= 0x20 && c != '<' && c != '>' && c != '&', "no control or HTML-sensitive byte travels raw", input);
  }
  check(out.find("\xE2\x80\xA8") == std::string::npos && out.find("\xE2\x80\xA9") == std::string::npos,
        "line separators are escaped", input);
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkString(input);
  checkObject(input);
  return 0;
}
