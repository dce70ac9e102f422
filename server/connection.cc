#include "server/connection.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "log/console_log.h"
#include "server/handler.h"
#include "server/request_check.h"
#include "server/reply_queue.h"
#include "server/request_parser.h"
#include "server/responses.h"
#include "server/routing.h"
#include "wire/chunked_guard.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

// A body that the answer does not need is skipped up to this size so that the
// connection stays usable; a longer one costs the connection instead.
constexpr std::uint64_t kMaxSkippedBody = 256 * 1024;
// How long a closing connection swallows what the client still sends.
constexpr auto kLingerTime = 1s;

// What one read of a body asks for at most.
constexpr std::size_t kReadSize = 64 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The reply to a message is the same for a whole second, so each event-loop
// thread builds it once a second. Connections hold it while it is written.
std::shared_ptr<const std::string> successResponse() {
  thread_local std::time_t built_at = -1;
  thread_local std::shared_ptr<const std::string> response;
  std::time_t now = std::time(nullptr);
  if (now != built_at) {
    response = std::make_shared<const std::string>(
        buildResponse(Route{Route::Kind::kHandle, {}}, httpDate(now), false, ConnectionHeader::kNone));
    built_at = now;
  }
  return response;
}

std::string_view unparsedBytes(const beast::flat_buffer& buffer) {
  auto data = buffer.data();
  return std::string_view(static_cast<const char*>(data.data()), data.size());
}

// Ends the sending side, then swallows whatever the client still sends for a
// little while: closing with unread input would reset the connection and
// could destroy the last answer before the client has read it.
net::awaitable<void> closeConnection(tcp::socket& socket) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  net::steady_timer deadline(socket.get_executor());
  deadline.expires_after(kLingerTime);
  char sink[512];
  for (;;) {
    auto done = co_await (socket.async_read_some(net::buffer(sink), kNoThrow) || deadline.async_wait(kNoThrow));
    if (done.index() == 1 || std::get<0>(std::get<0>(done))) break;
  }
  socket.close(ignored);
}

net::awaitable<void> refuse(tcp::socket& socket, const Refusal& refusal) {
  bool written = co_await sendReply(socket, refusal.bytes);
  if (written) co_await closeConnection(socket);
}

struct HeadRead {
  beast::error_code error;
  unsigned version = 0;  // as the client sent it: 10, 11, 12, 20...
};

// Reads the head of the next request, whose first bytes are in `buffer`, into
// a fresh parser. Heads that the parser refuses only for a form it does not
// take, though the server serves it, are rewritten in the buffer to a form
// it takes and read again.
net::awaitable<HeadRead> readHead(tcp::socket& socket, beast::flat_buffer& buffer,
                                  std::optional<RequestParser>& parser) {
  parser.emplace();
  std::optional<unsigned> sent_version;
  std::size_t head_bytes = 0;
  for (;;) {
    auto [ec, used] = co_await http::async_read_header(socket, buffer, *parser, kNoThrow);
    head_bytes += used;
    auto data = buffer.data();
    std::span<char> unparsed(static_cast<char*>(data.data()), data.size());
    if (ec == http::error::bad_version && !sent_version) {
      // A version the parser does not take: the same head again with one it
      // takes, keeping the one the client sent. Nothing was consumed yet.
      sent_version = downgradeServedVersion(unparsed);
      if (sent_version) {
        parser.emplace();
        head_bytes = 0;
        continue;
      }
    }
    // The parser stopped at the start of that field line, having taken the
    // lines before it, and goes on from there with the rewritten line.
    if (ec == http::error::bad_value && loosenConnectionField(unparsed)) continue;
    // The parser's own limit counts the request line and the header lines
    // apart, so a head over the limit may pass it; its length settles that.
    if (!ec && head_bytes > kMaxHeadBytes) ec = http::error::header_limit;
    co_return HeadRead{ec, sent_version.value_or(parser->version())};
  }
}

// Reads the rest of the body that `parser` has begun. The parser is handed
// the bytes itself rather than through http::async_read, to keep a
// precondition of Beast's (see wire/chunked_guard.h). A body is taken as it
// comes, so only a chunk line or trailer section that does not end leaves
// bytes waiting in the buffer: past the head limit, the read fails.
net::awaitable<beast::error_code> readBody(tcp::socket& socket, beast::flat_buffer& buffer,
                                           RequestParser& parser) {
  parser.eager(true);
  for (;;) {
    if (readyToParse(parser, buffer.size())) {
      beast::error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (parser.is_done()) co_return beast::error_code{};
      if (ec && ec != http::error::need_more) co_return ec;
    }
    if (buffer.size() > kMaxHeadBytes) co_return http::error::header_limit;
    std::size_t room = std::clamp<std::size_t>(buffer.capacity() - buffer.size(), 512, kReadSize);
    auto [ec, received] = co_await socket.async_read_some(buffer.prepare(room), kNoThrow);
    buffer.commit(received);
    // A request body has its length or its chunks: one that ends with the
    // connection is cut short.
    if (ec == net::error::eof) co_return http::error::partial_message;
    if (ec) co_return ec;
  }
}

