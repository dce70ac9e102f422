// The server's own answers at the HTTP boundary, seen through raw sockets
// against the real binary: refusals before routing, the head limit, 1.0 and
// 100-continue, the query-semicolon warning and the accept loop's back-off.

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "test/support/count_of.h"
#include "test/support/eventually.h"
#include "test/support/expected.h"
#include "test/support/process.h"

namespace {

using namespace std::chrono_literals;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;

using test::k417Pattern;
using test::k431;
using test::k501;
using test::kPlain400;

std::string detailed(const std::string& status, const std::string& detail) {
  return test::detailedRefusal(status, detail);
}

const std::string kMessage = R"({"username":"ada","message":"hi"})";

class HttpBoundary : public testing::Test {
 protected:
  void SetUp() override { server_ = test::startServer(); }

  test::ScratchDir dir_;
  std::unique_ptr<test::Child> server_;
};

struct RefusalCase {
  const char* what;
  std::string request;
  std::string expected;  // exact bytes, or a pattern when it starts with "HTTP/1\\."
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.what; }

class HttpRefusal : public HttpBoundary, public testing::WithParamInterface<RefusalCase> {};

// A valid request right behind the refused one must not be answered: the
// refusal ends the connection.
TEST_P(HttpRefusal, AnswersExactlyAndCloses) {
  const RefusalCase& c = GetParam();
  test::Connection connection;
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.send(c.request + "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string answer = connection.readUntilClose(5s);
  if (c.expected.rfind("HTTP/1\\.", 0) == 0)
    EXPECT_THAT(answer, MatchesRegex(c.expected));
  else
    EXPECT_EQ(answer, c.expected);
  EXPECT_TRUE(connection.closedByPeer(0ms));
  // Nothing is logged for a refusal: only the two start-up lines are there.
  std::string err = server_->err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Plain400, HttpRefusal,
    testing::Values(
        RefusalCase{"request line without version", "GET /\r\nHost: a\r\n\r\n", kPlain400},
        RefusalCase{"garbage line", "HELLO\r\n\r\n", kPlain400},
        RefusalCase{"garbled version", "GET / HTTP/x.y\r\nHost: a\r\n\r\n", kPlain400},
        RefusalCase{"target not a path", "GET msg HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
        RefusalCase{"bad percent-escape", "POST /ms%zz HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
        RefusalCase{"cut percent-escape", "POST /msg%6 HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
        RefusalCase{"control byte in target", "GET /a\x01z HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
        RefusalCase{"header line without colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", kPlain400},
        RefusalCase{"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", kPlain400},
        RefusalCase{"bad Content-Length",
                    "POST /msg HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", kPlain400}));

INSTANTIATE_TEST_SUITE_P(
    Detailed400, HttpRefusal,
    testing::Values(
        RefusalCase{"1.1 without Host", "POST /msg HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                    detailed("400 Bad Request", "missing required Host header")},
        RefusalCase{"1.1 without Host on another path", "GET /nowhere HTTP/1.1\r\n\r\n",
                    detailed("400 Bad Request", "missing required Host header")},
        RefusalCase{"malformed Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
                    detailed("400 Bad Request", "malformed Host header")},
        RefusalCase{"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n",
                    detailed("400 Bad Request", "malformed Host header")},
        RefusalCase{"invalid header name", "GET / HTTP/1.1\r\nHost: a\r\nX Y: v\r\n\r\n",
                    detailed("400 Bad Request", "invalid header name")},
        RefusalCase{"blank before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
                    detailed("400 Bad Request", "invalid header name")},
        RefusalCase{"NUL in a header value",
                    std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 36),
                    detailed("400 Bad Request", "invalid header value")},
        RefusalCase{"CR in a header value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n",
                    detailed("400 Bad Request", "invalid header value")}));

INSTANTIATE_TEST_SUITE_P(
    OtherCodes, HttpRefusal,
    testing::Values(
        RefusalCase{"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
                    detailed("505 HTTP Version Not Supported", "unsupported protocol version")},
        RefusalCase{"HTTP/0.9", "GET / HTTP/0.9\r\nHost: a\r\n\r\n",
                    detailed("505 HTTP Version Not Supported", "unsupported protocol version")},
        RefusalCase{"HTTP/3.0 POST on /msg", "POST /msg HTTP/3.0\r\nHost: a\r\n\r\n",
                    detailed("505 HTTP Version Not Supported", "unsupported protocol version")},
        RefusalCase{"Transfer-Encoding gzip",
                    "POST /msg HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", k501},
        RefusalCase{"Transfer-Encoding gzip, chunked",
                    "POST /msg HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", k501},
        RefusalCase{"two Transfer-Encoding lines",
                    "POST /msg HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n",
                    k501},
        RefusalCase{"Expect other than 100-continue",
                    "POST /msg HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\nContent-Length: 2\r\n\r\nhi",
                    k417Pattern}));

TEST_F(HttpBoundary, RefusesOnAConnectionThatServedARequestBefore) {
  test::Connection connection;
  ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(test::parseResponse(connection.readResponse(5s)).status, 404);
  ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(connection.readUntilClose(5s), detailed("400 Bad Request", "missing required Host header"));
  EXPECT_TRUE(connection.closedByPeer(0ms));
}

TEST_F(HttpBoundary, GivesNoAnswerWhenTheClientLeavesDuringTheHead) {
  for (std::string partial : {"GET / HTTP/1.1\r\nHost: a\r\n", "GET /ms", "G"}) {
    test::Connection connection;
    ASSERT_TRUE(connection.send(partial));
    connection.shutdownWrite();
    EXPECT_EQ(connection.readUntilClose(5s), "") << partial;
    EXPECT_TRUE(connection.closedByPeer(0ms)) << partial;
  }
  std::string err = server_->err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST_F(HttpBoundary, KeepsAnIdleConnectionOpen) {
  test::Connection idle;
  ASSERT_TRUE(idle.connected());
  EXPECT_FALSE(idle.closedByPeer(1500ms));
  // Others are served meanwhile, and so is the idle client once it speaks.
  EXPECT_EQ(test::parseResponse(test::exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n", 5s)).status, 404);
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(test::parseResponse(idle.readResponse(5s)).status, 404);
}

// Requests that look odd but are served: they reach the router.
TEST_F(HttpBoundary, ServesWhatThePartsOfTheParserWouldRefuse) {
  struct Case {
    std::string request;
    std::string status_line;
    std::string location;
  };
  const Case cases[] = {
      {"GET /\xc3\xa4?q=\xff HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"GET / HTTP/1.2\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"GET / HTTP/1.1\r\nHost: [::1]:6969\r\nX: \xc3\xa4\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"PRI * HTTP/2.0\r\n\r\n", "HTTP/1.1 301 Moved Permanently", "/%2A"},
  };
  for (const Case& c : cases) {
    test::Response response = test::parseResponse(test::exchange(c.request, 5s));
    EXPECT_EQ(response.status_line, c.status_line) << c.request;
    EXPECT_EQ(response.header("Location"), c.location) << c.request;
  }
}

TEST_F(HttpBoundary, ServesHttp10WithoutHost) {
  std::string request = "POST /msg HTTP/1.0\r\nContent-Length: " + std::to_string(kMessage.size()) +
                        "\r\n\r\n" + kMessage;
  test::Response response = test::parseResponse(test::exchange(request, 5s));
  EXPECT_EQ(response.status, 200);
  EXPECT_THAT(response.body, HasSubstr("\"success\""));
  EXPECT_TRUE(server_->waitForErr("Received new message from client! Username: ada\n", 5s));
}

TEST_F(HttpBoundary, SendsContinueBeforeTheBodyIsSent) {
  test::Connection connection;
  ASSERT_TRUE(connection.send("POST /msg HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: " +
                              std::to_string(kMessage.size()) + "\r\n\r\n"));
  EXPECT_EQ(connection.readResponse(5s), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(connection.send(kMessage));
  test::Response response = test::parseResponse(connection.readResponse(5s));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"code\":\"success\",\"message\":\"Message has been received successfully!\"}\n");
}

TEST_F(HttpBoundary, WarnsAboutASemicolonInTheQueryAndStillHandlesTheRequest) {
  test::Response response = test::parseResponse(test::exchange(test::postMessage(kMessage, "/msg?a=1;b=2"), 5s));
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(server_->waitForErr("semicolon", 5s)) << server_->err();
  EXPECT_THAT(server_->err(), HasSubstr("Received new message from client! Username: ada\n"));
}

TEST_F(HttpBoundary, NoWarningWithoutASemicolon) {
  test::Response response = test::parseResponse(test::exchange(test::postMessage(kMessage, "/msg?a=1&b=2"), 5s));
  EXPECT_EQ(response.status, 200);
  ASSERT_TRUE(server_->waitForErr("Received new message", 5s));
  // The warning would come right after the dispatch, on the same connection.
  test::exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n", 5s);
  EXPECT_THAT(server_->err(), Not(HasSubstr("semicolon")));
}

// A head of `size` bytes: GET / with a Host and filler header lines, each
// `line_size` bytes at most.
std::string headOf(size_t size, size_t line_size) {
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  while (head.size() + line_size + 2 < size) head += "X: " + std::string(line_size - 5, 'x') + "\r\n";
  head += "Y: " + std::string(size - head.size() - 7, 'y') + "\r\n\r\n";
  return head;
}

class HeadLimit : public HttpBoundary, public testing::WithParamInterface<size_t> {};

TEST_P(HeadLimit, TakesAHeadJustUnderOneMebibyte) {
  std::string head = headOf(1048576 - 10, GetParam());
  ASSERT_EQ(head.size(), 1048576u - 10);
  test::Connection connection;
  ASSERT_TRUE(connection.send(head));
  EXPECT_EQ(test::parseResponse(connection.readResponse(10s)).status_line, "HTTP/1.1 404 Not Found");
}

TEST_P(HeadLimit, RefusesAHeadOverTheLimitWith431) {
  std::string head = headOf(1048576 + 4096 + 64, GetParam());
  ASSERT_EQ(head.size(), 1048576u + 4096 + 64);
  test::Connection connection;
  ASSERT_TRUE(connection.send(head));
  connection.shutdownWrite();
  EXPECT_EQ(connection.readUntilClose(10s), k431);
  EXPECT_TRUE(connection.closedByPeer(0ms));
}

// The limit holds to the byte, wherever the lines of the head break: the
// parser may have consumed part of the head before it sees the rest.
TEST_P(HeadLimit, HoldsToTheByte) {
  for (size_t size : {size_t{1048576 + 4096}, size_t{1048576 + 4096 + 1}}) {
    std::string head = headOf(size, GetParam());
    ASSERT_EQ(head.size(), size);
    test::Connection connection;
    ASSERT_TRUE(connection.send(head));
    connection.shutdownWrite();
    std::string status_line = test::parseResponse(connection.readResponse(10s)).status_line;
    EXPECT_EQ(status_line, size <= 1048576 + 4096 ? "HTTP/1.1 404 Not Found"
                                                  : "HTTP/1.1 431 Request Header Fields Too Large")
        << size << " bytes";
  }
}

TEST_F(HttpBoundary, RefusesARequestLineOverTheLimitWith431) {
  test::Connection connection;
  ASSERT_TRUE(connection.send("GET /" + std::string(1048576 + 4096, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n"));
  connection.shutdownWrite();
  EXPECT_EQ(connection.readUntilClose(10s), k431);
  EXPECT_TRUE(connection.closedByPeer(0ms));
}

// One header line of the whole size, and many short lines.
INSTANTIATE_TEST_SUITE_P(LineSizes, HeadLimit, testing::Values(size_t{2000000}, size_t{4000}));

// With few file descriptors the accept loop runs out of them: it logs each
// failure, backs off 5ms, 10ms, 20ms and on, and once descriptors are free
// again it serves, starting from 5ms at the next shortage.
TEST(HttpAccept, BacksOffWhileOutOfDescriptorsAndRecovers) {
  test::ScratchDir dir;
  std::unique_ptr<test::Child> server_process = test::startServerWithDescriptorLimit(32);
  if (!server_process) GTEST_SKIP() << "no prlimit to lower the descriptor limit";
  test::Child& server = *server_process;

  auto exhaust = [&] {
    std::vector<std::unique_ptr<test::Connection>> held;
    for (int i = 0; i < 48; ++i) held.push_back(std::make_unique<test::Connection>());
    return held;
  };

  {
    auto held = exhaust();
    // 5ms doubling to 640ms, then the 1s cap twice, on lines one after
    // another: about 2.3 seconds. The probe that saw the port open is closed
    // by the server when its loop comes to it, which may be after any of the
    // first shortages: a held connection takes its descriptor, and the
    // doubling starts again at 5ms. While they are held nothing else frees one.
    std::string doubling;
    for (const char* delay : {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"})
      doubling += std::string(doubling.empty() ? "" : "\n[^\n]*") +
                  "http: Accept error: [^\n]*open files; retrying in " + delay;
    doubling += "\n";
    ASSERT_TRUE(server.waitForErr(
        [&](const std::string& err) { return testing::Value(err, ContainsRegex(doubling)); }, 10s))
        << server.err();
  }

  // The held connections are closed; the server takes them one by one and
  // then serves a new client.
  test::Response response;
  EXPECT_TRUE(test::eventually(
      [&] {
        response = test::parseResponse(test::exchange(test::postMessage(kMessage), 2s));
        return response.status == 200;
      },
      10s))
      << response.status_line;

  size_t shortages = test::countOf(server.err(), "; retrying in 5ms\n");
  auto held = exhaust();
  EXPECT_TRUE(server.waitForErr(
      [&](const std::string& err) { return test::countOf(err, "; retrying in 5ms\n") > shortages; }, 10s))
      << server.err();
  EXPECT_EQ(server.wait(0ms), -1);  // still serving
}

}  // namespace
