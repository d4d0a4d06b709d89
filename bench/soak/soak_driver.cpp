// soak_driver: the load of the soak run. Sends cheap requests on keep-alive
// connections, analysis chains that make the fake upstream fail in every
// way it can, a few chains that stall past the 10-second budget and one
// heavy chain at a time (gzip bombs, callers that leave mid-stream), while a
// probe measures /hello latency; checks every reply against what it must be
// and prints the counts and the server's descriptors and memory.
#include "hello_probe.hpp"
#include "http_exchange.hpp"
#include "process_sample.hpp"
#include "scenarios.hpp"
#include "tally.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string_view>
#include <thread>

namespace soak {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

struct settings {
  std::uint64_t requests = 1'000'000;
  std::chrono::seconds duration{600};
  int cheapConnections = 16;
  int chainWorkers = 4;
  int stallWorkers = 6;
  int heavyWorkers = 1;
  std::chrono::milliseconds heavyPause{500};
  std::chrono::microseconds probeInterval{10'000};
  int serverPid = 0;
  upstreamSizes sizes;
};

constexpr const char* usage =
    "usage: soak_driver --server-pid PID [--requests N] [--duration-s N] [--cheap-connections N]\n"
    "                   [--chain-workers N] [--stall-workers N] [--heavy-workers N] [--heavy-pause-ms N]\n"
    "                   [--probe-interval-us N] [--analysis-bytes N] [--page-bomb-bytes N]\n"
    "                   [--analysis-bomb-bytes N]\n";

template <class Number>
bool parseNumber(std::string_view text, Number& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

bool parseArguments(int argc, char** argv, settings& s) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i], value = argv[i + 1];
    long long n = 0;
    if (!parseNumber(value, n) || n < 0) return false;
    if (name == "--server-pid") s.serverPid = static_cast<int>(n);
    else if (name == "--requests") s.requests = static_cast<std::uint64_t>(n);
    else if (name == "--duration-s") s.duration = std::chrono::seconds(n);
    else if (name == "--cheap-connections") s.cheapConnections = static_cast<int>(n);
    else if (name == "--chain-workers") s.chainWorkers = static_cast<int>(n);
    else if (name == "--stall-workers") s.stallWorkers = static_cast<int>(n);
    else if (name == "--heavy-workers") s.heavyWorkers = static_cast<int>(n);
    else if (name == "--heavy-pause-ms") s.heavyPause = std::chrono::milliseconds(n);
    else if (name == "--probe-interval-us") s.probeInterval = std::chrono::microseconds(std::max(100LL, n));
    else if (name == "--analysis-bytes") s.sizes.analysisBytes = static_cast<std::size_t>(n);
    else if (name == "--page-bomb-bytes") s.sizes.pageBomb = static_cast<std::size_t>(n);
    else if (name == "--analysis-bomb-bytes") s.sizes.analysisBomb = static_cast<std::size_t>(n);
    else return false;
  }
  return argc % 2 == 1 && s.serverPid > 0;
}

// Each entry repeated as often as its weight.
template <class Entry, class Weight>
std::vector<const Entry*> weighted(const std::vector<Entry>& entries, Weight weightOf,
                                   std::function<bool(const Entry&)> wanted) {
  std::vector<const Entry*> out;
  for (const auto& e : entries)
    if (wanted(e))
      for (int i = 0; i < weightOf(e); ++i) out.push_back(&e);
  // Spread the repeats of one entry apart.
  std::vector<const Entry*> spread;
  for (std::size_t stride = 0; stride < 7; ++stride)
    for (std::size_t i = stride; i < out.size(); i += 7) spread.push_back(out[i]);
  return spread;
}

class run {
public:
  explicit run(const settings& s) : s_(s), server_(asio::ip::make_address_v4("127.0.0.1"), 22345) {}

  int execute();

private:
  // pastCount: the request is sent even once the count is reached (within
  // the wall time), so that a short run still sends every scenario once.
  bool takeTicket(bool pastCount = false) {
    if ((issued_ >= s_.requests && !pastCount) || clock::now() >= deadline_) return false;
    ++issued_;
    return true;
  }
  asio::awaitable<void> cheapWorker(int index);
  asio::awaitable<void> chainWorker(chainKind kind);
  asio::awaitable<void> sampler();
  asio::awaitable<void> oneChain(const chainRequest& request, std::chrono::milliseconds timeout);
  void spawn(asio::awaitable<void> work);
  void note(processSample sample);
  void report(double seconds, const processSample& start, const processSample& end, helloProbe& probe) const;