// Reads, answers and (for a message) hands over one request whose first bytes
// are in `buffer`. Gives whether the connection is still open for the next.
// Its state lives in its own frame, so an idle connection does not hold it.
net::awaitable<bool> serveRequest(tcp::socket& socket, beast::flat_buffer& buffer, StoringQueue& storing) {
  std::optional<RequestParser> parser;
  auto [read_ec, version] = co_await readHead(socket, buffer, parser);
  if (read_ec) {
    std::optional<Refusal> refusal = refusalForParseError(read_ec, unparsedBytes(buffer));
    if (refusal) co_await refuse(socket, *refusal);
    co_return false;
  }

  std::string_view method = parser->method();
  std::string_view target = parser->target();
  std::optional<Refusal> refusal = checkRequestHead(method, target, version, parser->fields());
  if (refusal) {
    co_await refuse(socket, *refusal);
    co_return false;
  }
  Route route = routeRequest(method, target);
  if (route.kind == Route::Kind::kBadRequest) {
    Refusal bad_request = badRequest();
    co_await refuse(socket, bad_request);
    co_return false;
  }

  bool keep_alive = parser->keep_alive();
  bool waits_for_continue = version >= 11 && parser->expectsContinue() && !parser->is_done();
  std::shared_ptr<const std::string> response;
  if (route.kind == Route::Kind::kHandle) {
    if (!parser->is_done()) {
      if (waits_for_continue) {
        bool written = co_await sendReply(socket, kContinue);
        if (!written) co_return false;
      }
      // Most bodies came with their head: readBody parses them from the
      // buffer without another read.
      beast::error_code body_ec = co_await readBody(socket, buffer, *parser);
      if (body_ec) {
        // Nothing of this request is stored or answered; the client that
        // broke it loses its connection, and everyone else is unaffected.
        logLine("Error occured receiving message from client. Err: " + body_ec.message() + "\n");
        co_return false;
      }
    }
    handleIncomingMessage(parser->body(), storing);
    if (keep_alive && version >= 11) response = successResponse();
  }

  // A body the answer does not need: a client waiting for "100 Continue"
  // never gets it, so the connection cannot be reused; otherwise the body is
  // skipped after the answer, unless it is announced as too long for that.
  bool skip_body = route.kind != Route::Kind::kHandle && !parser->is_done();
  if (skip_body && (waits_for_continue || (parser->content_length() && *parser->content_length() > kMaxSkippedBody)))
    keep_alive = false;
  if (!response) {
    ConnectionHeader connection = ConnectionHeader::kNone;
    if (!keep_alive && version >= 11) connection = ConnectionHeader::kClose;
    if (keep_alive && version < 11) connection = ConnectionHeader::kKeepAlive;
    response = std::make_shared<const std::string>(
        buildResponse(route, httpDate(std::time(nullptr)), method == "HEAD", connection));
  }
  if (queryHasSemicolon(target))
    logLine("http: the URL query holds a semicolon, which no longer separates parameters; parts of the query may be dropped when it is parsed\n");

  bool written = co_await sendReply(socket, *response);
  if (!written) co_return false;
  if (!keep_alive) {
    co_await closeConnection(socket);
    co_return false;
  }
  if (skip_body) {
    parser->skipBody(kMaxSkippedBody);
    beast::error_code skip_ec = co_await readBody(socket, buffer, *parser);
    if (skip_ec) {
      co_await closeConnection(socket);
      co_return false;
    }
  }
  co_return true;
}

}  // namespace

net::awaitable<void> serveConnection(tcp::socket socket, StoringQueue& storing) {
  beast::flat_buffer buffer;
  for (;;) {
    if (buffer.size() == 0) {
      // An idle connection holds no buffer: it waits for its next bytes
      // before it takes one.
      buffer.shrink_to_fit();
      auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_read, kNoThrow);
      if (wait_ec) co_return;
    }
    bool open = co_await serveRequest(socket, buffer, storing);
    if (!open) co_return;
  }
}
