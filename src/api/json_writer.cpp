#include "api/json_writer.hpp"

#include "api/utf8_sequence.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace quenvar::api {

namespace {

// ASCII bytes that cannot travel as themselves: control bytes, the two
// characters JSON reserves, and the three HTML-sensitive ones (so a reply
// can never be read as markup by a browser that sniffs it).
constexpr std::array<bool, 128> asciiNeedsEscape = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = true;
  return t;
}();

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
  case '"': out += "\\\""; return;
  case '\\': out += "\\\\"; return;
  case '\n': out += "\\n"; return;
  case '\r': out += "\\r"; return;
  case '\t': out += "\\t"; return;
  default: break;
  }
  constexpr char hex[] = "0123456789abcdef";
  const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
  out.append(escape, sizeof escape);
}


// U+2028 and U+2029 end a line in JavaScript source.
bool isLineSeparator(const unsigned char* p) {
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

// What the character at p becomes: its escape in escape, or the raw bytes
// at p; length is how many input bytes it takes.
struct escapedCharacter {
  std::size_t length = 1;
  std::string_view escape; // empty: the input bytes as they are
};

escapedCharacter characterAt(const unsigned char* p, const unsigned char* end, std::array<char, 6>& scratch) {
  const unsigned char c = *p;
  if (c < 0x80) {
    if (!asciiNeedsEscape[c]) return {};
    switch (c) {
    case '"': return {1, "\\\""};
    case '\\': return {1, "\\\\"};
    case '\n': return {1, "\\n"};
    case '\r': return {1, "\\r"};
    case '\t': return {1, "\\t"};
    default: break;
    }
    constexpr char hex[] = "0123456789abcdef";
    scratch = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
    return {1, std::string_view(scratch.data(), scratch.size())};
  }
  const std::size_t length = utf8SequenceLength(p, end);
  if (length == 0) return {1, "\\ufffd"};
  if (length == 3 && isLineSeparator(p)) return {3, p[2] == 0xA8 ? "\\u2028" : "\\u2029"};
  return {length, {}};
}

} // namespace

std::size_t escapeJsonText(std::string_view text, std::size_t& at, std::span<char> out) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  std::array<char, 6> scratch;
  std::size_t written = 0;
  while (at < text.size()) {
    const auto* p = begin + at;
    // Runs that stay as they are go in one copy.
    if (*p < 0x80 && !asciiNeedsEscape[*p]) {
      std::size_t run = 1;
      while (at + run < text.size() && p[run] < 0x80 && !asciiNeedsEscape[p[run]]) ++run;
      run = std::min(run, out.size() - written);
      if (run == 0) break;
      std::copy_n(text.data() + at, run, out.data() + written);
      written += run;
      at += run;
      continue;
    }
    const auto character = characterAt(p, end, scratch);
    const std::size_t size = character.escape.empty() ? character.length : character.escape.size();
    if (size > out.size() - written) break;
    if (character.escape.empty()) std::copy_n(text.data() + at, size, out.data() + written);
    else std::copy(character.escape.begin(), character.escape.end(), out.data() + written);
    written += size;
    at += character.length;
  }
  return written;
}

std::size_t escapedJsonSize(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::array<char, 6> scratch;
  std::size_t size = 0;
  while (p < end) {
    if (*p < 0x80 && !asciiNeedsEscape[*p]) {
      ++size;
      ++p;
      continue;
    }
    const auto character = characterAt(p, end, scratch);
    size += character.escape.empty() ? character.length : character.escape.size();
    p += character.length;
  }
  return size;
}

void appendJsonString(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p; // start of the bytes copied as they are
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };

  out.push_back('"');
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (!asciiNeedsEscape[c]) {
        ++p;
        continue;
      }
      flush();
      appendAsciiEscape(out, c);
      run = ++p;
      continue;
    }
    const std::size_t length = utf8SequenceLength(p, end);
    if (length == 0) {
      flush();
      out += "\\ufffd";
      run = ++p; // one replacement per invalid byte
    } else if (length == 3 && isLineSeparator(p)) {
      flush();
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      run = p += 3;
    } else {
      p += length;
    }
  }
  flush();
  out.push_back('"');
}

void appendJsonInt(std::string& out, std::int64_t value) {
  std::array<char, 20> digits; // "-9223372036854775808" is the longest
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

void jsonValue::appendTo(std::string& out) const {
  if (isText_) appendJsonString(out, text_);
  else appendJsonInt(out, number_);
}

jsonObjectWriter::jsonObjectWriter(std::size_t reserve) {
  out_.reserve(reserve + 2);
  out_.push_back('{');
}

jsonObjectWriter& jsonObjectWriter::member(std::string_view name, jsonValue value) & {
  if (out_.size() > 1) out_.push_back(',');
  appendJsonString(out_, name);
  out_.push_back(':');
  value.appendTo(out_);
  return *this;
}

std::string jsonObjectWriter::text() && {
  out_.push_back('}');
  return std::move(out_);
}

std::string jsonMapText(std::initializer_list<jsonMember> members) {
  // string_view compares through char_traits<char>, which orders bytes as
  // unsigned char: the byte order of the UTF-8 names.
  std::vector<const jsonMember*> sorted;
  sorted.reserve(members.size());
  std::size_t reserve = 0;
  for (const auto& m : members) {
    sorted.push_back(&m);
    reserve += m.name.size() + m.value.sizeHint() + 4;
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const jsonMember* a, const jsonMember* b) { return a->name < b->name; });

  jsonObjectWriter object(reserve);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const bool overridden = i + 1 < sorted.size() && sorted[i + 1]->name == sorted[i]->name;
    if (!overridden) object.member(sorted[i]->name, sorted[i]->value);
  }
  return std::move(object).text();
}

std::string streamForm(std::string text) {
  text.push_back('\n');
  return text;
}

} // namespace quenvar::api
