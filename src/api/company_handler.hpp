#pragma once
// GET /company/{id}: the analysis chain for a company id, its reply streamed
// back, or the upstream's record, or one error reply.
#include "api/upstream/upstream_settings.hpp"
#include "http/reply_writer.hpp"
#include "http/request.hpp"

#include <boost/asio/awaitable.hpp>

namespace quenvar::api {

boost::asio::awaitable<void> companyHandler(http::replyWriter& w, http::request& r, const upstreamSettings& upstream);

} // namespace quenvar::api
