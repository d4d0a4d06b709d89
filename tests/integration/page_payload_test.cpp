// A page is held once while its analysis goes out: escaped as it is sent,
// never whole, and given up once the analysis call has its reply. A page
// that unpacks to 32 MiB of '<' (six bytes each once escaped) grows the
// server by no more than about twice its size.
#include "api/page_budget.hpp"
#include "integration/heap_watch.hpp"
#include "integration/served_api.hpp"
#include "support/fake_upstream.hpp"
#include "support/gzip_bombs.hpp"
#include "support/gzip_codec.hpp"
#include "support/loopback_listener.hpp"
#include "support/test_certificates.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace quenvar::test {
namespace {

// The largest page the chain reads; a smaller one under the sanitizers,
// which escape it several times slower than the calls' ten seconds allow
// for four at once.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t pageBytes = std::size_t{4} << 20;
#else
constexpr std::size_t pageBytes = std::size_t{32} << 20;
#endif

// An upstream of plain HTTP that answers the search envelope with page, and
// reads every analysis body it is sent without keeping it, noting its size.
class discardingUpstream {
public:
  explicit discardingUpstream(std::string page)
      : envelope_(R"({"code":200,"msg":"ok","data":")" + page + "\"}"),
        listener_([this](int fd) { serve(fd); }) {}
  std::string base() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/api/"; }
  std::vector<std::size_t> analysisSizes() {
    std::lock_guard guard(lock_);
    return sizes_;
  }

private:
  void serve(int fd) {
    std::string in;
    char scratch[64 * 1024];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
        if (n <= 0) return;
        in.append(scratch, static_cast<std::size_t>(n));
      }
      const std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      if (head.starts_with("POST")) {
        const auto at = head.find("Content-Length: ");
        std::size_t left = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
        const std::size_t size = left;
        const std::size_t buffered = std::min(left, in.size());
        in.erase(0, buffered);
        left -= buffered;
        while (left > 0) {
          const ssize_t n = ::recv(fd, scratch, std::min(left, sizeof scratch), 0);
          if (n <= 0) return;
          left -= static_cast<std::size_t>(n);
        }
        {
          std::lock_guard guard(lock_);
          sizes_.push_back(size);
        }
        if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nanalysed")) return;
      } else {
        if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(envelope_.size()) + "\r\n\r\n" + envelope_))
          return;
      }
    }
  }
  static bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  const std::string envelope_;
  std::mutex lock_;
  std::vector<std::size_t> sizes_;
  loopbackListener listener_; // last: its threads use the rest
};

TEST(pagePayload, aPageOfAngleBracketsIsHeldOnceWhileItsAnalysisGoesOut) {
  fakeUpstream pageHost;
  ASSERT_TRUE(pageHost.listening());
  const auto coded = std::make_shared<const std::string>(gzip(std::string(pageBytes, '<')));
  pageHost.on("GET", "/page", streamedGzipReply(coded, 1, "text/html"));
  discardingUpstream upstream(pageHost.httpBase() + "page");
  servedApi api({upstream.base(), throwawayCertificates().caFile});
  const std::size_t payload = std::string_view(R"({"html":"","keyword":"k"})").size() + 6 * pageBytes;

  for (const int callers : {1, 4}) {
    SCOPED_TRACE(std::to_string(callers) + " at once");
    heapWatch heap;
    std::vector<std::future<std::optional<wireReply>>> replies;
    const auto search = [port = api.port()] {
      rawClient caller(port);
      caller.send("GET /search?keyword=k HTTP/1.1\r\nHost: api\r\n\r\n");
      return caller.readReply(false, std::chrono::seconds(60));
    };
    for (int i = 0; i < callers; ++i) replies.push_back(std::async(std::launch::async, search));
    for (auto& reply : replies) {
      const auto got = reply.get();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, "analysed");
    }
    const std::size_t growth = heap.peakGrowth();
    EXPECT_LT(growth, callers * pageBytes * 5 / 2) << growth / (1 << 20) << " MiB";
  }
  for (const std::size_t size : upstream.analysisSizes()) EXPECT_EQ(size, payload);
  EXPECT_EQ(upstream.analysisSizes().size(), 5u);
  EXPECT_EQ(api::pageReservation::inFlight(), 0u) << "every page given back";
}

} // namespace
} // namespace quenvar::test
