// fake_upstream_server: the fake upstream as a program of its own, serving a
// complete analysis chain under /api/ for benchmarks and the Windows
// end-to-end test. Prints "https <port> http <port>" once it listens and runs
// until SIGINT or SIGTERM. With --scenarios a keyword or company id
// "fault-<name>-<n>" picks one of the faults in fake_upstream_scenarios.hpp.
#include "support/analysis_text.hpp"
#include "support/fake_upstream.hpp"
#include "support/fake_upstream_scenarios.hpp"
#include "support/test_certificates.hpp"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>

namespace {

using namespace quenvar::test;

// The defaults are those of a run without arguments. threads is the one signed number set directly
// here, which is why parseArguments also checks that it is above 0.
struct settings {
  std::uint16_t httpsPort = 0;
  std::uint16_t httpPort = 0;
  std::string certDir; // empty: a throwaway folder
  unsigned envelopeDelayMs = 0;
  std::size_t analysisBytes = 2048;
  std::size_t pageBytes = 4096;
  int threads = 1;
  bool scenarios = false;
  scenarios::sizes faultSizes;
};

constexpr const char* usage =
    "usage: fake_upstream_server [--https-port N] [--http-port N] [--cert-dir DIR] [--envelope-delay-ms N]\n"
    "                            [--analysis-bytes N] [--page-bytes N] [--threads N]\n"
    "                            [--scenarios [--page-bomb-bytes N] [--analysis-bomb-bytes N]\n"
    "                             [--envelope-bomb-bytes N] [--disconnect-bytes N]]\n";

// Succeeds only if from_chars uses up the whole text and the value fits Number: "80x" and an empty
// text fail, and so does "70000" for a 16-bit port.
template <class Number>
bool parseNumber(std::string_view text, Number& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// Reads names and values in pairs; --scenarios alone takes no value. An unknown name, a missing
// value or a malformed one gives nullopt, on which main prints the usage. When an option is
// repeated, the last value counts.
std::optional<settings> parseArguments(int argc, char** argv) {
  settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--scenarios") {
      s.scenarios = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    bool ok = true;
    if (name == "--https-port") ok = parseNumber(value, s.httpsPort);
    else if (name == "--http-port") ok = parseNumber(value, s.httpPort);
    else if (name == "--cert-dir") s.certDir = value;
    else if (name == "--envelope-delay-ms") ok = parseNumber(value, s.envelopeDelayMs);
    else if (name == "--analysis-bytes") ok = parseNumber(value, s.analysisBytes);
    else if (name == "--page-bytes") ok = parseNumber(value, s.pageBytes);
    else if (name == "--threads") ok = parseNumber(value, s.threads) && s.threads > 0;
    else if (name == "--page-bomb-bytes") ok = parseNumber(value, s.faultSizes.pageBomb);
    else if (name == "--analysis-bomb-bytes") ok = parseNumber(value, s.faultSizes.analysisBomb);
    else if (name == "--envelope-bomb-bytes") ok = parseNumber(value, s.faultSizes.envelopeBomb);
    else if (name == "--disconnect-bytes") ok = parseNumber(value, s.faultSizes.disconnectAnalysis);
    else ok = false;
    if (!ok) return std::nullopt;
  }
  return s;
}

// The certificates in dir, made there unless all three files are present.
std::optional<testCertificates> certificatesFor(const std::string& dir) {
  namespace fs = std::filesystem;
  const testCertificates wanted = certificatesIn(dir);
  // With an error code passed in, exists returns false instead of throwing, so a file that cannot
  // be examined counts as absent and the certificates are written anew.
  std::error_code error;
  if (fs::exists(wanted.caFile, error) && fs::exists(wanted.certFile, error) && fs::exists(wanted.keyFile, error))
    return wanted;
  fs::create_directories(dir, error);
  const std::string failure = writeCertificates(dir);
  if (failure.empty()) return wanted;
  std::fprintf(stderr, "fake_upstream_server: %s\n", failure.c_str());
  return std::nullopt;
}

constexpr std::size_t analysisChunkBytes = 64 * 1024;

// Produces total bytes of analysisText piece by piece, so a large analysis never lies in memory
// whole. For 150000 bytes the generator returns 65536, 65536, 18928 and then 0. The position is
// part of the closure, so each request needs its own copy of the reply to begin at 0.
scriptedReply analysisReply(std::size_t total) {
  scriptedReply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.chunked = true;
  reply.generator = [total, sent = std::size_t{0}](std::string& out) mutable {
    const std::size_t count = std::min(analysisChunkBytes, total - sent);
    out = analysisText(sent, count, total);
    sent += count;
    return count;
  };
  return reply;
}

// The result has exactly total bytes. The tags take 12 and 14 of them, so 4096 leaves 4070 for the
// filler. Below 26 the subtraction would wrap round, hence the early return with filler alone.
std::string pageText(std::size_t total) {
  static constexpr std::string_view head = "<html><body>";
  static constexpr std::string_view tail = "</body></html>";
  if (total < head.size() + tail.size()) return std::string(total, 'p');
  return std::string(head) + std::string(total - head.size() - tail.size(), 'p') + std::string(tail);
}

// Needs an upstream that is already listening, because the address in data contains its actual
// port. Only the envelope carries the configured delay; page and analysis are sent without it.
scriptedReply plainEnvelope(fakeUpstream& upstream, const settings& s) {
  scriptedReply envelope = textReply(
      200, "{\"code\":200,\"msg\":\"ok\",\"data\":\"" + upstream.httpsBase() + "page\"}", "application/json");
  envelope.headDelay = std::chrono::milliseconds(s.envelopeDelayMs);
  return envelope;
}

// Registers the chain without faults: a search or detail request gets an envelope whose data
// points at /page, and the two analysis addresses answer a POST. All of them reply alike whatever
// the keyword or id.
void serveChain(fakeUpstream& upstream, const settings& s) {
  const scriptedReply envelope = plainEnvelope(upstream, s);
  upstream.on("GET", "/api/search", envelope);
  // onPrefix takes only a responder, hence the lambda; it returns by value, so each request gets a
  // copy.
  upstream.onPrefix("GET", "/api/detail/", [envelope](const recordedRequest&) { return envelope; });
  upstream.on("GET", "/page", textReply(200, pageText(s.pageBytes), "text/html; charset=utf-8"));
  const scriptedReply analysis = analysisReply(s.analysisBytes);
  upstream.on("POST", "/api/analysis/search", analysis);
  upstream.on("POST", "/api/analysis/detail", analysis);
  upstream.on("GET", "/download", analysis);
}

// The keyword as it arrives in the envelope address; the fault names use
// no character that escaping changes.
std::string rawKeyword(const std::string& target) {
  const std::size_t at = target.find("keyword=");
  if (at == std::string::npos) return {};
  // Skips the 8 characters of "keyword=" and stops at the next '&':
  // "/api/search?keyword=fault-envhtml-3&n=1" gives "fault-envhtml-3". Without an '&' the rest of
  // the target is taken.
  const std::string value = target.substr(at + 8);
  return value.substr(0, value.find('&'));
}

// The plain chain, with every step first asking the scenarios.
void serveScenarios(fakeUpstream& upstream, const settings& s, const scenarios::faultScenarios& faults) {
  const scriptedReply envelope = plainEnvelope(upstream, s);
  // A keyword without the fault prefix gives an empty name, for which faults returns nullopt and
  // value_or falls back on the plain envelope. The handlers hold faults by reference, so it must
  // outlive the upstream's threads.
  upstream.on("GET", "/api/search", [envelope, &faults](const recordedRequest& request) {
    return faults.envelope(scenarios::faultName(rawKeyword(request.target))).value_or(envelope);
  });
  upstream.onPrefix("GET", "/api/detail/", [envelope, &faults](const recordedRequest& request) {
    const std::string id = request.path().substr(std::string_view("/api/detail/").size());
    return faults.envelope(scenarios::faultName(id)).value_or(envelope);
  });
  upstream.on("GET", "/page", textReply(200, pageText(s.pageBytes), "text/html; charset=utf-8"));
  // Fault envelopes point at /page/<name>, which is how the fault reaches the page step; the exact
  // route /page above serves the plain envelopes.
  upstream.onPrefix("GET", "/page/", [&faults](const recordedRequest& request) {
    return faults.page(request.path().substr(std::string_view("/page/").size()));
  });
  // The analysis address is the same for every chain, so the fault name has to be found in the
  // request body.
  const auto analysis = [&faults, bytes = s.analysisBytes](const recordedRequest& request) {
    return faults.analysis(request).value_or(analysisReply(bytes));
  };
  upstream.on("POST", "/api/analysis/search", analysis);
  upstream.on("POST", "/api/analysis/detail", analysis);
  upstream.on("GET", "/download", analysisReply(s.analysisBytes));
  // Leads back to itself without end. A 307 keeps the request's method, so the loop needs a route
  // for GET and one for POST.
  const auto loop = [&upstream](const recordedRequest&) { return redirectReply(307, upstream.httpsBase() + "loop"); };
  upstream.on("GET", "/loop", loop);
  upstream.on("POST", "/loop", loop);
}

} // namespace

