#pragma once
// Reading one parameter out of a request's raw query.
#include <string>
#include <string_view>

namespace quenvar::api {

// The value of the first pair of rawQuery (the text after '?') whose name
// decodes to name; empty when there is none. Pairs are split on '&', a name
// from its value at the first '='; both are form-decoded ('+' is a space,
// %XX that byte). A pair holding ';' or a malformed escape anywhere is
// skipped, so a later pair of the same name can still count. A pair
// without '=' has an empty value.
std::string firstFormValue(std::string_view rawQuery, std::string_view name);

} // namespace quenvar::api
