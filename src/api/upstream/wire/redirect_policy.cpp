/*
 * Works out the request that follows a redirect. redirectedRequest has resolveAddress turn the
 * Location into an absolute address, with the address just requested as base, then picks method
 * and body by status. parseUpstreamAddress must accept both the base and the finished address, or
 * no request results.
 */
#include "api/upstream/wire/redirect_policy.hpp"

#include "api/upstream/upstream_address.hpp"

#include <cctype>
#include <vector>

namespace quenvar::api {
namespace {

// "a/b:c" has a colon but no scheme: '/' fails the character check, so it is resolved as a
// relative path.
bool hasScheme(std::string_view ref) {
  const auto colon = ref.find(':');
  if (colon == 0 || colon == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(ref[0])))
    return false;
  for (char c : ref.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// The path with "." and ".." segments resolved, as a relative reference is.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 1; // the path starts with "/"
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto segment = path.substr(start, end - start);
    const bool last = end == path.size();
    // "/a/b/../c" gives "/a/c", and ".." at the root is dropped. As the last segment it leaves an
    // empty one, so "/a/b/.." gives "/a/" with its closing slash.
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      if (last) kept.emplace_back();
    } else if (segment == ".") {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& segment : kept) (out += '/') += segment;
  return out.empty() ? "/" : out;
}

std::string authorityPart(std::string_view address) {
  const auto start = address.find("//") + 2;
  return std::string(address.substr(0, std::min(address.find_first_of("/?#", start), address.size())));
}

} // namespace

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> resolveAddress(std::string_view base, std::string_view location) {
  // Cut first, so that a '?' or ':' inside the fragment is not read as a query or scheme.
  location = location.substr(0, location.find('#'));
  const auto baseParts = parseUpstreamAddress(base);
  if (!baseParts) return std::nullopt;
  std::string resolved;
  if (hasScheme(location)) {
    resolved = location;
  } else if (location.starts_with("//")) {
    resolved = baseParts->scheme + ":" + std::string(location);
  } else {
    const auto root = authorityPart(base);
    const auto& pathAndQuery = baseParts->pathAndQuery;
    const auto basePath = std::string_view(pathAndQuery).substr(0, pathAndQuery.find('?'));
    if (location.empty()) {
      resolved = root + pathAndQuery;
    } else if (location.starts_with('/')) {
      resolved = root + std::string(location);
    } else if (location.starts_with('?')) {
      resolved = root + std::string(basePath) + std::string(location);
    } else {
      // The query is set aside so that dots in it are left alone: base path "/a/b/c" with
      // "../d?x=/.." merges to "/a/b/../d" and resolves to "/a/d?x=/..".
      const auto query = location.find('?');
      const auto merged = std::string(basePath.substr(0, basePath.rfind('/') + 1)) +
                          std::string(location.substr(0, query));
      resolved = root + removeDotSegments(merged) +
                 std::string(query == std::string_view::npos ? "" : location.substr(query));
    }
  }
  if (!parseUpstreamAddress(resolved)) return std::nullopt;
  return resolved;
}

std::optional<upstreamRequest> redirectedRequest(const upstreamRequest& sent, int status, std::string_view location) {
  auto next = resolveAddress(sent.address, location);
  if (!next) return std::nullopt;
  // The repeated request shares the body through its pointer. status is not checked here: anything
  // but 307 and 308 becomes a GET.
  if (status == 307 || status == 308)
    return upstreamRequest{sent.method, std::move(*next), sent.contentType, sent.body, sent.page};
  return upstreamRequest{"GET", std::move(*next), {}, {}, sent.page};
}

} // namespace quenvar::api
