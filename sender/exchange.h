#pragma once

// The sender's side of one exchange with the message server: the POST, the
// redirects it follows, and the reply read and reported on the console log.
// The connections come from a Connector, so that the same code runs over
// TCP (sender/send.cc) and over the pieces of a fuzz harness.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "sender/reply_body.h"
#include "sender/url.h"

// One request of the exchange, as the failure texts name it.
struct Request {
  boost::beast::http::verb Method = boost::beast::http::verb::post;
  Url Target;
  bool HasBody = true;
};

// The fatal line of a request that failed, with `cause` after the request's
// name ("Post \"http://...\": ").
[[noreturn]] void failRequest(const Request& request, const std::string& cause);

// An open connection to the server (or the proxy) that carries one request.
class SenderConnection {
 public:
  virtual ~SenderConnection() = default;
  // Reads at least one byte into `into`, or fails; the end of the stream is
  // boost::asio::error::eof.
  virtual std::size_t readSome(boost::asio::mutable_buffer into, boost::beast::error_code& ec) = 0;
  virtual void writeAll(std::string_view bytes, boost::beast::error_code& ec) = 0;
};

// Opens the connection for `request`, whose message it may still change (a
// proxy is asked for the absolute URL, with its credentials). A connection
// that cannot be had is the fatal line of failRequest; it never returns null.
using Connector = std::function<std::unique_ptr<SenderConnection>(
    const Request& request, boost::beast::http::request<boost::beast::http::string_body>& message)>;

// Posts `body` as JSON to `url`, following redirects, and reports the reply:
// "Message has been send to the server." once a reply has come, then the
// server's response, or the fatal line of a request or a reply body that
// failed. `body_limit` bounds what is kept of the reply body.
void exchangeMessage(const std::string& url, const std::string& body, const Connector& connect,
                     std::size_t body_limit = kMaxReplyBodyBytes);
