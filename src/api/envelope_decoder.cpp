#include "api/envelope_decoder.hpp"

#include "api/utf8_sequence.hpp"
#include "http/percent_coding.hpp"

#include <cstdint>
#include <limits>
#include <string>

namespace quenvar::api {

namespace {

// ok: the item was read; more: the bytes ended first; bad: can never be read.
enum class parse { ok, more, bad };

constexpr char32_t replacementCharacter = 0xFFFD;

bool isDigit(char c) { return c >= '0' && c <= '9'; }


void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// name equals field, a lower-case ASCII name, without regard to ASCII case.
// No two field names differ only in case, so this also gives an exact
// match precedence over a case-blind one.
bool namesField(std::string_view name, std::string_view field) {
  if (name.size() != field.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != field[i]) return false;
  }
  return true;
}

// A recursive-descent reader over one buffer. Every call starts afresh, so
// no state survives between the reads of a growing body. Value readers
// expect white space to be skipped already.
class envelopeReader {
public:
  explicit envelopeReader(std::string_view in) : in_(in) {}

  parse envelope(upstreamResult& result) {
    skipSpace();
    if (exhausted()) return parse::more;
    if (peek() == 'n') return literal("null");
    if (peek() != '{') return parse::bad;
    ++pos_;
    skipSpace();
    if (exhausted()) return parse::more;
    if (peek() == '}') return ++pos_, parse::ok;
    for (;;) {
      if (const parse s = member(result); s != parse::ok) return s;
      skipSpace();
      if (exhausted()) return parse::more;
      const char c = in_[pos_++];
      if (c == '}') return parse::ok;
      if (c != ',') return parse::bad;
      skipSpace();
    }
  }

private:
  bool exhausted() const { return pos_ == in_.size(); }
  char peek() const { return in_[pos_]; }

  void skipSpace() {
    while (!exhausted() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  parse member(upstreamResult& result) {
    std::string name;
    if (const parse s = nameAndColon(&name); s != parse::ok) return s;
    if (exhausted()) return parse::more;
    if (namesField(name, "code")) return codeValue(result.Code);
    if (namesField(name, "msg")) return textValue(result.Msg);
    if (namesField(name, "data")) return textValue(result.Data);
    return skipValue();
  }

  // A member's name, the colon and the white space after it. name may be
  // null when only its validity matters.
  parse nameAndColon(std::string* name) {
    if (exhausted()) return parse::more;
    if (peek() != '"') return parse::bad;
    if (const parse s = string(name); s != parse::ok) return s;
    skipSpace();
    if (exhausted()) return parse::more;
    if (peek() != ':') return parse::bad;
    ++pos_;
    skipSpace();
    return parse::ok;
  }

  // A null leaves the field as it is.
  parse codeValue(std::int64_t& field) {
    if (peek() == 'n') return literal("null");
    return integer(field);
  }

  parse textValue(std::string& field) {
    if (peek() == 'n') return literal("null");
    if (peek() != '"') return parse::bad; // wrong kind, or not JSON at all
    field.clear(); // a later duplicate replaces the text
    return string(&field);
  }

  // A JSON number written as a whole number in the int64 range; out is
  // written only then. A fraction or exponent is refused as soon as it
  // shows: whether the number goes on to be valid JSON or not, the envelope
  // fails either way.
  parse integer(std::int64_t& out) {
    const bool negative = peek() == '-';
    if (negative && (++pos_, exhausted())) return parse::more;
    if (!isDigit(peek())) return parse::bad;
    constexpr auto maxMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t limit = negative ? maxMagnitude + 1 : maxMagnitude;
    std::uint64_t magnitude = 0;
    if (peek() == '0') {
      ++pos_;
    } else {
      for (; !exhausted() && isDigit(peek()); ++pos_) {
        const auto digit = static_cast<std::uint64_t>(peek() - '0');
        if (magnitude > (limit - digit) / 10) return parse::bad;
        magnitude = magnitude * 10 + digit;
      }
    }
    if (!exhausted() && (peek() == '.' || peek() == 'e' || peek() == 'E')) return parse::bad;
    out = negative && magnitude != 0 ? -static_cast<std::int64_t>(magnitude - 1) - 1
                                     : static_cast<std::int64_t>(magnitude);
    return parse::ok;
  }

  parse literal(std::string_view word) {
    for (const char expected : word) {
      if (exhausted()) return parse::more;
      if (in_[pos_++] != expected) return parse::bad;
    }
    return parse::ok;
  }

  // A quoted string starting at its opening quote, unescaped into out (when
  // not null). Bytes that are not valid UTF-8 become U+FFFD, one for each
  // such byte, as the JSON writer counts them.
  parse string(std::string* out) {
    ++pos_;
    for (;;) {
      const std::size_t run = pos_;
      while (!exhausted()) {
        const auto c = static_cast<unsigned char>(peek());
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      if (out) out->append(in_.substr(run, pos_ - run));
      if (exhausted()) return parse::more;

      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') return ++pos_, parse::ok;
      if (c < 0x20) return parse::bad; // raw control bytes are not JSON
      if (c == '\\') {
        ++pos_;
        if (const parse s = escape(out); s != parse::ok) return s;
        continue;
      }
      const auto* p = reinterpret_cast<const unsigned char*>(in_.data()) + pos_;
      const std::size_t length = utf8SequenceLength(p, p + (in_.size() - pos_));
      if (length == 0) {
        if (out) appendUtf8(*out, replacementCharacter);
        ++pos_;
      } else {
        if (out) out->append(in_.substr(pos_, length));
        pos_ += length;
      }
    }
  }

  // The escape after a backslash.
  parse escape(std::string* out) {
    if (exhausted()) return parse::more;
    char plain = 0;
    switch (in_[pos_++]) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': return unicodeEscape(out);
    default: return parse::bad;
    }
    if (out) out->push_back(plain);
    return parse::ok;
  }

  parse hex4(char32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (exhausted()) return parse::more;
      const int digit = http::hexDigitValue(in_[pos_++]);
      if (digit < 0) return parse::bad;
      unit = unit * 16 + static_cast<char32_t>(digit);
    }
    return parse::ok;
  }

  // \uXXXX after its "\u". A high surrogate counts only with a \u low
  // surrogate right after it; otherwise it becomes U+FFFD and what follows
  // is read on its own, as is a lone low surrogate.
  parse unicodeEscape(std::string* out) {
    char32_t unit = 0;
    if (const parse s = hex4(unit); s != parse::ok) return s;
    char32_t cp = unit;
    if (isHighSurrogate(unit)) {
      cp = replacementCharacter;
      // Bytes ending here leave the text open, so the string reader asks
      // for more anyway.
      if (in_.substr(pos_, 2) == "\\u") {
        const std::size_t next = pos_;
        pos_ += 2;
        char32_t low = 0;
        if (const parse s = hex4(low); s != parse::ok) return s;
        if (isLowSurrogate(low)) cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        else pos_ = next;
      }
    } else if (isLowSurrogate(unit)) {
      cp = replacementCharacter;
    }
    if (out) appendUtf8(*out, cp);
    return parse::ok;
  }

  // Any JSON number, checked and passed over.
  parse number() {
    if (peek() == '-' && (++pos_, exhausted())) return parse::more;
    if (!isDigit(peek())) return parse::bad;
    if (peek() == '0') ++pos_;
    else skipDigits();
    if (exhausted()) return parse::more;
    if (peek() == '.') {
      ++pos_;
      if (const parse s = someDigits(); s != parse::ok) return s;
    }
    if (!exhausted() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!exhausted() && (peek() == '+' || peek() == '-')) ++pos_;
      if (const parse s = someDigits(); s != parse::ok) return s;
    }
    return parse::ok;
  }