  const settings& s_;
  tcp::endpoint server_;
  asio::io_context io_;
  clock::time_point deadline_;
  std::uint64_t issued_ = 0;
  std::uint64_t cheapSent_ = 0;
  std::uint64_t chainsSent_ = 0;
  std::uint64_t chainSerial_ = 0;
  std::map<chainKind, std::size_t> cursor_;
  int active_ = 0;
  tally tally_;
  processSample middle_, peak_;
  bool middleTaken_ = false;
};

void run::spawn(asio::awaitable<void> work) {
  ++active_;
  asio::co_spawn(io_, std::move(work), [this](std::exception_ptr failure) {
    --active_;
    if (failure) std::fprintf(stderr, "soak_driver: a worker failed\n");
  });
}

void run::note(processSample sample) {
  peak_.fds = std::max(peak_.fds, sample.fds);
  peak_.rssKiB = std::max(peak_.rssKiB, sample.rssKiB);
  peak_.threads = std::max(peak_.threads, sample.threads);
}

asio::awaitable<void> run::cheapWorker(int index) {
  const auto schedule = weighted<cheapRequest>(
      cheapRequests(), [](const cheapRequest& r) { return r.weight; }, [](const cheapRequest&) { return true; });
  connection c(io_.get_executor());
  for (std::size_t i = static_cast<std::size_t>(index) * 5; takeTicket(); ++i) {
    const cheapRequest& r = *schedule[i % schedule.size()];
    ++cheapSent_;
    if (!c.isOpen() && !co_await c.open(server_, 5s)) {
      reply failed;
      failed.error = "cannot connect";
      tally_.record(r.label, r.label, r.expected, failed);
      continue;
    }
    const reply got = co_await c.exchange(r.wire, 10s, {});
    tally_.record(r.label, r.label, r.expected, got);
    if (!got.error.empty() || !got.keepAlive) c.close();
  }
}

asio::awaitable<void> run::oneChain(const chainRequest& request, std::chrono::milliseconds timeout) {
  ++chainsSent_;
  connection c(io_.get_executor());
  if (!co_await c.open(server_, 5s)) {
    reply failed;
    failed.error = "cannot connect";
    tally_.record(request.label, request.target, request.expected, failed);
    co_return;
  }
  if (request.leaveAtOnce) {
    co_await c.send(request.wire);
    tally_.recordUnread(request.label);
    co_return;
  }
  const reply got = co_await c.exchange(request.wire, timeout, request.limits);
  tally_.record(request.label, request.target, request.expected, got);
}

