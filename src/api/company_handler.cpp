#include "api/company_handler.hpp"

#include "api/address_escape.hpp"
#include "api/analysis_chain.hpp"
#include "api/analysis_payload.hpp"
#include "api/json_replies.hpp"

#include <boost/asio/this_coro.hpp>

namespace quenvar::api {

namespace asio = boost::asio;

namespace {
const std::string jsonType = "application/json";
}

namespace {

std::string companyIdOf(const http::request& r) {
  const auto found = r.vars.find("id");
  return found == r.vars.end() ? std::string() : found->second;
}

} // namespace

// The upstream replies are declared in the order of their calls, so they are
// closed in the reverse order on every way out.
asio::awaitable<void> companyHandler(http::replyWriter& w, http::request& r, const upstreamSettings& upstream) {
  const std::string companyID = companyIdOf(r);
  writeRequestLine("Received company request for ID: ", companyID);
  auto client = makeUpstreamClient(co_await asio::this_coro::executor, upstream);

  // Every argument of an upstream call is a named local: g++ 12 destroys
  // temporaries inside a co_await expression too early.
  std::string detailURL = detailEnvelopeAddress(upstream.base, companyID);
  auto detailResp = co_await client->get(detailURL);
  if (!detailResp) co_return co_await returnError(w, "详情服务请求失败", 502);
  const auto detailResult = co_await readEnvelope(*detailResp->body);
  if (!detailResult) co_return co_await returnError(w, "详情响应解析失败", 500);
  // Unlike the search, an empty address is answered with the record itself.
  if (detailResult->Data.empty() || detailResult->Code != 200)
    {
    std::string record = upstreamResultJson(*detailResult);
    co_return co_await writeJsonReply(w, std::move(record));
  }

  std::string pageURL = detailResult->Data;
  auto htmlResp = co_await client->get(pageURL);
  if (!htmlResp) co_return co_await returnError(w, "详情内容获取失败", 502);
  const auto htmlContent = co_await readWhole(*htmlResp->body);
  if (!htmlContent) co_return co_await returnError(w, "详情内容读取失败", 500);

  std::string analysisURL = upstream.base + "analysis/detail";
  std::string analysisPayload = detailAnalysisPayload(companyID, *htmlContent);
  auto analysisResp = co_await client->post(analysisURL, jsonType, analysisPayload);
  if (!analysisResp) co_return co_await returnError(w, "详情分析提交失败", 502);
  co_await relayAnalysis(*analysisResp->body, w);
}

} // namespace quenvar::api
