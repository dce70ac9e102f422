// What a client has already sent is served before the server waits for it:
// a request behind a body the server skipped, however the bytes fell into
// reads, and heads and chunk lines whose answer must not depend on how they
// were cut into reads. Through the real binary, over raw sockets.

#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "test/support/eventually.h"
#include "test/support/expected.h"
#include "test/support/process.h"

namespace {

using namespace std::chrono_literals;

const std::string kMessage = R"({"username":"ada","message":"behind"})";

class BufferedRequest : public testing::Test {
 protected:
  void SetUp() override { server_ = test::startServer(); }

  // Waits until the log holds `lines`, and then that it holds no more: the
  // message right behind is stored once.
  void expectStored(const std::string& lines) {
    EXPECT_TRUE(test::eventually([&] { return test::readFile("ada.messages.log") == lines; }))
        << test::readFile("ada.messages.log");
  }

  test::ScratchDir dir_;
  std::unique_ptr<test::Child> server_;
};

struct SkippedCase {
  const char* what;
  std::string head;  // a request the server answers before it reads the body
  int status;
};

void PrintTo(const SkippedCase& c, std::ostream* out) { *out << c.what; }

class SkippedBody : public BufferedRequest, public testing::WithParamInterface<SkippedCase> {};

std::string withBody(const std::string& head, const std::string& body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answer goes out before the body is read; the body is then skipped,
// and the message right behind it, in the same read, is answered and stored
// while the client waits, sending nothing more.
TEST_P(SkippedBody, PipelinedRequestBehindItIsAnswered) {
  const SkippedCase& c = GetParam();
  for (const std::string& body : {std::string("hello"), std::string(70000, 'b')}) {
    test::Connection connection;
    ASSERT_TRUE(connection.send(withBody(c.head, body) + test::postMessage(kMessage)));
    EXPECT_EQ(test::parseResponse(connection.readResponse(10s)).status, c.status) << body.size();
    EXPECT_EQ(test::parseResponse(connection.readResponse(10s)).body, test::kSuccessReply) << body.size();
  }
  expectStored("behind\nbehind\n");
}

// A client that waits for the refusal before it sends the body: the end of
// the body and the next request arrive together, after the answer.
TEST_P(SkippedBody, RequestThatCameWithTheEndOfTheBodyIsAnswered) {
  const SkippedCase& c = GetParam();
  const std::string body(250000, 'b');
  for (int i = 0; i < 4; ++i) {
    test::Connection connection;
    ASSERT_TRUE(connection.send(c.head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    ASSERT_EQ(test::parseResponse(connection.readResponse(10s)).status, c.status);
    ASSERT_TRUE(connection.send(body + test::postMessage(kMessage)));
    EXPECT_EQ(test::parseResponse(connection.readResponse(10s)).body, test::kSuccessReply) << "round " << i;
  }
  expectStored("behind\nbehind\nbehind\nbehind\n");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SkippedBody,
    testing::Values(SkippedCase{"404", "POST /nowhere HTTP/1.1\r\nHost: a\r\n", 404},
                    SkippedCase{"405", "PUT /msg HTTP/1.1\r\nHost: a\r\n", 405},
                    SkippedCase{"301", "POST //msg HTTP/1.1\r\nHost: a\r\n", 301},
                    SkippedCase{"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n", 200}),
    [](const testing::TestParamInfo<SkippedCase>& info) { return "Case" + std::to_string(info.index); });

// A chunked body is skipped the same way, whatever comes in its last read.
TEST_F(BufferedRequest, RequestBehindASkippedChunkedBodyIsAnswered) {
  test::Connection connection;
  ASSERT_TRUE(connection.send("POST /nowhere HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "5\r\nhello\r\n0\r\n\r\n" +
                              test::postMessage(kMessage)));
  EXPECT_EQ(test::parseResponse(connection.readResponse(10s)).status, 404);
  EXPECT_EQ(test::parseResponse(connection.readResponse(10s)).body, test::kSuccessReply);
  expectStored("behind\n");
}

// An ordinary client that follows a redirect on the same connection: it has
// sent the whole message to the old address, reads the 301, and sends the
// message again to the new one.
TEST_F(BufferedRequest, ClientFollowingARedirectOnItsConnectionIsAnswered) {
  const std::string kLong = R"({"username":"ada","message":")" + std::string(100000, 'm') + "\"}";
  for (int i = 0; i < 4; ++i) {
    test::Connection connection;
    ASSERT_TRUE(connection.send(test::postMessage(kLong, "/msg/")));
    test::Response redirect = test::parseResponse(connection.readResponse(10s));
    ASSERT_EQ(redirect.status, 301);
    ASSERT_EQ(redirect.header("Location"), "/msg");
    ASSERT_TRUE(connection.send(test::postMessage(kMessage, redirect.header("Location"))));
    EXPECT_EQ(test::parseResponse(connection.readResponse(10s)).body, test::kSuccessReply) << "round " << i;
  }
  expectStored("behind\nbehind\nbehind\nbehind\n");
}

// The same bytes, sent whole and then each byte in a read of its own.
class CutIntoReads : public BufferedRequest, public testing::WithParamInterface<std::string> {
 protected:
  static std::string answerTo(const std::string& bytes, bool byte_by_byte) {
    test::Connection connection;
    if (!byte_by_byte) {
      connection.send(bytes);
    } else {
      for (char c : bytes) {
        if (!connection.send(std::string(1, c)) || !connection.waitUntilPeerHasRead()) break;
      }
    }
    // No more comes: a server that still waits gives no answer in time.
    return connection.readUntilClose(5s);
  }
};

TEST_P(CutIntoReads, AHeadGetsTheSameAnswer) {
  std::string whole = answerTo(GetParam(), false);
  EXPECT_THAT(whole, testing::StartsWith("HTTP/1.1 400 Bad Request"));
  EXPECT_EQ(answerTo(GetParam(), true), whole);
}

INSTANTIATE_TEST_SUITE_P(BareLineEnds, CutIntoReads,
                         testing::Values("GET / HTTP/1.1\nHost: a\n\n", "GET / HTTP/1.1\r\nHost: a\n\n",
                                         "GET / HTTP/1.1\r\nHost: a\r\n\n", "GET / HTTP/1.1\rHost: a\r\n\r\n",
                                         "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return "Case" + std::to_string(info.index);
                         });

// A chunk line or trailer section with bare line ends fails the body, as it
// does when the whole body comes at once: the connection is closed with no
// answer, not left waiting.
TEST_F(BufferedRequest, AChunkedBodyWithBareLineEndsEndsItsConnection) {
  const std::string kHead = "POST /msg HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string kChunk = "2\r\n{}\r\n";
  for (const std::string& bad : {std::string("2\n{}\r\n0\r\n\r\n"), kChunk + "0\n\n", kChunk + "0\r\nX: y\n\n"}) {
    for (bool byte_by_byte : {false, true}) {
      test::Connection connection;
      ASSERT_TRUE(connection.send(kHead));
      ASSERT_TRUE(connection.waitUntilPeerHasRead());
      for (size_t at = 0; at < bad.size(); at += byte_by_byte ? 1 : bad.size()) {
        if (!connection.send(bad.substr(at, byte_by_byte ? 1 : bad.size())) || !connection.waitUntilPeerHasRead())
          break;
      }
      EXPECT_EQ(connection.readUntilClose(5s), "") << bad << (byte_by_byte ? " byte by byte" : " whole");
      EXPECT_TRUE(connection.closedByPeer(0ms)) << bad << (byte_by_byte ? " byte by byte" : " whole");
    }
  }
  EXPECT_EQ(test::readFile(".messages.log"), "");
  EXPECT_EQ(server_->wait(0ms), -1);
}

}  // namespace
