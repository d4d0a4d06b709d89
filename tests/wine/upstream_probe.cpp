// upstream_probe: drives the upstream client the way a handler does, for
// checking the Windows back-end under Wine against a local server.
//
//   upstream_probe [--ca FILE] [--resolve ADDRESS,...] STEP...
//   STEP: GET URL | POST URL BODY | NEW | WAIT MS | STOP MS
//
// The steps run one after another on one client, on an io_context served by
// two threads; NEW drops the client and makes the next steps use a fresh one,
// WAIT lets that many milliseconds pass before the next step. --resolve
// makes every host name stand for the addresses listed, in that order, in
// place of the system's resolver. STOP ends the
// next call MS milliseconds after it starts, as a server closing does: the
// io_context is stopped and destroyed with the call under way, then the probe
// prints "stopped ms=<time>" and lives on for 3 s before it exits, so a peer
// can tell a connection the client closed from one the process's end closed.
// Each GET or POST prints one line:
//   <n> <METHOD> <URL> status=<code> bytes=<decoded body bytes> fnv=<hash> ms=<elapsed> first=<ms to the
//       first body byte, -1 for none> head="<first bytes>"
//   <n> <METHOD> <URL> error=<name> ms=<elapsed>               (the call failed)
//   ... body-error=<name> after <bytes> bytes                  (a body read failed)
// then "done ms=<time>" after the last step, and "closed ms=<time>" once every
// connection has been released and the io_context has run out of work.
#include "api/upstream/upstream_client.hpp"
#include "api/upstream/upstream_error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace quenvar::api;
namespace asio = boost::asio;
using clock = std::chrono::steady_clock;

struct step {
  std::string method;
  std::string url;
  std::string body;
};

const char* errorName(boost::system::error_code e) {
  if (e.category() != upstreamCategory()) return "other";
  switch (static_cast<upstreamError>(e.value())) {
  case upstreamError::badAddress: return "badAddress";
  case upstreamError::connectFailed: return "connectFailed";
  case upstreamError::timedOut: return "timedOut";
  case upstreamError::tooManyRedirects: return "tooManyRedirects";
  case upstreamError::badReply: return "badReply";
  case upstreamError::readFailed: return "readFailed";
  case upstreamError::closed: return "closed";
  case upstreamError::tooLarge: return "tooLarge";
  }
  return "unknown";
}

std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 160)) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

long long msSince(clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
}

asio::awaitable<void> runStep(upstreamClient& client, int n, const step& s) {
  const auto start = clock::now();
  // Two statements and named arguments: g++ 12 mishandles a co_await inside
  // a conditional expression and class-type temporaries inside a co_await.
  const std::string contentType = "application/json";
  const auto payload = textBody(s.body);
  upstreamCall call = upstreamError::closed;
  if (s.method == "POST")
    call = co_await client.post(s.url, contentType, payload);
  else
    call = co_await client.get(s.url);
  std::printf("%d %s %s ", n, s.method.c_str(), s.url.c_str());
  if (!call) {
    std::printf("error=%s ms=%lld\n", errorName(call.error()), msSince(start));
    co_return;
  }
  std::string body;
  std::array<char, 7000> chunk; // an odd size, so reads and decoded pieces do not line up
  boost::system::error_code failure;
  long long firstByte = -1;
  for (;;) {
    auto got = co_await call->body->read(chunk);
    if (!got) {
      failure = got.error();
      break;
    }
    if (*got == 0) break;
    if (body.empty()) firstByte = msSince(start);
    body.append(chunk.data(), *got);
  }
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : body) hash = (hash ^ c) * 16777619u;
  std::printf("status=%d bytes=%zu fnv=%08x ms=%lld first=%lld head=\"%s\"", call->status, body.size(), hash,
              msSince(start), firstByte, printable(body).c_str());
  if (failure) std::printf(" body-error=%s", errorName(failure));
  // Reads after close fail as closed.
  call->body->close();
  auto late = co_await call->body->read(chunk);
  if (late || late.error() != upstreamError::closed) std::printf(" read-after-close=WRONG");
  std::printf("\n");
}

std::atomic<bool> stoppedEarly{false};

// Stops the io_context after ms, unless the call it was started for has
// ended by then.
asio::awaitable<void> stopAfter(asio::io_context& io, std::chrono::milliseconds ms,
                                std::shared_ptr<std::atomic<bool>> callEnded) {
  asio::steady_timer pause(io, ms);
  co_await pause.async_wait(asio::use_awaitable);
  if (*callEnded) co_return;
  stoppedEarly = true;
  io.stop();
}

asio::awaitable<void> runAll(asio::io_context& io, upstreamSettings settings, std::vector<step> steps,
                             clock::time_point start) {
  auto client = makeUpstreamClient(co_await asio::this_coro::executor, settings);
  int n = 0;
  std::shared_ptr<std::atomic<bool>> stopping;
  for (const auto& s : steps) {
    if (s.method == "NEW") {
      client = makeUpstreamClient(co_await asio::this_coro::executor, settings);
    } else if (s.method == "WAIT") {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(std::stoi(s.url)));
      co_await pause.async_wait(asio::use_awaitable);
    } else if (s.method == "STOP") {
      stopping = std::make_shared<std::atomic<bool>>(false);
      asio::co_spawn(io, stopAfter(io, std::chrono::milliseconds(std::stoi(s.url)), stopping), asio::detached);
    } else {
      co_await runStep(*client, ++n, s);
      if (stopping) *std::exchange(stopping, nullptr) = true;
    }
  }
  std::printf("done ms=%lld\n", msSince(start));
}

} // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  upstreamSettings settings{"https://unused.invalid/", ""};
  std::vector<step> steps;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ca" && i + 1 < argc) {
      settings.caFile = argv[++i];
    } else if (arg == "--resolve" && i + 1 < argc) {
      std::vector<std::string> addresses;
      for (std::string_view list = argv[++i]; !list.empty();) {
        const auto comma = std::min(list.find(','), list.size());
        addresses.emplace_back(list.substr(0, comma));
        list.remove_prefix(std::min(comma + 1, list.size()));
      }
      settings.resolve = [addresses](const std::string&) { return addresses; };
    } else if (arg == "NEW") {
      steps.push_back({arg, {}, {}});
    } else if ((arg == "GET" || arg == "WAIT" || arg == "STOP") && i + 1 < argc) {
      steps.push_back({arg, argv[i + 1], {}});
      i += 1;
    } else if (arg == "POST" && i + 2 < argc) {
      steps.push_back({arg, argv[i + 1], argv[i + 2]});
      i += 2;
    } else {
      std::fprintf(stderr, "usage: upstream_probe [--ca FILE] [--resolve ADDRESS,...] (GET URL | POST URL BODY | NEW | WAIT MS | STOP MS)...\n");
      return 2;
    }
  }
  const auto start = clock::now();
  auto io = std::make_unique<asio::io_context>(2);
  asio::co_spawn(*io, runAll(*io, settings, std::move(steps), start), asio::detached);
  std::thread second([&io] { io->run(); });
  io->run();
  second.join();
  if (stoppedEarly) {
    io.reset(); // destroys the call under way, its connection with it
    std::printf("stopped ms=%lld\n", msSince(start));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return 0;
  }
  std::printf("closed ms=%lld\n", msSince(start));
  return 0;
}
