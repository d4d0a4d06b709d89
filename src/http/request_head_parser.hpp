#pragma once
// Reads a request head into storage of its own and skips the body. Beast's
// stock parser keeps fields in a container that throws on a value longer
// than 64 KiB, and a throw inside a read would escape the connection; this
// parser takes any field the head limit allows and never throws.
#include "http/request.hpp"

#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quenvar::http {

class requestHeadParser final : public boost::beast::http::basic_parser<true> {
public:
  explicit requestHeadParser(std::size_t headLimit);

  // Fills the request's method, target, version and headers. The views
  // point into this parser.
  void describe(request& r) const;

  // Body bytes seen so far; skipping stops with an error past the limit.
  void limitSkippedBody(std::uint64_t limit) { skipLimit_ = limit; }

private:
  struct span {
    std::uint32_t offset, length;
  };
  span keep(boost::beast::string_view text);
  std::string_view view(span s) const { return std::string_view(storage_).substr(s.offset, s.length); }
  void countBody(std::size_t n, boost::system::error_code& ec);

  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::system::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code& ec) override;
  void on_finish_impl(boost::system::error_code&) override {}

  std::string storage_;
  span method_{}, target_{};
  int version_ = 11;
  std::vector<std::pair<span, span>> fields_;
  std::uint64_t skipped_ = 0;
  std::uint64_t skipLimit_ = 0;
};

} // namespace quenvar::http
