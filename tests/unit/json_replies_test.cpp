#include "api/json_replies.hpp"

#include "support/handler_harness.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace quenvar::api {
namespace {

using test::runHandler;
using test::testRequest;
using awaitableVoid = boost::asio::awaitable<void>;

http::handler errorHandler(std::string message, std::int64_t status) {
  return [message, status](http::replyWriter& w, http::request&) -> awaitableVoid {
    co_await returnError(w, message, status);
  };
}

// Sets a few headers as an outer layer or a careless handler might, then
// answers through inner.
http::handler withHeadersSetFirst(http::handler inner) {
  return [inner](http::replyWriter& w, http::request& r) -> awaitableVoid {
    w.header().set("Access-Control-Allow-Origin", "*");
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().add("Content-Type", "text/html");
    co_await inner(w, r);
  };
}

void expectJsonType(const test::wireReply& reply) {
  EXPECT_EQ(reply.count("Content-Type"), 1u);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
}

TEST(HelloHandler, GreetsWhateverTheRequestCarries) {
  const testRequest requests[] = {
      {"GET", "/hello", 11, {}},
      {"GET", "/hello?name=x&message=y", 11, {{"Accept", "text/html"}, {"Content-Type", "text/plain"}}},
      {"GET", "/hello", 10, {{"Content-Length", "3"}}},
  };
  for (const auto& req : requests) {
    SCOPED_TRACE(req.target);
    const auto out = runHandler(helloHandler, req);
    EXPECT_EQ(out.reply.status, 200);
    expectJsonType(out.reply);
    EXPECT_EQ(out.reply.body, "{\"message\":\"Hello, World!\"}\n");
    EXPECT_EQ(out.reply.body.size(), 28u);
  }
}

TEST(ReturnError, WritesStatusAndChineseBodyAsRawUtf8) {
  const auto out = runHandler(errorHandler("外部服务请求失败", 502), {});
  EXPECT_EQ(out.reply.status, 502);
  expectJsonType(out.reply);
  EXPECT_EQ(out.reply.body, "{\"code\":502,\"message\":\"外部服务请求失败\"}\n");
  EXPECT_EQ(out.reply.body.size(), 50u);
}

TEST(ReturnError, KeepsTheBodyOnOneEscapedLine) {
  const auto out = runHandler(errorHandler("<b>&\nbad\xFF\u2028", 500), {});
  EXPECT_EQ(out.reply.status, 500);
  EXPECT_EQ(out.reply.body, R"({"code":500,"message":"\u003cb\u003e\u0026\nbad\ufffd\u2028"})" "\n");
}

TEST(ReturnError, UsesTheSameNumberInStatusAndBody) {
  for (const std::int64_t status : {500, 404, 299}) {
    SCOPED_TRACE(status);
    const auto out = runHandler(errorHandler("x", status), {});
    EXPECT_EQ(out.reply.status, status);
    EXPECT_EQ(out.reply.body, "{\"code\":" + std::to_string(status) + ",\"message\":\"x\"}\n");
  }
}

TEST(ReturnError, StatusPastIntRangeIsNotTruncatedIntoAnother) {
  const std::int64_t wrapsTo200 = (std::int64_t{1} << 32) + 200;
  const auto out = runHandler(errorHandler("x", wrapsTo200), {});
  EXPECT_NE(out.reply.status, 200);
  EXPECT_EQ(out.reply.body, "{\"code\":4294967496,\"message\":\"x\"}\n");
}

TEST(ReturnError, ReplacesContentTypeAndKeepsOtherHeaders) {
  const auto out = runHandler(withHeadersSetFirst(errorHandler("x", 502)), {});
  EXPECT_EQ(out.reply.status, 502);
  expectJsonType(out.reply);
  EXPECT_EQ(out.reply.header("Access-Control-Allow-Origin"), "*");
}

TEST(ReturnError, LongBodyGoesOutInOneWrite) {
  // Past the framing's gather limit each write becomes one chunk, so a
  // single chunk shows a single write.
  const std::string message(600, 'm');
  const auto out = runHandler(errorHandler(message, 502), {});
  ASSERT_TRUE(out.reply.chunked);
  const std::string body = "{\"code\":502,\"message\":\"" + message + "\"}\n";
  EXPECT_EQ(out.reply.body, body);
  const auto head = out.raw.find("\r\n\r\n") + 4;
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  EXPECT_EQ(out.raw.substr(head), std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n");
}

TEST(WriteJsonReply, WritesTheTextWithLineFeedUnderStatus200) {
  const http::handler record = [](http::replyWriter& w, http::request&) -> awaitableVoid {
    co_await writeJsonReply(w, R"({"code":0,"msg":"","data":""})");
  };
  const auto out = runHandler(withHeadersSetFirst(record), {});
  EXPECT_EQ(out.reply.status, 200);
  expectJsonType(out.reply);
  EXPECT_EQ(out.reply.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(out.reply.body, "{\"code\":0,\"msg\":\"\",\"data\":\"\"}\n");
}

} // namespace
} // namespace quenvar::api
