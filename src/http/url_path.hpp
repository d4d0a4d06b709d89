#pragma once
// Path rules shared by the router and the console front layer.
#include <optional>
#include <string>
#include <string_view>

namespace quenvar::http {

// The clean form of a decoded path: "/" for empty, a leading "/" added,
// runs of "/" folded, "." and ".." segments resolved lexically, a trailing
// "/" kept when the input had one.
std::string cleanPath(std::string_view path);

// Keeps letters, digits and - _ . ~ $ & + , / : ; = @; every other byte
// becomes "%" and two upper-case hex digits.
std::string escapeUrlPath(std::string_view path);

// Resolves %XX escapes; nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text);

} // namespace quenvar::http
