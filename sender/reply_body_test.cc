// The sender's reply body as Beast's parser fills it: bounded, inflated on
// the way in, and fed in pieces of any size.

#include "sender/reply_body.h"

#include <zlib.h>

#include <string>
#include <vector>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <gmock/gmock.h>

#include "test/support/fake_http.h"
#include "test/support/http_pieces.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

const std::string kGzipHead = "Content-Encoding: gzip\r\n";

// What parsing a reply gave: the body kept, and the error that stopped it.
struct Parsed {
  std::string Text;
  std::string Failure;
  beast::error_code Error;
  std::size_t Capacity = 0;  // of the text when the parser stopped
};

// Feeds `reply` to a fresh parser in pieces of `piece` bytes (0: at once),
// as the sender does: the head, then the body eagerly, then the end of the
// stream if the reply is not yet done.
Parsed parse(const std::string& reply, std::size_t piece = 0, std::size_t limit = kMaxReplyBodyBytes) {
  http::response_parser<ReplyBody> parser;
  parser.body_limit(boost::none);
  parser.get().body().Limit = limit;
  std::string pending;
  std::size_t at = 0;
  Parsed parsed;
  while (!parser.is_done()) {
    if (at < reply.size()) {
      std::size_t n = piece == 0 ? reply.size() - at : std::min(piece, reply.size() - at);
      pending.append(reply, at, n);
      at += n;
    } else {
      parser.put_eof(parsed.Error);
      break;
    }
    for (;;) {
      // Beast 1.81 asserts on fewer than five bytes of a chunked body's end.
      if (parser.is_header_done() && parser.chunked() && pending.size() < 5) break;
      std::size_t used = parser.put(boost::asio::buffer(pending), parsed.Error);
      pending.erase(0, used);
      if (parsed.Error == http::error::need_more) {
        parsed.Error = {};
        break;
      }
      if (parsed.Error || parser.is_done() || pending.empty()) break;
      parser.eager(true);
    }
    if (parsed.Error) break;
  }
  parsed.Text = parser.get().body().Text;
  parsed.Failure = parser.get().body().Failure;
  parsed.Capacity = parser.get().body().Text.capacity();
  return parsed;
}

// A chunked reply with one chunk for each of `chunks`.
std::string chunked(const std::vector<std::string>& chunks, const std::string& headers = "") {
  std::string out = "HTTP/1.1 200 OK\r\n" + headers + "Transfer-Encoding: chunked\r\n\r\n";
  for (const std::string& data : chunks) out += test::chunk(data);
  return out + "0\r\n\r\n";
}

