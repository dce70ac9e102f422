// The sender at the process boundary: the real binary against a scripted
// HTTP peer (or the real server) on the loopback interface of the test's own
// network namespace.

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "test/support/eventually.h"
#include "test/support/fake_http.h"
#include "test/support/http_pieces.h"
#include "test/support/process.h"
#include "test/support/shown.h"
#include "test/support/stamps.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

const std::string kHost = VORN_SERVER_HOST_BUILT;
const std::string kUrl = "http://" + kHost + ":6969/msg";
const std::string kSending = "Sending message as: jorv\n";
const std::string kSent = "Message has been send to the server.\n";
const std::string kSendError = "Error occured sending message to server! Error: ";
const std::string kReadError = "Error occured parsing message request from server! Error: ";
const std::string kSuccessBody = R"({"code":"success","message":"Message has been received successfully!"})";
// The unstamped empty line that follows the report of a reply that is no
// success, as withoutStamps shows it.
const std::string kBlankLine = "(no stamp)\n";

using test::withoutStamps;

// The environment of a sender run: fixed time zone, and no proxy setting of
// the machine's own unless the test adds one.
std::vector<std::string> senderEnvironment(std::vector<std::string> extra = {}) {
  std::vector<std::string> env = {"TZ=UTC", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A scratch directory with the user name jorv stored, for runs of the sender.
class Sender : public testing::Test {
 protected:
  void SetUp() override {
    if (kHost != "localhost" && kHost != "127.0.0.1")
      GTEST_SKIP() << "the built-in server host " << kHost << " is not this machine";
    test::writeFile(dir_ / ".vorn-username", "jorv");
  }

  test::RunResult send(const std::string& message = "hello", std::vector<std::string> env = {},
                       const char* binary = test::vornBinary(), std::chrono::milliseconds timeout = 20s) {
    test::RunOptions options;
    options.env = senderEnvironment(std::move(env));
    options.timeout = timeout;
    return test::run({binary, "--msg", message}, options);
  }

  test::ScratchDir dir_;
};

TEST_F(Sender, WithoutServerReportsTheConnectionFailure) {
  test::RunResult result = send();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(withoutStamps(result.err),
            kSending + kSendError + "Post \"" + kUrl + "\": connect: Connection refused\n");
  EXPECT_EQ(result.out, "");
}

TEST_F(Sender, TriesEveryAddressOfTheHost) {
  // localhost is 127.0.0.1 and ::1; with nobody on the one tried first, the
  // other takes the request. Each in turn is the only one listening, so that
  // one of the runs sees the first refused, in whichever order they come.
  if (kHost != "localhost") GTEST_SKIP() << "needs the host localhost";
  for (const char* address : {"::1", "127.0.0.1"}) {
    test::FakeHttpServer server(test::httpReply("200 OK", kSuccessBody), 6969, address);
    if (!server.listening()) GTEST_SKIP() << "no loopback address " << address << " here";
    test::RunResult result = send();
    EXPECT_EQ(result.exit_status, 0) << address;
    EXPECT_EQ(withoutStamps(result.err),
              kSending + kSent + "Server Response: Message has been received successfully!\n")
        << address;
    ASSERT_EQ(server.requests().size(), 1u) << address;
    EXPECT_EQ(test::parseRequest(server.requests()[0]).header("Host"), "localhost:6969") << address;
  }
}

TEST_F(Sender, ReportsTheReply) {
  struct Case {
    const char* name;
    std::string reply;
    std::string report;  // what follows "Message has been send to the server."
  };
  const std::string chunked_body = "{\"code\":\"success\",\"message\":\"in chunks\"}";
  const Case kCases[] = {
      {"success", test::httpReply("200 OK", kSuccessBody, "Content-Type: application/json\r\n"),
       "Server Response: Message has been received successfully!\n"},
      {"404 plain text", test::httpReply("404 Not Found", "404 page not found\n", "Content-Type: text/plain\r\n"),
       "Server Response (404): \n" + kBlankLine},
      {"500 with code success", test::httpReply("500 Internal Server Error", R"({"code":"success","message":"m"})"),
       "Server Response: m\n"},
      {"code Success", test::httpReply("200 OK", R"({"code":"Success","message":"m"})"),
       "Server Response (200): m\n" + kBlankLine},
      {"code SUCCESS", test::httpReply("200 OK", R"({"code":"SUCCESS","message":"m"})"),
       "Server Response (200): m\n" + kBlankLine},
      {"keys CODE and MESSAGE", test::httpReply("200 OK", R"({"CODE":"success","MESSAGE":"ok"})"),
       "Server Response: ok\n"},
      {"another code", test::httpReply("400 Bad Request", R"({"code":"error","message":"too long"})"),
       "Server Response (400): too long\n" + kBlankLine},
      {"empty body", test::httpReply("200 OK", ""), "Server Response (200): \n" + kBlankLine},
      {"204 without length", "HTTP/1.1 204 No Content\r\n\r\n", "Server Response (204): \n" + kBlankLine},
      {"JSON of another shape", test::httpReply("200 OK", R"(["success","m"])"),
       "Server Response (200): \n" + kBlankLine},
      {"message escaped", test::httpReply("200 OK", R"({"code":"success","message":"a\u003cb\u003e \"q\""})"),
       "Server Response: a<b> \"q\"\n"},
      {"gzip body",
       test::httpReply("200 OK", test::gzipBytes(R"({"code":"success","message":"zipped"})"),
                       "Content-Encoding: gzip\r\n"),
       "Server Response: zipped\n"},
      {"gzip in two members",
       test::httpReply("200 OK",
                       test::gzipBytes(R"({"code":"success",)") + test::gzipBytes(R"("message":"two"})"),
                       "Content-Encoding: GZIP\r\n"),
       "Server Response: two\n"},
      {"empty gzip body", test::httpReply("200 OK", "", "Content-Encoding: gzip\r\n"),
       "Server Response (200): \n" + kBlankLine},
      {"body up to the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kSuccessBody,
       "Server Response: Message has been received successfully!\n"},
      {"chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + test::chunk(chunked_body.substr(0, 5)) +
           test::chunk(chunked_body.substr(5)) + "0\r\n\r\n",
       "Server Response: in chunks\n"},
      {"interim reply first", "HTTP/1.1 100 Continue\r\n\r\n" + test::httpReply("200 OK", kSuccessBody),
       "Server Response: Message has been received successfully!\n"},
      {"307 without Location is final", test::httpReply("307 Temporary Redirect", R"({"code":"x","message":"m"})"),
       "Server Response (307): m\n" + kBlankLine},
      {"308 without Location is final", test::httpReply("308 Permanent Redirect", ""),
       "Server Response (308): \n" + kBlankLine},
      // An empty Location names no place to go either.
      {"header value of 65533 bytes",
       test::httpReply("200 OK", kSuccessBody, "X-Long: " + std::string(65533, 'v') + "\r\n"),
       "Server Response: Message has been received successfully!\n"},
      {"307 with an empty Location is final",
       test::httpReply("307 Temporary Redirect", R"({"code":"x","message":"m"})", "Location: \r\n"),
       "Server Response (307): m\n" + kBlankLine},
  };
  for (const Case& c : kCases) {
    test::FakeHttpServer server(c.reply);
    ASSERT_TRUE(server.listening());
    test::RunResult result = send();
    EXPECT_EQ(result.exit_status, 0) << c.name;
    EXPECT_EQ(withoutStamps(result.err), kSending + kSent + c.report) << c.name;
  }
}

TEST_F(Sender, FailsOnRepliesThatCannotBeRead) {
  struct Case {
    const char* name;
    std::string reply;
    std::string report;  // everything after "Sending message as: jorv"
  };
  const std::string gzipped = test::gzipBytes(kSuccessBody);
  const std::string post = "Post \"" + kUrl + "\": ";
  const Case kCases[] = {
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"code\":",
       kSent + kReadError + post + "reading body: partial message\n"},
      {"broken gzip", test::httpReply("200 OK", kSuccessBody, "Content-Encoding: gzip\r\n"),
       kSent + kReadError + post + "reading body: gzip: incorrect header check\n"},
      {"truncated gzip", test::httpReply("200 OK", gzipped.substr(0, gzipped.size() - 6), "Content-Encoding: gzip\r\n"),
       kSent + kReadError + post + "reading body: gzip: unexpected end of stream\n"},
      {"not HTTP", "hello, this is no HTTP\r\n\r\n", kSendError + post + "malformed reply: bad version\n"},
      {"closed without reply", "", kSendError + post + "connection closed before a reply\n"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Len", kSendError + post + "malformed reply: partial message\n"},
      {"301 without Location", test::httpReply("301 Moved Permanently", ""),
       kSendError + post + "301 response missing Location header\n"},
      {"303 without Location", test::httpReply("303 See Other", ""),
       kSendError + post + "303 response missing Location header\n"},
      {"302 with an empty Location", test::httpReply("302 Found", "", "Location:\r\n"),
       kSendError + post + "302 response missing Location header\n"},
      {"redirect to https", test::httpReply("302 Found", "", "Location: https://" + kHost + "/msg\r\n"),
       kSendError + "Get \"https://" + kHost + "/msg\": unsupported protocol scheme \"https\"\n"},
      {"redirect to nowhere", test::httpReply("307 Temporary Redirect", "", "Location: http://127.0.0.1:1/x\r\n"),
       kSendError + "Post \"http://127.0.0.1:1/x\": connect: Connection refused\n"},
      {"Location that is no URL", test::httpReply("307 Temporary Redirect", "", "Location: http://:1/\r\n"),
       kSendError + post + "failed to parse Location header \"http://:1/\"\n"},
      {"Location with a port of many digits",
       test::httpReply("307 Temporary Redirect", "", "Location: http://127.0.0.1:184467440737095516160/\r\n"),
       kSendError + post + "failed to parse Location header \"http://127.0.0.1:184467440737095516160/\"\n"},
      // What a peer merely announces is not reserved.
      {"length of 2^62, then a close", "HTTP/1.1 200 OK\r\nContent-Length: 4611686018427387904\r\n\r\n{\"code\":",
       kSent + kReadError + post + "reading body: partial message\n"},
      // Beast's fields take names and values of at most 65533 bytes.
      {"header value of 65534 bytes",
       test::httpReply("200 OK", kSuccessBody, "X-Long: " + std::string(65534, 'v') + "\r\n"),
       kSendError + post + "reply header: field value too large (the limit is 65533 bytes)\n"},
      {"header name of 65534 bytes",
       test::httpReply("200 OK", kSuccessBody, "X" + std::string(65533, 'n') + ": v\r\n"),
       kSendError + post + "reply header: field name too large (the limit is 65533 bytes)\n"},
      {"trailer value of 65534 bytes",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + test::chunk(kSuccessBody) + "0\r\nX-Long: " +
           std::string(65534, 'v') + "\r\n\r\n",
       kSent + kReadError + post + "reading body: trailer: field value too large (the limit is 65533 bytes)\n"},
      // Beast bounds neither a chunk line nor a trailer.
      {"chunk line longer than 1 MiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=" + std::string(2 << 20, 'e'),
       kSent + kReadError + post + "reading body: chunk line or trailer longer than 1 MiB\n"},
      {"trailer longer than 1 MiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + std::string(2 << 20, 't'),
       kSent + kReadError + post + "reading body: chunk line or trailer longer than 1 MiB\n"},
  };
  for (const Case& c : kCases) {
    test::FakeHttpServer server(c.reply);
    ASSERT_TRUE(server.listening());
    test::RunResult result = send();
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_EQ(withoutStamps(result.err), kSending + c.report) << c.name;
  }
}

// Takes one connection on 127.0.0.1:6969, reads the whole request and hands
// the connection to `answer`, for peers that misbehave in ways a canned reply
// cannot show; then closes it.
class OneConnectionServer {
 public:
  explicit OneConnectionServer(std::function<void(int connection)> answer) : answer_(std::move(answer)) {
    fd_ = test::listenOn("127.0.0.1", 6969);
    listening_ = fd_ >= 0;
    if (listening_) thread_ = std::thread([this] { serveOne(); });
  }
  ~OneConnectionServer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool listening() const { return listening_; }

  // Writes all of `bytes`, or as much as the peer takes before it goes.
  static bool sendAll(int connection, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  static bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p = {fd, POLLIN, 0};
    return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1;
  }
  void serveOne() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    if (!readable(fd_, deadline)) return;
    int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::string request;
    for (;;) {
      size_t end = request.find("\r\n\r\n");
      if (end != std::string::npos &&
          request.size() >= end + 4 + std::stoul("0" + test::parseRequest(request).header("Content-Length")))
        break;
      char buffer[4096];
      ssize_t n = readable(connection, deadline) ? ::read(connection, buffer, sizeof buffer) : 0;
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    answer_(connection);
    ::close(connection);
  }

  std::function<void(int)> answer_;
  int fd_ = -1;
  bool listening_ = false;
  std::thread thread_;
};

// The largest resident set of the test's children so far, in MiB. Every test
// runs as a process of its own, so this is the sender's of this test.
long peakChildResidentMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss / 1024;
}

