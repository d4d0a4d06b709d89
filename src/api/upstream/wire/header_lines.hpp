#pragma once
// Header fields of a reply head as a client library hands it over in text:
// the status line first, then one "Name: value" line each, CRLF-separated.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenvar::api {

using headerFields = std::vector<std::pair<std::string, std::string>>;

// The fields in arrival order, values without surrounding blanks. The status
// line, blank lines and lines without a colon are skipped.
headerFields parseHeaderLines(std::string_view head);

// The value of the first field called name, whatever its letter case.
std::optional<std::string_view> findHeader(const headerFields& fields, std::string_view name);

// fields without every field called name.
void removeHeader(headerFields& fields, std::string_view name);

} // namespace quenvar::api