  void skipDigits() {
    while (!exhausted() && isDigit(peek())) ++pos_;
  }

  parse someDigits() {
    if (exhausted()) return parse::more;
    if (!isDigit(peek())) return parse::bad;
    skipDigits();
    return parse::ok;
  }

  parse scalar() {
    switch (peek()) {
    case '"': return string(nullptr);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: return peek() == '-' || isDigit(peek()) ? number() : parse::bad;
    }
  }

  // Checks and passes over the value of a member no field takes. Nesting is
  // followed with a stack of its own rather than recursion, so a deep body
  // cannot exhaust the thread's stack.
  parse skipValue() {
    std::string open; // '{' or '[' for each container entered
    for (;;) {
      if (exhausted()) return parse::more;
      const char c = peek();
      if (c == '{' || c == '[') {
        if (open.size() + 2 > envelopeNestingLimit) return parse::bad; // the envelope is a level too
        open.push_back(c);
        ++pos_;
        skipSpace();
        if (exhausted()) return parse::more;
        if (peek() != closer(c)) {
          if (c == '{')
            if (const parse s = nameAndColon(nullptr); s != parse::ok) return s;
          continue;
        }
        ++pos_;
        open.pop_back();
      } else if (const parse s = scalar(); s != parse::ok) {
        return s;
      }
      if (const parse s = afterValue(open); s != parse::ok) return s;
      if (open.empty()) return parse::ok;
    }
  }

  // After a value inside the containers of open: closes the ones that end
  // here, and stops at the next element (past its name in an object), or
  // when all are closed.
  parse afterValue(std::string& open) {
    while (!open.empty()) {
      skipSpace();
      if (exhausted()) return parse::more;
      const char c = in_[pos_++];
      if (c == closer(open.back())) {
        open.pop_back();
        continue;
      }
      if (c != ',') return parse::bad;
      skipSpace();
      return open.back() == '{' ? nameAndColon(nullptr) : parse::ok;
    }
    return parse::ok;
  }

  static char closer(char opener) { return opener == '{' ? '}' : ']'; }

  std::string_view in_;
  std::size_t pos_ = 0;
};

} // namespace

envelopeOutcome decodeEnvelope(std::string_view bytes, bool atEnd) {
  upstreamResult result;
  switch (envelopeReader(bytes).envelope(result)) {
  case parse::ok: return {envelopeStatus::complete, std::move(result)};
  case parse::more: return {atEnd ? envelopeStatus::invalid : envelopeStatus::needMore, {}};
  case parse::bad: break;
  }
  return {envelopeStatus::invalid, {}};
}

} // namespace quenvar::api
