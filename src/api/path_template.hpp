#pragma once
// A route's path: literal text and one-segment variables "{name}", matched
// against the whole decoded path of a request.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar::api {

using pathVars = std::map<std::string, std::string, std::less<>>;

class pathTemplate {
public:
  // A "{" without a closing "}", or "{}", is literal text: the route table is
  // fixed in the program, so there is no malformed template to report.
  explicit pathTemplate(std::string_view text);

  // The variables when the whole path matches, each one or more bytes other
  // than "/"; nullopt otherwise. Case-sensitive, byte for byte.
  std::optional<pathVars> match(std::string_view path) const;

private:
  struct piece {
    std::string text; // the literal, or the variable's name
    bool variable = false;
  };
  bool matchFrom(std::size_t index, std::string_view rest, std::vector<std::string_view>& values) const;

  std::vector<piece> pieces_;
};

} // namespace quenvar::api
