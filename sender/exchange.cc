#include "sender/exchange.h"

#include <algorithm>
#include <cctype>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include "log/console_log.h"
#include "wire/chunked_guard.h"
#include "wire/message.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

constexpr int kMaxRequests = 10;
// Far above any real reply head, but a bound on a peer that never ends one.
// It bounds the unparsed bytes of a chunked body too (a chunk line, the
// trailer), on which Beast sets no limit of its own.
constexpr std::size_t kMaxReplyHeadBytes = 1 << 20;
constexpr std::size_t kReadBytes = 64 << 10;
constexpr const char* kUserAgent = "vorn-http-client/1.1";

std::string requestName(const Request& request) {
  std::string method(http::to_string(request.Method));
  // Reports name methods the way people write them: Post, Get.
  for (size_t i = 1; i < method.size(); ++i) method[i] = static_cast<char>(std::tolower(method[i]));
  return method + " \"" + urlText(request.Target) + "\"";
}

[[noreturn]] void failReplyBody(const Request& request, const std::string& cause) {
  logFatal("Error occured parsing message request from server! Error: " + requestName(request) +
           ": reading body: " + cause);
}

using ReplyParser = http::response_parser<ReplyBody>;

// The reply to one request: the connection it comes on, the bytes read and
// not yet parsed, and the parser of the reply now being read.
struct Reply {
  std::unique_ptr<SenderConnection> Link;
  beast::flat_buffer Buffer{kMaxReplyHeadBytes};
  std::optional<ReplyParser> Parser;
};

// Reads from the reply's connection and hands the bytes to its parser until
// it has the head (`whole` false) or the whole reply. Every failure is the
// fatal line of its stage: before the head the request failed, after it the
// body. Nothing a peer sends may end the run any other way.
void readReply(Reply& reply, const Request& request, bool whole) {
  ReplyParser& parser = *reply.Parser;
  beast::flat_buffer& buffer = reply.Buffer;
  auto fail = [&](const std::string& cause) {
    if (whole) failReplyBody(request, cause);
    failRequest(request, cause);
  };
  auto failParse = [&](const beast::error_code& ec) {
    if (!whole) failRequest(request, "malformed reply: " + ec.message());
    const std::string& refusal = parser.get().body().Failure;
    failReplyBody(request, refusal.empty() ? ec.message() : refusal);
  };
  auto finished = [&] { return whole ? parser.is_done() : parser.is_header_done(); };

  while (!finished()) {
    // The guard holds back the last bytes of a chunked body until Beast can
    // take them (wire/chunked_guard.h).
    if (readyToParse(parser, buffer.size())) {
      beast::error_code ec;
      std::size_t used = 0;
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::length_error& e) {
        // Beast's fields hold a name or value of at most 65533 bytes and throw
        // on a longer one, in the head or in a chunked body's trailer.
        fail(std::string(parser.is_header_done() ? "trailer: " : "reply header: ") + e.what() +
             " (the limit is 65533 bytes)");
      } catch (const std::bad_alloc&) {
        fail("out of memory");
      }
      buffer.consume(used);
      if (ec && ec != http::error::need_more) failParse(ec);
      if (!ec && used > 0) continue;
    }
    if (buffer.size() == buffer.max_size()) fail("chunk line or trailer longer than 1 MiB");
    beast::error_code ec;
    std::size_t room = std::min(kReadBytes, buffer.max_size() - buffer.size());
    buffer.commit(reply.Link->readSome(buffer.prepare(room), ec));
    if (ec == net::error::eof) {
      // Bytes a server sends are all handed to the parser before it is told
      // the stream ended, except what the guard holds back.
      if (!parser.got_some()) fail("connection closed before a reply");
      parser.put_eof(ec);
      if (ec) failParse(ec);
      continue;
    }
    if (ec) fail(whole ? ec.message() : "read: " + ec.message());
  }
}

