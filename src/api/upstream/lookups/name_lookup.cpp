#include "api/upstream/lookups/name_lookup.hpp"

#include "api/upstream/upstream_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>

namespace quenvar::api {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Shared by the waiting call and the answer posted to its strand, which may
// arrive after the call has gone; both touch it on the strand only.
struct awaited {
  explicit awaited(const asio::strand<asio::any_io_executor>& strand) : wake(strand) {}
  asio::steady_timer wake;
  std::optional<std::vector<std::string>> answer;
};

} // namespace

asio::awaitable<boost::system::result<std::vector<std::string>>> lookUp(
    const asio::strand<asio::any_io_executor>& strand, const std::string& host, const blockingPool::work& how,
    std::chrono::steady_clock::time_point deadline, blockingPool& pool) {
  if (std::chrono::steady_clock::now() >= deadline) co_return error_code(upstreamError::timedOut);
  auto state = std::make_shared<awaited>(strand);
  state->wake.expires_at(deadline);
  // Withdrawn when this frame goes, whichever way the call ends: no answer
  // is posted to a strand whose call has gone.
  const auto ticket = pool.submit(host, how, [state, strand](std::vector<std::string> addresses) {
    asio::post(strand, [state, addresses = std::move(addresses)]() mutable {
      state->answer = std::move(addresses);
      state->wake.cancel();
    });
  });
  while (!state->answer) {
    if (std::chrono::steady_clock::now() >= deadline) co_return error_code(upstreamError::timedOut);
    co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return std::move(*state->answer);
}

} // namespace quenvar::api