// However much a server sends, the sender keeps at most 64 MiB of the body,
// inflated or not, and then stops with the read failure. Taking in the
// 64 MiB, and under the address sanitizer checking the heap for leaks at
// the end, takes a sender that shares a busy CPU more than the usual time.
TEST_F(Sender, KeepsABoundedPartOfTheReplyBody) {
  constexpr auto kSendTime = std::chrono::milliseconds(100s);
  const std::string over_limit =
      kSending + kSent + kReadError + "Post \"" + kUrl + "\": reading body: body over the limit of 64 MiB\n";
  {
    // An endless body: one without a length, ended by a close that never
    // comes (1 GiB at most, so that a sender that keeps it all still ends).
    OneConnectionServer server([](int connection) {
      if (!OneConnectionServer::sendAll(connection, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")) return;
      const std::string block(64 << 10, 'x');
      for (size_t sent = 0; sent < (size_t{1} << 30); sent += block.size())
        if (!OneConnectionServer::sendAll(connection, block)) return;
    });
    ASSERT_TRUE(server.listening());
    test::RunResult result = send("hello", {}, test::vornBinary(), kSendTime);
    EXPECT_EQ(result.exit_status, 1) << "endless body";
    EXPECT_EQ(withoutStamps(result.err), over_limit) << "endless body";
  }
  {
    // About 1 MB of gzip that inflates to 1 GiB: the same member of 1 MiB of
    // zeros, 1024 times.
    const std::string member = test::gzipBytes(std::string(1 << 20, '\0'));
    std::string bomb;
    for (int i = 0; i < 1024; ++i) bomb += member;
    test::FakeHttpServer server(test::httpReply("200 OK", bomb, "Content-Encoding: gzip\r\n"));
    ASSERT_TRUE(server.listening());
    test::RunResult result = send("hello", {}, test::vornBinary(), kSendTime);
    EXPECT_EQ(result.exit_status, 1) << "gzip bomb";
    EXPECT_EQ(withoutStamps(result.err), over_limit) << "gzip bomb";
  }
  // The 64 MiB kept, the read buffer and, under the address sanitizer, its
  // shadow and the freed blocks it holds back.
  EXPECT_LT(peakChildResidentMiB(), 400);
}

// Beast 1.81's parser fails an assertion when a chunked body's last chunk
// comes as "0\r\n", then "\r", then "\n" in reads of their own; the sender
// holds such bytes back until there are enough. Each piece is sent once the
// sender has read the one before, so that it arrives as a read of its own.
TEST_F(Sender, TakesALastChunkSplitOverReads) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<std::vector<std::string>> kPieces = {
      {head + "0\r\n", "\r", "\n"},
      {head, "0\r\n", "\r", "\n"},
      {head, "0\r", "\n\r", "\n"},
  };
  for (const auto& pieces : kPieces) {
    OneConnectionServer server([&](int connection) {
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0 && !test::waitUntilPeerHasRead(connection)) ADD_FAILURE() << "the sender did not read piece " << i;
        if (!OneConnectionServer::sendAll(connection, pieces[i])) return;
      }
    });
    ASSERT_TRUE(server.listening());
    test::RunResult result = send();
    std::string shown = test::shownArgs(pieces);
    EXPECT_EQ(result.exit_status, 0) << shown;
    EXPECT_EQ(withoutStamps(result.err), kSending + kSent + "Server Response (200): \n" + kBlankLine) << shown;
  }
}