// The request's bytes, head and body, for one write. Beast's stream output
// would do the same through an ostringstream, whose first use sets up the C++
// locale: a large part of a send's own work.
std::string serialized(http::request<http::string_body>& message, beast::error_code& ec) {
  std::string bytes;
  http::request_serializer<http::string_body> serializer{message};
  while (!ec && !serializer.is_done()) {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (auto buffer : beast::buffers_range_ref(buffers))
        bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  return bytes;
}

// Sends one request and reads the head of its final (not interim) reply.
std::unique_ptr<Reply> sendRequest(const Request& request, const std::string& body, const Connector& connect,
                                   std::size_t body_limit) {
  http::request<http::string_body> message{request.Method, request.Target.Target, 11};
  message.set(http::field::host, hostHeader(request.Target));
  message.set(http::field::user_agent, kUserAgent);
  if (request.HasBody) {
    message.set(http::field::content_length, std::to_string(body.size()));
    message.set(http::field::content_type, "application/json");
    message.body() = body;
  }
  message.set(http::field::accept_encoding, "gzip");

  auto reply = std::make_unique<Reply>();
  reply->Link = connect(request, message);
  beast::error_code ec;
  std::string bytes = serialized(message, ec);
  if (!ec) reply->Link->writeAll(bytes, ec);
  if (ec) failRequest(request, "write: " + ec.message());

  for (;;) {
    ReplyParser& parser = reply->Parser.emplace();
    parser.header_limit(kMaxReplyHeadBytes);
    parser.body_limit(boost::none);  // ReplyBody keeps its own bound, after inflating
    parser.get().body().Limit = body_limit;
    readReply(*reply, request, false);
    unsigned status = parser.get().result_int();
    // An interim reply (100 Continue, 103 Early Hints) has no body and is
    // followed by the real one.
    if (status < 100 || status >= 200 || status == 101) break;
  }
  return reply;
}

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Posts `body` to `url`, following redirects, and gives the final reply with
// its body still unread.
std::pair<Request, std::unique_ptr<Reply>> postFollowingRedirects(const std::string& url, const std::string& body,
                                                                   const Connector& connect,
                                                                   std::size_t body_limit) {
  Request request;
  std::optional<Url> target = parseUrl(url);
  if (!target) {
    logFatal("Error occured sending message to server! Error: Post \"" + url + "\": invalid URL");
  }
  request.Target = *target;
  for (int sent = 1;; ++sent) {
    if (request.Target.Scheme != "http")
      failRequest(request, "unsupported protocol scheme \"" + request.Target.Scheme + "\"");
    std::unique_ptr<Reply> reply = sendRequest(request, body, connect, body_limit);
    const auto& head = reply->Parser->get();
    unsigned status = head.result_int();
    if (!isRedirect(status)) return {request, std::move(reply)};

    // An empty Location names no place to go: it counts as none, rather than
    // as the same URL asked for again until the redirect limit.
    auto location = head.find(http::field::location);
    if (location == head.end() || location->value().empty()) {
      // Without a place to go, a 307 or 308 is itself the answer.
      if (status == 307 || status == 308) return {request, std::move(reply)};
      failRequest(request, std::to_string(status) + " response missing Location header");
    }
    std::string location_text(location->value());
    std::optional<Url> next = resolveReference(request.Target, location_text);
    if (!next) failRequest(request, "failed to parse Location header \"" + location_text + "\"");

    request.Target = *next;
    if (status != 307 && status != 308) {
      request.Method = http::verb::get;
      request.HasBody = false;
    }
    if (sent == kMaxRequests) failRequest(request, "stopped after " + std::to_string(kMaxRequests) + " redirects");
  }
}

// The whole body of the reply, already inflated when it came gzip-compressed.
std::string readBody(const Request& request, Reply& reply) {
  ReplyParser& parser = *reply.Parser;
  if (!parser.is_done()) {
    // Eager: each read is parsed to its end, so the buffer holds no more
    // than one read's worth of the body.
    parser.eager(true);
    readReply(reply, request, true);
  }
  return std::move(parser.get().body().Text);
}

}  // namespace

void failRequest(const Request& request, const std::string& cause) {
  logFatal("Error occured sending message to server! Error: " + requestName(request) + ": " + cause);
}

void exchangeMessage(const std::string& url, const std::string& body, const Connector& connect,
                     std::size_t body_limit) {
  auto [request, reply] = postFollowingRedirects(url, body, connect, body_limit);
  logLine("Message has been send to the server.");

  std::string text = readBody(request, *reply);
  APIResponse response;
  decodeJson(text, response);  // what does not decode stays empty
  if (response.Code == "success") {
    logLine("Server Response: " + response.Message);
  } else {
    logLineThenBlankLine("Server Response (" + std::to_string(reply->Parser->get().result_int()) +
                         "): " + response.Message);
  }
}
