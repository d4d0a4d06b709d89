#pragma once
// What an envelope should decode to, read from Boost.JSON's event parser: a
// parser apart from the server's own that hands over every member in order,
// duplicates included.
#include "api/upstream_result.hpp"
#include "http/header_map.hpp"
#include "utf8_reference.hpp"

#include <boost/json/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar::fuzz {

class envelopeReference {
public:
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);
  using ec = boost::system::error_code;
  using sv = boost::json::string_view;

  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_array_begin(ec&) { return value(kind::other) && enter(); }
  bool on_array_end(std::size_t, ec&) { return leave(); }
  bool on_object_begin(ec&) {
    if (depth_ == 0) isObject_ = true;
    return value(kind::other) && enter();
  }
  bool on_object_end(std::size_t, ec&) { return leave(); }
  bool on_string_part(sv s, std::size_t, ec&) { return part(s); }
  bool on_string(sv s, std::size_t, ec&) { return part(s) && value(kind::text); }
  bool on_key_part(sv s, std::size_t, ec&) { return part(s); }
  bool on_key(sv s, std::size_t, ec&) {
    part(s);
    if (depth_ == 1) key_ = std::move(pending_);
    pending_.clear();
    return true;
  }
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(std::int64_t n, sv, ec&) { return number(n); }
  bool on_uint64(std::uint64_t, sv, ec&) { return value(kind::other); }
  // "-0" comes as a double but is a whole number.
  bool on_double(double, sv text, ec&) { return text == "-0" ? number(0) : value(kind::other); }
  bool on_bool(bool, ec&) { return value(kind::other); }
  bool on_null(ec&) { return value(kind::null); }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }

  // nullopt: the envelope must be refused (wrong kinds, or not an object).
  std::optional<api::upstreamResult> expected() const {
    if (wrongKind_) return std::nullopt;
    if (!isObject_ && !topIsNull_) return std::nullopt;
    return result_;
  }

private:
  enum class kind { text, null, other };
  enum class field { none, code, msg, data };

  field fieldOf() const {
    if (http::equalsIgnoreCase(key_, "code")) return field::code;
    if (http::equalsIgnoreCase(key_, "msg")) return field::msg;
    if (http::equalsIgnoreCase(key_, "data")) return field::data;
    return field::none;
  }
  bool part(sv s) {
    pending_.append(s.data(), s.size());
    return true;
  }
  bool enter() {
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  bool number(std::int64_t n) {
    if (depth_ == 1 && fieldOf() == field::code) {
      result_.Code = n;
      return true;
    }
    return value(kind::other);
  }
  // A value at depth 1 fills or refuses its field; deeper ones are skipped.
  bool value(kind k) {
    std::string text = std::move(pending_);
    pending_.clear();
    if (depth_ == 0) {
      topIsNull_ = k == kind::null;
      return true;
    }
    if (depth_ != 1 || k == kind::null) return true;
    const field f = fieldOf();
    if (f == field::none) return true;
    if (f == field::code || k != kind::text) wrongKind_ = true;
    else (f == field::msg ? result_.Msg : result_.Data) = std::move(text);
    return true;
  }

  int depth_ = 0;
  bool isObject_ = false, topIsNull_ = false, wrongKind_ = false;
  std::string key_, pending_;
  api::upstreamResult result_;
};

// The \uXXXX escape at body[i] as a number, or -1.
inline int escapedUnitAt(std::string_view body, std::size_t i) {
  if (body.substr(i, 2) != "\\u" || i + 6 > body.size()) return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = body[k];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// body with every escape of a surrogate that is not half of a pair written
// as \uFFFD, which is what such an escape decodes to. Boost.JSON refuses
// them instead.
inline std::string pairedSurrogates(std::string_view body) {
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == '"') inString = !inString;
    if (!inString || c != '\\') {
      out += c;
      ++i;
      continue;
    }
    const int unit = escapedUnitAt(body, i);
    const int next = unit >= 0xD800 && unit <= 0xDBFF ? escapedUnitAt(body, i + 6) : -1;
    if (unit < 0) {
      out.append(body.substr(i, 2)); // another escape, or a malformed one left for the parser
      i += 2;
    } else if (next >= 0xDC00 && next <= 0xDFFF) {
      out.append(body.substr(i, 12));
      i += 12;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out.append(body.substr(i, 6));
      i += 6;
    }
  }
  return out;
}

// The reference reading of a body whose first value is well-formed JSON
// once invalid UTF-8 and lone surrogates are replaced as the decoder
// replaces them; what follows the first value is not read. `parsed` is
// false when Boost.JSON refuses that value or it is not whole.
struct referenceReading {
  bool parsed = false;
  std::optional<api::upstreamResult> expected;
};

inline referenceReading readReference(std::string_view raw, std::size_t depthLimit) {
  const std::string body = validUtf8Form(pairedSurrogates(raw));
  boost::json::parse_options options;
  options.max_depth = depthLimit;
  boost::json::basic_parser<envelopeReference> parser(options);
  boost::system::error_code error;
  parser.write_some(false, body.data(), body.size(), error);
  if (error || !parser.done()) return {};
  return {true, parser.handler().expected()};
}

} // namespace quenvar::fuzz
