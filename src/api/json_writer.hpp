#pragma once
// The JSON text the server writes: compact, HTML-sensitive characters and
// invalid UTF-8 escaped, non-ASCII text otherwise kept as raw UTF-8.
//
// Two forms share these rules: the one-shot form (the text alone, used for
// payloads sent upstream) and the stream form (the text and one line feed,
// used for every reply).
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quenvar::api {

// Appends text as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view text);

// The inside of text as a JSON string (without its quotes), written piece by
// piece: from text[at] on, as many characters as fit whole into out; at
// moves past them. The same bytes appendJsonString writes between the
// quotes, for a text too large to escape whole.
std::size_t escapeJsonText(std::string_view text, std::size_t& at, std::span<char> out);
// The size escapeJsonText writes for the whole of text.
std::size_t escapedJsonSize(std::string_view text);

// Appends value in decimal.
void appendJsonInt(std::string& out, std::int64_t value);

// A member value: an integer or a borrowed text. It only lives for the call
// that writes it.
class jsonValue {
public:
  template <std::signed_integral T>
  jsonValue(T number) : number_(number), isText_(false) {}
  jsonValue(std::string_view text) : text_(text) {}
  jsonValue(const char* text) : text_(text) {}
  jsonValue(const std::string& text) : text_(text) {}

  void appendTo(std::string& out) const;
  // What the text form will need at least; used to reserve.
  std::size_t sizeHint() const { return isText_ ? text_.size() + 2 : 20; }

private:
  std::string_view text_;
  std::int64_t number_ = 0;
  bool isText_ = true;
};

struct jsonMember {
  std::string_view name;
  jsonValue value;
};

// Writes an object's members in the order given, as a record lists its
// fields. Empty texts are written too.
class jsonObjectWriter {
public:
  explicit jsonObjectWriter(std::size_t reserve = 0);
  jsonObjectWriter& member(std::string_view name, jsonValue value) &;
  jsonObjectWriter&& member(std::string_view name, jsonValue value) && { return std::move(member(name, value)); }
  // Closes the object and hands over its text (one-shot form).
  std::string text() &&;

private:
  std::string out_;
};

// An object built from a map: members sorted by name, comparing the names'
// bytes as unsigned. With a name given twice the later member counts, as in
// a map assigned in that order. Returns the one-shot form.
std::string jsonMapText(std::initializer_list<jsonMember> members);

// The stream form of a JSON text: the text and one line feed.
std::string streamForm(std::string text);

} // namespace quenvar::api