TEST_F(Sender, FailsOnALongHeaderFromARedirectTarget) {
  test::FakeHttpServer server([](size_t index, const std::string&) {
    return index == 0 ? test::httpReply("307 Temporary Redirect", "", "Location: /next\r\n")
                      : test::httpReply("200 OK", kSuccessBody, "X-Long: " + std::string(100000, 'v') + "\r\n");
  });
  test::RunResult result = send();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(withoutStamps(result.err), kSending + kSendError + "Post \"http://" + kHost +
                                           ":6969/next\": reply header: field value too large (the limit is 65533 bytes)\n");
}

TEST_F(Sender, TellsAResetBeforeTheReplyAsSuch) {
  // Resets the connection instead of answering, as a server that crashes does.
  OneConnectionServer server([](int connection) {
    linger reset = {1, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  });
  ASSERT_TRUE(server.listening());
  test::RunResult result = send();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(withoutStamps(result.err),
            kSending + kSendError + "Post \"" + kUrl + "\": read: Connection reset by peer\n");
}

TEST_F(Sender, SendsTheExactRequest) {
  // A name written by hand with a newline at its end is sent as it is, and
  // the first line then needs no newline of its own.
  test::writeFile(dir_ / ".vorn-username", "jorv\n");
  test::FakeHttpServer server(test::httpReply("200 OK", kSuccessBody));
  ASSERT_TRUE(server.listening());
  test::RunResult result = send("hi \"you\" <&>");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(withoutStamps(result.err),
            "Sending message as: jorv\n" + kSent + "Server Response: Message has been received successfully!\n");

  const std::string body = R"({"username":"jorv\n","message":"hi \"you\" \u003c\u0026\u003e"})";
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "POST /msg HTTP/1.1\r\n"
            "Host: " + kHost + ":6969\r\n"
            "User-Agent: vorn-http-client/1.1\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n"
            "Content-Type: application/json\r\n"
            "Accept-Encoding: gzip\r\n"
            "\r\n" + body);
}

