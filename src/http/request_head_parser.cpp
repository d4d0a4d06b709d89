#include "http/request_head_parser.hpp"

#include <boost/beast/http/error.hpp>

namespace quenvar::http {

namespace beast = boost::beast;

requestHeadParser::requestHeadParser(std::size_t headLimit) {
  header_limit(static_cast<std::uint32_t>(headLimit));
  // Bodies are never stored, only skipped, so their size is checked while
  // skipping rather than refused up front.
  body_limit(boost::none);
}

requestHeadParser::span requestHeadParser::keep(beast::string_view text) {
  const span s{static_cast<std::uint32_t>(storage_.size()), static_cast<std::uint32_t>(text.size())};
  storage_.append(text.data(), text.size());
  return s;
}

void requestHeadParser::on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target,
                                        int version, boost::system::error_code&) {
  storage_.reserve(256);
  method_ = keep(method);
  target_ = keep(target);
  version_ = version;
}

void requestHeadParser::on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                                      boost::system::error_code&) {
  fields_.emplace_back(keep(name), keep(value));
}

void requestHeadParser::countBody(std::size_t n, boost::system::error_code& ec) {
  skipped_ += n;
  if (skipped_ > skipLimit_) ec = beast::http::error::body_limit;
}

std::size_t requestHeadParser::on_body_impl(beast::string_view body, boost::system::error_code& ec) {
  countBody(body.size(), ec);
  return body.size();
}

std::size_t requestHeadParser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                                  boost::system::error_code& ec) {
  countBody(body.size(), ec);
  return body.size();
}

void requestHeadParser::describe(request& r) const {
  r.method = view(method_);
  r.target = view(target_);
  r.version = static_cast<unsigned>(version_);
  r.headers.reserve(fields_.size());
  for (const auto& [name, value] : fields_) r.headers.emplace_back(view(name), view(value));
}

} // namespace quenvar::http
