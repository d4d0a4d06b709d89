#pragma once
// A name looked up on the process's lookup pool, awaited on the client's
// strand within the call's budget: at the deadline the call goes on without
// the answer, which is dropped when it comes.
#include "api/upstream/blocking/blocking_pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace quenvar::api {

// The address literals of host (empty when it has none) from pool, or
// timedOut at deadline. how as blockingPool::submit takes it.
boost::asio::awaitable<boost::system::result<std::vector<std::string>>> lookUp(
    const boost::asio::strand<boost::asio::any_io_executor>& strand, const std::string& host,
    const blockingPool::work& how, std::chrono::steady_clock::time_point deadline, blockingPool& pool);

} // namespace quenvar::api