asio::awaitable<void> run::chainWorker(chainKind kind) {
  const auto schedule = weighted<chainScenario>(
      chainScenarios(), [](const chainScenario& c) { return c.weight; },
      [kind](const chainScenario& c) { return c.kind == kind; });
  asio::steady_timer pause(io_);
  // Stalls and heavy chains are few: each of them is sent once in any run.
  const auto firstRound = [&] { return kind != chainKind::quick && cursor_[kind] < schedule.size(); };
  while (takeTicket(firstRound())) {
    const chainScenario& scenario = *schedule[cursor_[kind]++ % schedule.size()];
    const std::uint64_t n = ++chainSerial_;
    const chainRequest request = makeChainRequest(scenario, n % 3 == 0, n, s_.sizes);
    co_await oneChain(request, 40s);
    if (kind == chainKind::heavy) {
      pause.expires_after(s_.heavyPause);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
}

asio::awaitable<void> run::sampler() {
  asio::steady_timer tick(io_);
  const auto begin = clock::now();
  auto lastLine = begin;
  while (active_ > 1) { // itself
    tick.expires_after(250ms);
    co_await tick.async_wait(asio::use_awaitable);
    const processSample now = sampleProcess(s_.serverPid);
    note(now);
    if (!middleTaken_ && (issued_ >= s_.requests / 2 || clock::now() - begin >= s_.duration / 2)) {
      middle_ = now;
      middleTaken_ = true;
    }
    if (clock::now() - lastLine >= 10s) {
      lastLine = clock::now();
      std::fprintf(stderr, "  %.0f s: %llu requests, %llu chains, %llu unexpected, server %ld fds %ld KiB\n",
                   std::chrono::duration<double>(lastLine - begin).count(),
                   static_cast<unsigned long long>(issued_), static_cast<unsigned long long>(chainsSent_),
                   static_cast<unsigned long long>(tally_.unexpected()), now.fds, now.rssKiB);
    }
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void run::report(double seconds, const processSample& start, const processSample& end, helloProbe& probe) const {
  const auto u = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
  std::printf("requests sent: %llu (cheap %llu, chains %llu) + %llu /hello probes, in %.1f s (%.0f/s)\n",
              u(issued_ + probe.sent()), u(cheapSent_), u(chainsSent_), u(probe.sent()), seconds,
              static_cast<double>(issued_ + probe.sent()) / seconds);
  std::printf("replies by status:");
  for (const auto& [status, count] : tally_.byStatus())
    std::printf(" %s %llu;", status == 0 ? "no reply" : std::to_string(status).c_str(), u(count));
  std::printf(" not read (caller left at once) %llu\n", u(tally_.unread()));
  std::printf("unexpected replies: %llu\n", u(tally_.unexpected()));
  for (const auto& e : tally_.examples()) std::printf("  unexpected: %s\n", e.c_str());
  std::printf("chains by scenario (sent, unexpected):\n");
  std::string line;
  int column = 0;
  for (const auto& [label, c] : tally_.byLabel()) {
    if (label.find(" /") == std::string::npos) continue;
    char cell[96];
    std::snprintf(cell, sizeof cell, "  %-26s %7llu %3llu", label.c_str(), u(c.sent), u(c.unexpected));
    line += cell;
    if (++column % 3 == 0) {
      std::printf("%s\n", line.c_str());
      line.clear();
    }
  }
  if (!line.empty()) std::printf("%s\n", line.c_str());
  std::printf("cheap requests by kind (sent, unexpected):\n");
  for (const auto& [label, c] : tally_.byLabel())
    if (label.find(" /") == std::string::npos)
      std::printf("  %-26s %8llu %3llu\n", label.c_str(), u(c.sent), u(c.unexpected));
  const auto row = [](const char* when, const processSample& p) {
    std::printf("server %-6s fds %4ld  VmRSS %7ld KiB  threads %ld\n", when, p.fds, p.rssKiB, p.threads);
  };
  row("start", start);
  row("middle", middle_);
  row("end", end);
  row("peak", peak_);
  const auto& l = probe.latenciesMs();
  std::printf("/hello probe: %llu sent every %.1f ms, %llu failed; latency p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              u(probe.sent()), static_cast<double>(s_.probeInterval.count()) / 1000.0, u(probe.failures()),
              percentile(l, 0.5), percentile(l, 0.99), l.empty() ? 0.0 : *std::max_element(l.begin(), l.end()));
}

int run::execute() {
  const processSample start = sampleProcess(s_.serverPid);
  if (!start.alive) {
    std::fprintf(stderr, "soak_driver: no server with PID %d\n", s_.serverPid);
    return 2;
  }
  peak_ = start;
  helloProbe probe(22345, s_.probeInterval);
  probe.start();
  const auto begin = clock::now();
  deadline_ = begin + s_.duration;
  for (int i = 0; i < s_.cheapConnections; ++i) spawn(cheapWorker(i));
  for (int i = 0; i < s_.chainWorkers; ++i) spawn(chainWorker(chainKind::quick));
  for (int i = 0; i < s_.stallWorkers; ++i) spawn(chainWorker(chainKind::stall));
  for (int i = 0; i < s_.heavyWorkers; ++i) spawn(chainWorker(chainKind::heavy));
  spawn(sampler());
  io_.run();
  const double seconds = std::chrono::duration<double>(clock::now() - begin).count();
  probe.stop();
  if (!middleTaken_) middle_ = sampleProcess(s_.serverPid);
  // Chains whose caller left are still running on the server for a moment.
  std::this_thread::sleep_for(3s);
  const processSample end = sampleProcess(s_.serverPid);
  report(seconds, start, end, probe);
  const bool fdGrowth = end.fds > start.fds + 2;
  if (fdGrowth) std::printf("descriptor growth: %ld at start, %ld at end\n", start.fds, end.fds);
  return tally_.unexpected() == 0 && probe.failures() == 0 && end.alive && !fdGrowth ? 0 : 1;
}

} // namespace
} // namespace soak

int main(int argc, char** argv) {
  soak::settings s;
  if (!soak::parseArguments(argc, argv, s)) {
    std::fputs(soak::usage, stderr);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  soak::run r(s);
  return r.execute();
}
