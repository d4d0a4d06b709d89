#pragma once
// Escaping of the keyword and the company id for the envelope addresses.
// Both work byte by byte over UTF-8: ASCII letters, digits and "-._~" stay,
// every other byte becomes %XX with upper-case hex digits.
#include <string>
#include <string_view>

namespace quenvar::api {

// For a query value: a space becomes '+'.
std::string queryEscape(std::string_view text);

// For one path segment: a space becomes %20 and a slash %2F, so the text
// can never reach into another segment, the query or a fragment.
std::string pathSegmentEscape(std::string_view text);

// base + "search?keyword=" + the escaped keyword; base ends in "/".
std::string searchEnvelopeAddress(std::string_view base, std::string_view keyword);

// base + "detail/" + the id escaped as one path segment.
std::string detailEnvelopeAddress(std::string_view base, std::string_view id);

} // namespace quenvar::api