// The steps depend on each other: certificates before the upstream, the open upstream before the
// routes that contain its port, and the port line last, when the routes are in place. The result
// is 2 for bad arguments, 1 for a failed setup and 0 after a stop signal.
int main(int argc, char** argv) {
  const auto s = parseArguments(argc, argv);
  if (!s) {
    std::fputs(usage, stderr);
    return 2;
  }
  // The final false turns recording off, so memory does not grow with every request. The empty
  // paths make the fixture take the same throwaway certificates that served receives below.
  fakeUpstreamOptions options{s->httpsPort, s->httpPort, {}, {}, s->threads, false};
  testCertificates served;
  if (s->certDir.empty()) served = throwawayCertificates();
  else {
    const auto certificates = certificatesFor(s->certDir);
    if (!certificates) return 1;
    served = *certificates;
    options.certFile = certificates->certFile;
    options.keyFile = certificates->keyFile;
  }
  // Blocked before the fixture's threads start, so only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the peer has closed raises SIGPIPE, which by default ends the process;
  // when it is ignored, the write returns an error instead.
  std::signal(SIGPIPE, SIG_IGN);

  // Declared first, so it goes after the upstream whose routes use it.
  std::optional<scenarios::faultScenarios> faults;
  fakeUpstream upstream(options);
  if (!upstream.listening()) return 1;
  if (s->scenarios) {
    const scenarios::plainChain plain{[s] { return textReply(200, pageText(s->pageBytes), "text/html; charset=utf-8"); },
                                      [s] { return analysisReply(s->analysisBytes); }, analysisReply, analysisText};
    // Can only be made now: its constructor writes the upstream's HTTPS port into the prepared
    // bodies.
    faults.emplace(upstream, served, s->faultSizes, plain);
    if (!faults->ready()) return 1;
    serveScenarios(upstream, *s, *faults);
  } else {
    serveChain(upstream, *s);
  }
  std::printf("https %u http %u\n", upstream.httpsPort(), upstream.httpPort());
  // Output to a pipe is buffered in blocks, so without the flush a parent process waiting for this
  // line would not see it while the server runs.
  std::fflush(stdout);
  int received = 0;
  // Sleeps until one of the two signals arrives. The return then destroys upstream, which joins
  // its threads, and after it faults.
  sigwait(&stopSignals, &received);
  return 0;
}
