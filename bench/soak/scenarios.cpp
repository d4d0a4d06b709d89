#include "scenarios.hpp"

#include <map>
#include <stdexcept>

namespace soak {

const std::string greeting = "{\"message\":\"Hello, World!\"}\n";

namespace {

using header = std::pair<std::string, std::optional<std::string>>;
const std::string origin = "http://soak.test";
const std::string notFound = "404 page not found\n";

std::string wire(const std::string& method, const std::string& target, const std::string& fields = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:22345\r\n" + fields + "\r\n";
}

std::string withOrigin(const std::string& more = "") { return "Origin: " + origin + "\r\n" + more; }

expectation reply(int status, std::string body, std::vector<header> headers) {
  expectation e;
  e.status = status;
  e.body = std::move(body);
  e.headers = std::move(headers);
  return e;
}

// A refused preflight: nothing of CORS on it.
expectation refusal(int status) {
  return reply(status, "", {{"Access-Control-Allow-Origin", std::nullopt}, {"Access-Control-Allow-Methods", std::nullopt}});
}

std::vector<cheapRequest> makeCheapRequests() {
  const header json{"Content-Type", "application/json"};
  const header anyOrigin{"Access-Control-Allow-Origin", "*"};
  const header noOrigin{"Access-Control-Allow-Origin", std::nullopt};
  const header noMethods{"Access-Control-Allow-Methods", std::nullopt};
  const header noHeaders{"Access-Control-Allow-Headers", std::nullopt};
  const std::vector<header> notFoundHeaders{
      {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}, anyOrigin};
  return {
      {"hello", wire("GET", "/hello", withOrigin()), reply(200, greeting, {json, anyOrigin}), 30},
      {"hello-no-origin", wire("GET", "/hello?x=1"), reply(200, greeting, {json, noOrigin}), 20},
      {"unknown-path", wire("GET", "/no/such/path", withOrigin()), reply(404, notFound, notFoundHeaders), 15},
      {"unknown-company-path", wire("GET", "/company/a/b", withOrigin()), reply(404, notFound, notFoundHeaders), 5},
      {"preflight-get", wire("OPTIONS", "/search", withOrigin("Access-Control-Request-Method: GET\r\n")),
       reply(200, "", {anyOrigin, noMethods, noHeaders}), 10},
      {"preflight-delete-headers",
       wire("OPTIONS", "/anything",
            withOrigin("Access-Control-Request-Method: DELETE\r\n"
                       "Access-Control-Request-Headers: accept, content-type,authorization\r\n")),
       reply(200, "",
             {anyOrigin, {"Access-Control-Allow-Methods", "DELETE"},
              {"Access-Control-Allow-Headers", "Content-Type,Authorization"}}),
       5},
      {"preflight-header-refused",
       wire("OPTIONS", "/hello",
            withOrigin("Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: x-custom\r\n")),
       refusal(403), 3},
      {"preflight-method-refused", wire("OPTIONS", "/hello", withOrigin("Access-Control-Request-Method: HEAD\r\n")),
       refusal(405), 3},
      {"preflight-no-method", wire("OPTIONS", "/hello", withOrigin()), refusal(400), 2},
      {"options-no-origin", wire("OPTIONS", "/hello"), reply(200, "", {noOrigin}), 2},
      {"post-hello", wire("POST", "/hello", withOrigin("Content-Length: 0\r\n")), reply(405, "", {anyOrigin}), 3},
      {"unclean-path", wire("GET", "//hello", withOrigin()),
       reply(301, "<a href=\"/hello\">Moved Permanently</a>.\n\n",
             {{"Location", "/hello"}, {"Content-Type", "text/html; charset=utf-8"}, noOrigin}),
       2},
  };
}

// The outcome of a chain for each fault.
enum class outcome {
  analysis, envelopeCall, envelopeParse, pageCall, pageRead, analysisCall, record404, recordNull, emptyData,
  cutAnalysis, status500, emptyAnalysis, pageBomb, analysisBomb, leftMidStream, leftAtOnce
};

const std::map<std::string, outcome>& outcomes() {
  static const std::map<std::string, outcome> table{
      {"ok", outcome::analysis},
      {"envrefused", outcome::envelopeCall},
      {"envloop", outcome::envelopeCall},
      {"envbadcert", outcome::envelopeCall},
      {"envresethead", outcome::envelopeCall},
      {"envstallhead", outcome::envelopeCall},
      {"envstallbody", outcome::envelopeParse},
      {"envreset", outcome::envelopeParse},
      {"envhtml", outcome::envelopeParse},
      {"envtruncated", outcome::envelopeParse},
      {"envcodetext", outcome::envelopeParse},
      {"envcodefloat", outcome::envelopeParse},
      {"envarray", outcome::envelopeParse},
      {"envempty", outcome::envelopeParse},
      {"envdeep", outcome::envelopeParse},
      {"envnot200", outcome::record404},
      {"envnull", outcome::recordNull},
      {"envemptydata", outcome::emptyData},
      {"envgzipbomb", outcome::analysis},
      {"pagerefused", outcome::pageCall},
      {"pageuntrusted", outcome::pageCall},
      {"pagewrongname", outcome::pageCall},
      {"pagenothttp", outcome::pageCall},
      {"pageresethead", outcome::pageCall},
      {"pagestallhead", outcome::pageCall},
      {"pagereset", outcome::pageRead},
      {"pagetruncated", outcome::pageRead},
      {"pagestallbody", outcome::pageRead},
      {"pagegzipbomb", outcome::pageBomb},
      {"pagegzipbombhuge", outcome::pageRead}, // refused once past the page size limit
      {"anarefused", outcome::analysisCall},
      {"anabadcert", outcome::analysisCall},
      {"anaresethead", outcome::analysisCall},
      {"anastallhead", outcome::analysisCall},
      {"anareset", outcome::cutAnalysis},
      {"anastallbody", outcome::cutAnalysis},
      {"anatruncated", outcome::analysisCall}, // broken off before 512 bytes: nothing had gone out
      {"ana500", outcome::status500},
      {"anaempty", outcome::emptyAnalysis},
      {"anagzipbomb", outcome::analysisBomb},
      {"disconnect", outcome::leftMidStream},
      {"leaveatonce", outcome::leftAtOnce},
  };
  return table;
}

struct messages {
  std::string envelopeCall, envelopeParse, pageCall, pageRead, analysisCall;
};

const messages& messagesFor(bool company) {
  static const messages search{"外部服务请求失败", "响应解析失败", "内容获取失败", "内容读取失败", "分析服务请求失败"};
  static const messages detail{"详情服务请求失败", "详情响应解析失败", "详情内容获取失败", "详情内容读取失败",
                               "详情分析提交失败"};
  return company ? detail : search;
}

constexpr std::size_t leaveAfterBytes = 64 * 1024;

expectation chainExpectation(outcome o, bool company, const std::string& subject, const upstreamSizes& sizes) {
  const messages& m = messagesFor(company);
  expectation e;
  e.headers = {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"}};
  const auto error = [&](int status, const std::string& message) {
    e.status = status;
    e.body = errorBody(status, message);
  };
  switch (o) {
  case outcome::analysis: e.body = analysisText(0, sizes.analysisBytes, sizes.analysisBytes); break;
  case outcome::envelopeCall: error(502, m.envelopeCall); break;
  case outcome::envelopeParse: error(500, m.envelopeParse); break;
  case outcome::pageCall: error(502, m.pageCall); break;
  case outcome::pageRead: error(500, m.pageRead); break;
  case outcome::analysisCall: error(502, m.analysisCall); break;
  case outcome::record404: e.body = "{\"code\":404,\"msg\":\"无\",\"data\":\"x\"}\n"; break;
  case outcome::recordNull: e.body = "{\"code\":0,\"msg\":\"\",\"data\":\"\"}\n"; break;
  case outcome::emptyData: // the search goes on to an empty address; the detail answers with the record
    if (company) e.body = "{\"code\":200,\"msg\":\"ok\",\"data\":\"\"}\n";
    else error(502, m.pageCall);
    break;
  case outcome::cutAnalysis:
    e.bodyRule = expectation::rule::cut;
    e.body = quenvar::test::partialAnalysisText();
    break;
  case outcome::status500: e.body = "analysis anyway"; break;
  case outcome::emptyAnalysis: break;
  case outcome::pageBomb: {
    // The payload the upstream received: the whole page, and the subject.
    const std::size_t payload = company ? 14 + subject.size() + 10 + sizes.pageBomb + 2
                                        : 9 + sizes.pageBomb + 13 + subject.size() + 2;
    e.body = "{\"payloadBytes\":" + std::to_string(payload) + "}";
    break;
  }
  case outcome::analysisBomb:
    e.bodyRule = expectation::rule::bytesAndStart;
    e.totalBytes = sizes.analysisBomb;
    e.body = analysisText(0, 4096, sizes.analysisBomb);
    break;
  case outcome::leftMidStream:
    e.bodyRule = expectation::rule::startsWith;
    e.body = analysisText(0, leaveAfterBytes, std::size_t{1} << 30);
    break;
  case outcome::leftAtOnce: break;
  }
  return e;
}

} // namespace

const std::vector<cheapRequest>& cheapRequests() {
  static const std::vector<cheapRequest> all = makeCheapRequests();
  return all;
}

const std::vector<chainScenario>& chainScenarios() {
  static const std::vector<chainScenario> all = [] {
    std::vector<chainScenario> out;
    for (const auto& [name, o] : outcomes()) {
      chainKind kind = chainKind::quick;
      if (name.find("stall") != std::string::npos) kind = chainKind::stall;
      if (o == outcome::pageBomb || o == outcome::analysisBomb || o == outcome::leftMidStream ||
          name == "pagegzipbombhuge")
        kind = chainKind::heavy;
      int weight = kind == chainKind::quick ? 2 : 1;
      if (name == "ok") weight = 12;
      if (name == "anareset" || name == "pagereset" || name == "envreset") weight = 1; // each waits 0.3 s
      if (name == "disconnect") weight = 2;
      if (name == "pagegzipbomb") weight = 2;
      out.push_back({name, kind, weight});
    }
    return out;
  }();
  return all;
}

chainRequest makeChainRequest(const chainScenario& scenario, bool company, std::uint64_t n,
                              const upstreamSizes& sizes) {
  const outcome o = outcomes().at(scenario.name);
  const std::string subject = scenario.name == "ok" ? (company ? "c" : "k") + std::to_string(n)
                                                    : "fault-" + scenario.name + "-" + std::to_string(n);
  chainRequest r;
  r.label = scenario.name + (company ? " /company" : " /search");
  r.target = company ? "/company/" + subject : "/search?keyword=" + subject;
  r.wire = wire("GET", r.target, withOrigin());
  r.expected = chainExpectation(o, company, subject, sizes);
  if (o == outcome::leftMidStream) r.limits.stopAfter = leaveAfterBytes;
  if (o == outcome::analysisBomb) r.limits.keep = 4096;
  r.leaveAtOnce = o == outcome::leftAtOnce;
  return r;
}

} // namespace soak