TEST(ReplyBody, KeepsTheWholeBodyInAnyPieces) {
  const std::string text = R"({"code":"success","message":"hello"})";
  const std::string zipped = test::gzipBytes(text);
  const std::string first = test::gzipBytes(text.substr(0, 9)), second = test::gzipBytes(text.substr(9));
  struct Case {
    const char* name;
    std::string reply;
  } const kCases[] = {
      {"plain", test::httpReply("200 OK", text)},
      {"chunked", chunked({text.substr(0, 7), text.substr(7)})},
      {"up to the close", "HTTP/1.1 200 OK\r\n\r\n" + text},
      {"gzip", test::httpReply("200 OK", zipped, kGzipHead)},
      {"gzip in two members, chunks split inside the first",
       chunked({first.substr(0, 5), first.substr(5) + second}, kGzipHead)},
      {"gzip in two members, one chunk each", chunked({first, second}, kGzipHead)},
  };
  for (const Case& c : kCases) {
    for (std::size_t piece : {0, 1, 2, 3, 7, 64}) {
      Parsed parsed = parse(c.reply, piece);
      EXPECT_FALSE(parsed.Error) << c.name << ", pieces of " << piece << ": " << parsed.Error.message();
      EXPECT_EQ(parsed.Text, text) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(ReplyBody, LimitHoldsToTheByte) {
  constexpr std::size_t kLimit = 1000;
  const std::string at_limit(kLimit, 'a'), over_limit(kLimit + 1, 'a');
  struct Case {
    const char* name;
    std::string reply;
    bool refused;
  };
  constexpr bool kRefused = true, kTaken = false;
  const Case kCases[] = {
      {"plain at the limit", test::httpReply("200 OK", at_limit), kTaken},
      {"plain over it", test::httpReply("200 OK", over_limit), kRefused},
      {"to the close, over it", "HTTP/1.1 200 OK\r\n\r\n" + over_limit, kRefused},
      {"chunked over it", chunked({at_limit, "a"}), kRefused},
      {"gzip at the limit", test::httpReply("200 OK", test::gzipBytes(at_limit), kGzipHead), kTaken},
      {"gzip over it once inflated", test::httpReply("200 OK", test::gzipBytes(over_limit), kGzipHead), kRefused},
  };
  for (const Case& c : kCases) {
    for (std::size_t piece : {0, 1, 100}) {
      Parsed parsed = parse(c.reply, piece, kLimit);
      if (c.refused) {
        EXPECT_EQ(parsed.Error, replyBodyRefused()) << c.name << ", pieces of " << piece;
        EXPECT_EQ(parsed.Failure, "body over the limit of 1000 bytes") << c.name;
        EXPECT_LE(parsed.Text.size(), kLimit) << c.name;
      } else {
        EXPECT_FALSE(parsed.Error) << c.name << ", pieces of " << piece << ": " << parsed.Error.message();
        EXPECT_EQ(parsed.Text, at_limit) << c.name;
      }
      EXPECT_LE(parsed.Capacity, kLimit) << c.name << ": the limit bounds the allocation too";
    }
  }
}

TEST(ReplyBody, LimitIsTextInMebibytesWhereItCan) {
  Parsed parsed = parse(test::httpReply("200 OK", std::string((1 << 20) + 1, 'a')), 0, 1 << 20);
  EXPECT_EQ(parsed.Failure, "body over the limit of 1 MiB");
}

TEST(ReplyBody, ReservesNothingForAnAnnouncedLength) {
  Parsed parsed = parse("HTTP/1.1 200 OK\r\nContent-Length: 4611686018427387904\r\n\r\n{\"code\":");
  EXPECT_EQ(parsed.Error, http::error::partial_message);
  EXPECT_EQ(parsed.Text, "{\"code\":");
  EXPECT_LT(parsed.Capacity, 4096u);
}

TEST(ReplyBody, GzipThatDoesNotInflateIsRefused) {
  const std::string zipped = test::gzipBytes("{\"code\":\"success\"}");
  struct Case {
    const char* name;
    std::string body;
    std::string failure;
  } const kCases[] = {
      {"no gzip", "{\"code\":\"success\"}", "gzip: incorrect header check"},
      {"cut short", zipped.substr(0, zipped.size() - 6), "gzip: unexpected end of stream"},
      {"only the header", zipped.substr(0, 10), "gzip: unexpected end of stream"},
      {"garbage after a member", zipped + "xyz", "gzip: incorrect header check"},
      {"a damaged check value", zipped.substr(0, zipped.size() - 8) + "\xff\xff\xff\xff" +
                                    zipped.substr(zipped.size() - 4), "gzip: incorrect data check"},
  };
  for (const Case& c : kCases) {
    for (std::size_t piece : {0, 1}) {
      Parsed parsed = parse(test::httpReply("200 OK", c.body, kGzipHead), piece);
      EXPECT_EQ(parsed.Error, replyBodyRefused()) << c.name << ", pieces of " << piece;
      EXPECT_EQ(parsed.Failure, c.failure) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(ReplyBody, EmptyBodyLabelledGzipIsEmpty) {
  for (const std::string& reply : {test::httpReply("200 OK", "", kGzipHead),
                                   "HTTP/1.1 204 No Content\r\n" + kGzipHead + "\r\n",
                                   "HTTP/1.1 200 OK\r\n" + kGzipHead + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}) {
    Parsed parsed = parse(reply);
    EXPECT_FALSE(parsed.Error) << reply << parsed.Error.message();
    EXPECT_EQ(parsed.Text, "");
  }
}

}  // namespace