TEST_F(Sender, SendsALargeMessageInOnePiece) {
  // A single argument may hold at most 128 KiB.
  std::string message(120000, 'x');
  test::FakeHttpServer server(test::httpReply("200 OK", kSuccessBody));
  test::RunResult result = send(message);
  EXPECT_EQ(result.exit_status, 0);
  ASSERT_EQ(server.requests().size(), 1u);
  test::RawRequest request = test::parseRequest(server.requests()[0]);
  EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
  EXPECT_FALSE(request.hasHeader("Transfer-Encoding"));
  EXPECT_EQ(request.body, R"({"username":"jorv","message":")" + message + "\"}");
}

TEST_F(Sender, FollowsRedirects) {
  struct Case {
    const char* status;
    const char* location;
    const char* method;  // of the second request
    const char* target;  // of the second request
  };
  const Case kCases[] = {
      {"301 Moved Permanently", "/moved", "GET", "/moved"},
      {"302 Found", "next?x=1", "GET", "/next?x=1"},
      {"303 See Other", "../a/./b", "GET", "/a/b"},
      {"307 Temporary Redirect", "/again", "POST", "/again"},
      {"308 Permanent Redirect", "http://127.0.0.1:6969/abs#frag", "POST", "/abs"},
  };
  const std::string body = R"({"username":"jorv","message":"hello"})";
  for (const Case& c : kCases) {
    test::FakeHttpServer server([&](size_t index, const std::string&) {
      return index == 0 ? test::httpReply(c.status, "moved", std::string("Location: ") + c.location + "\r\n")
                        : test::httpReply("200 OK", kSuccessBody);
    });
    test::RunResult result = send();
    EXPECT_EQ(result.exit_status, 0) << c.status;
    EXPECT_EQ(withoutStamps(result.err),
              kSending + kSent + "Server Response: Message has been received successfully!\n")
        << c.status;
    ASSERT_EQ(server.requests().size(), 2u) << c.status;
    test::RawRequest first = test::parseRequest(server.requests()[0]);
    test::RawRequest second = test::parseRequest(server.requests()[1]);
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(second.method, c.method) << c.status;
    EXPECT_EQ(second.target, c.target) << c.status;
    EXPECT_EQ(second.header("Accept-Encoding"), "gzip") << c.status;
    EXPECT_EQ(second.header("User-Agent"), "vorn-http-client/1.1") << c.status;
    if (std::string(c.method) == "GET") {
      EXPECT_EQ(second.body, "") << c.status;
      EXPECT_FALSE(second.hasHeader("Content-Length")) << c.status;
      EXPECT_FALSE(second.hasHeader("Content-Type")) << c.status;
      EXPECT_EQ(second.header("Host"), kHost + ":6969") << c.status;
    } else {
      EXPECT_EQ(second.body, body) << c.status;
      EXPECT_EQ(second.header("Content-Length"), std::to_string(body.size())) << c.status;
      EXPECT_EQ(second.header("Content-Type"), "application/json") << c.status;
    }
  }
}

TEST_F(Sender, ResolvesLocationAgainstTheCurrentUrl) {
  // The second hop is on another server; its relative Location is resolved
  // against that server's URL, not the first one.
  test::FakeHttpServer other(
      [](size_t index, const std::string&) {
        return index == 0 ? test::httpReply("307 Temporary Redirect", "", "Location: c?d\r\n")
                          : test::httpReply("200 OK", R"({"code":"success","message":"there"})");
      },
      0);
  ASSERT_TRUE(other.listening());
  const std::string other_base = "http://127.0.0.1:" + std::to_string(other.port());
  test::FakeHttpServer server(test::httpReply("308 Permanent Redirect", "", "Location: " + other_base + "/a/b\r\n"));
  test::RunResult result = send();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(withoutStamps(result.err), kSending + kSent + "Server Response: there\n");
  ASSERT_EQ(other.requests().size(), 2u);
  EXPECT_EQ(test::parseRequest(other.requests()[0]).target, "/a/b");
  EXPECT_EQ(test::parseRequest(other.requests()[0]).header("Host"), "127.0.0.1:" + std::to_string(other.port()));
  EXPECT_EQ(test::parseRequest(other.requests()[1]).target, "/a/c?d");
  EXPECT_EQ(test::parseRequest(other.requests()[1]).method, "POST");
}

TEST_F(Sender, StopsAfterTenRequests) {
  struct Case {
    const char* status;
    const char* method;  // of the request that is not made
  };
  const Case kCases[] = {{"302 Found", "Get"}, {"308 Permanent Redirect", "Post"}};
  for (const Case& c : kCases) {
    test::FakeHttpServer server([&](size_t index, const std::string&) {
      return test::httpReply(c.status, "", "Location: /hop" + std::to_string(index + 1) + "\r\n");
    });
    test::RunResult result = send();
    EXPECT_EQ(result.exit_status, 1) << c.status;
    EXPECT_EQ(withoutStamps(result.err), kSending + kSendError + c.method + " \"http://" + kHost +
                                             ":6969/hop10\": stopped after 10 redirects\n")
        << c.status;
    EXPECT_EQ(server.requests().size(), 10u) << c.status;
  }
}

TEST_F(Sender, ReachesTheServerAfterNineRedirects) {
  test::FakeHttpServer server([](size_t index, const std::string&) {
    return index < 9 ? test::httpReply("307 Temporary Redirect", "", "Location: /hop\r\n")
                     : test::httpReply("200 OK", kSuccessBody);
  });
  test::RunResult result = send();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(server.requests().size(), 10u);
}

TEST_F(Sender, GoesDirectlyToLocalhostWhateverTheProxySetting) {
  test::FakeHttpServer proxy(test::httpReply("200 OK", R"({"code":"success","message":"from the proxy"})"), 0);
  test::FakeHttpServer server(test::httpReply("200 OK", kSuccessBody));
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  test::RunResult result = send("hello", {"HTTP_PROXY=" + proxy_url, "http_proxy=" + proxy_url});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(withoutStamps(result.err),
            kSending + kSent + "Server Response: Message has been received successfully!\n");
  EXPECT_EQ(proxy.requests().size(), 0u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(test::parseRequest(server.requests()[0]).target, "/msg");
}

TEST_F(Sender, StoresTheMessageOnTheRealServer) {
  test::ScratchDir server_dir;
  test::RunOptions server_options;
  server_options.cwd = server_dir.path();
  server_options.env = {"TZ=UTC"};
  std::unique_ptr<test::Child> server = test::startServer(server_options);
  ASSERT_TRUE(server);

  test::RunOptions options;
  options.env = senderEnvironment();
  options.cwd = dir_.path();
  test::RunResult result = test::run({test::vornBinary(), "--msg", "hello there"}, options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(withoutStamps(result.err),
            kSending + kSent + "Server Response: Message has been received successfully!\n");
  // The server stores after it has answered.
  const std::string stored = server_dir / "jorv.messages.log";
  EXPECT_TRUE(test::eventually([&] { return test::readFile(stored) == "hello there\n"; }, 10s))
      << test::shownBytes(test::readFile(stored));
}

// Through the build whose server host resolves nowhere, so that only a proxy
// can carry the request.
class SenderThroughProxy : public testing::Test {
 protected:
  void SetUp() override { test::writeFile(dir_ / ".vorn-username", "jorv"); }

  test::RunResult send(std::vector<std::string> env) {
    test::RunOptions options;
    options.env = senderEnvironment(std::move(env));
    options.timeout = 20s;
    return test::run({test::vornTestHostBinary(), "--msg", "hello"}, options);
  }

  test::ScratchDir dir_;
};

const std::string kTestHostUrl = "http://vorn-test.invalid:6969/msg";

TEST_F(SenderThroughProxy, SendsTheAbsoluteUrlToTheProxy) {
  test::FakeHttpServer proxy(test::httpReply("200 OK", kSuccessBody), 0);
  ASSERT_TRUE(proxy.listening());
  const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  const std::vector<std::vector<std::string>> kSettings = {
      {"HTTP_PROXY=http://" + address},
      {"HTTP_PROXY=" + address},  // no scheme means http
      {"http_proxy=http://" + address + "/"},
      {"HTTP_PROXY=http://" + address, "NO_PROXY=example.com,10.0.0.0/8"},
      {"HTTP_PROXY=http://" + address, "NO_PROXY=vorn-test.invalid:80"},  // another port
      {"REQUEST_METHOD=GET", "http_proxy=http://" + address},
  };
  size_t seen = 0;
  for (const auto& setting : kSettings) {
    test::RunResult result = send(setting);
    EXPECT_EQ(result.exit_status, 0) << setting[0];
    EXPECT_EQ(withoutStamps(result.err),
              kSending + kSent + "Server Response: Message has been received successfully!\n")
        << setting[0];
    ASSERT_EQ(proxy.requests().size(), ++seen) << setting[0];
    test::RawRequest request = test::parseRequest(proxy.requests().back());
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, kTestHostUrl) << setting[0];
    EXPECT_EQ(request.header("Host"), "vorn-test.invalid:6969");
    EXPECT_EQ(request.body, R"({"username":"jorv","message":"hello"})");
    EXPECT_FALSE(request.hasHeader("Proxy-Authorization"));
  }
}

TEST_F(SenderThroughProxy, SendsTheProxyCredentials) {
  test::FakeHttpServer proxy(test::httpReply("200 OK", kSuccessBody), 0);
  test::RunResult result = send({"HTTP_PROXY=http://ann:s%3Acret@127.0.0.1:" + std::to_string(proxy.port())});
  EXPECT_EQ(result.exit_status, 0);
  ASSERT_EQ(proxy.requests().size(), 1u);
  // "ann:s:cret" in base64.
  EXPECT_EQ(test::parseRequest(proxy.requests()[0]).header("Proxy-Authorization"), "Basic YW5uOnM6Y3JldA==");
}

TEST_F(SenderThroughProxy, FollowsRedirectsThroughTheProxy) {
  test::FakeHttpServer proxy(
      [](size_t index, const std::string&) {
        return index == 0 ? test::httpReply("303 See Other", "", "Location: /seen\r\n")
                          : test::httpReply("200 OK", kSuccessBody);
      },
      0);
  test::RunResult result = send({"HTTP_PROXY=127.0.0.1:" + std::to_string(proxy.port())});
  EXPECT_EQ(result.exit_status, 0);
  ASSERT_EQ(proxy.requests().size(), 2u);
  test::RawRequest second = test::parseRequest(proxy.requests()[1]);
  EXPECT_EQ(second.method, "GET");
  EXPECT_EQ(second.target, "http://vorn-test.invalid:6969/seen");
}

TEST_F(SenderThroughProxy, GoesDirectlyWhenTheProxyDoesNotApply) {
  // Direct means a name lookup of the host, which fails.
  test::FakeHttpServer proxy(test::httpReply("200 OK", kSuccessBody), 0);
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::vector<std::vector<std::string>> kSettings = {
      {},
      {"HTTP_PROXY=" + proxy_url, "NO_PROXY=vorn-test.invalid"},
      {"HTTP_PROXY=" + proxy_url, "no_proxy=.invalid"},
      {"HTTP_PROXY=" + proxy_url, "NO_PROXY=*"},
      {"HTTP_PROXY=" + proxy_url, "NO_PROXY=vorn-test.invalid:6969"},
      {"HTTP_PROXY=" + proxy_url, "REQUEST_METHOD=POST"},  // a CGI program
  };
  for (const auto& setting : kSettings) {
    test::RunResult result = send(setting);
    std::string label = setting.empty() ? "no proxy" : setting.back();
    EXPECT_EQ(result.exit_status, 1) << label;
    EXPECT_THAT(withoutStamps(result.err),
                StartsWith(kSending + kSendError + "Post \"" + kTestHostUrl + "\": lookup vorn-test.invalid: "))
        << label;
  }
  EXPECT_EQ(proxy.requests().size(), 0u);
}

TEST_F(SenderThroughProxy, ReportsAProxyThatCannotBeUsed) {
  struct Case {
    std::string setting;
    std::string cause;
  };
  const Case kCases[] = {
      {"HTTP_PROXY=https://127.0.0.1:3128", "proxy: unsupported proxy scheme \"https\" (only http:// proxies are supported)"},
      {"HTTP_PROXY=socks5://127.0.0.1:1080", "proxy: unsupported proxy scheme \"socks5\" (only http:// proxies are supported)"},
      {"HTTP_PROXY=http://127.0.0.1:1", "proxy 127.0.0.1:1: connect: Connection refused"},
      {"HTTP_PROXY=http://proxy.invalid:3128", "proxy proxy.invalid:3128: lookup proxy.invalid: "},
  };
  for (const Case& c : kCases) {
    test::RunResult result = send({c.setting});
    EXPECT_EQ(result.exit_status, 1) << c.setting;
    EXPECT_THAT(withoutStamps(result.err), StartsWith(kSending + kSendError + "Post \"" + kTestHostUrl + "\": " + c.cause))
        << c.setting;
  }
}

}  // namespace
