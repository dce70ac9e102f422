#include "sender/send.h"

#include <netdb.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "log/console_log.h"
#include "sender/proxy.h"
#include "sender/url.h"
#include "vorn/options.h"
#include "wire/message.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr int kMaxRequests = 10;
// Far above any real reply head, but a bound on a peer that never ends one.
constexpr std::uint32_t kMaxReplyHeadBytes = 1 << 20;
constexpr const char* kUserAgent = "vorn-http-client/1.1";

// One request of the exchange, as the failure texts name it.
struct Request {
  http::verb Method = http::verb::post;
  Url Target;
  bool HasBody = true;
};

std::string requestName(const Request& request) {
  std::string method(http::to_string(request.Method));
  // Reports name methods the way people write them: Post, Get.
  for (size_t i = 1; i < method.size(); ++i) method[i] = static_cast<char>(std::tolower(method[i]));
  return method + " \"" + urlText(request.Target) + "\"";
}

[[noreturn]] void failRequest(const Request& request, const std::string& cause) {
  logFatal("Error occured sending message to server! Error: " + requestName(request) + ": " + cause + "\n");
}

[[noreturn]] void failBody(const Request& request, const std::string& cause) {
  logFatal("Error occured parsing message request from server! Error: " + requestName(request) +
           ": reading body: " + cause + "\n");
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
  }
  return out;
}

// "user:password" from a proxy URL, as a Basic credential.
std::string proxyAuthorization(const std::string& userinfo) {
  size_t colon = userinfo.find(':');
  std::string user = percentDecode(userinfo.substr(0, colon));
  std::string password = colon == std::string::npos ? "" : percentDecode(userinfo.substr(colon + 1));
  return "Basic " + base64(user + ":" + password);
}

// The reply to one request: the connection it came on and its parsed head;
// the body is still to be read.
struct Reply {
  net::io_context Context{1};
  beast::tcp_stream Stream{Context};
  beast::flat_buffer Buffer;
  std::optional<http::response_parser<http::string_body>> Parser;
};

// The addresses of `host`. A numeric address needs no lookup, and localhost
// is the loopback interface by definition (RFC 6761), so neither pays for the
// resolver's configuration files. Other names go to the system's resolver in
// this thread: a one-shot client has nothing to overlap with a lookup, and a
// resolver thread would cost more than it saves.
std::vector<tcp::endpoint> resolve(const Request& request, const std::string& host, const std::string& port,
                                   const std::string& via) {
  auto port_number = static_cast<unsigned short>(std::stoul(port));
  beast::error_code ec;
  net::ip::address address = net::ip::make_address(host, ec);
  if (!ec) return {tcp::endpoint(address, port_number)};
  if (host == "localhost" || host == "localhost.")
    return {tcp::endpoint(net::ip::address_v4::loopback(), port_number),
            tcp::endpoint(net::ip::address_v6::loopback(), port_number)};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    failRequest(request, via + "lookup " + host + ": " + reason);
  }
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) failRequest(request, via + "lookup " + host + ": no address");
  return endpoints;
}

// Tries each address in turn until one takes the connection, all within one
// time limit. When none does, the first address's failure is the one told:
// later ones are fallbacks, and what went wrong with the first matters most.
void connect(Reply& reply, const Request& request, const std::vector<tcp::endpoint>& endpoints,
             const std::string& via) {
  auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  beast::error_code first_error;
  for (const tcp::endpoint& endpoint : endpoints) {
    beast::error_code ec;
    reply.Stream.expires_at(deadline);
    reply.Stream.async_connect(endpoint, [&](beast::error_code e) { ec = e; });
    reply.Context.restart();
    reply.Context.run();
    if (!ec) {
      // Once connected the reply may take as long as it takes.
      reply.Stream.expires_never();
      return;
    }
    if (!first_error) first_error = ec;
    if (ec == beast::error::timeout) break;
    beast::error_code ignored;
    reply.Stream.socket().close(ignored);
  }
  if (first_error == beast::error::timeout)
    failRequest(request, via + "connect: no connection within " + std::to_string(kConnectTimeout.count()) +
                             " seconds");
  failRequest(request, via + "connect: " + first_error.message());
}

// Sends one request and reads the head of its final (not interim) reply.
std::unique_ptr<Reply> sendRequest(const Request& request, const std::string& body) {
  auto reply = std::make_unique<Reply>();
  ProxyChoice route = chooseProxy(proxyEnvironment(), request.Target);
  if (!route.Failure.empty()) failRequest(request, "proxy: " + route.Failure);

  http::request<http::string_body> message{request.Method, request.Target.Target, 11};
  message.set(http::field::host, hostHeader(request.Target));
  message.set(http::field::user_agent, kUserAgent);
  if (request.HasBody) {
    message.set(http::field::content_length, std::to_string(body.size()));
    message.set(http::field::content_type, "application/json");
    message.body() = body;
  }
  message.set(http::field::accept_encoding, "gzip");

  if (route.Proxy) {
    const Url& proxy = *route.Proxy;
    std::string via = "proxy " + hostHeader(proxy) + ": ";
    // A proxy is asked for the absolute URL.
    message.target(urlText(request.Target));
    if (!proxy.Userinfo.empty()) message.set(http::field::proxy_authorization, proxyAuthorization(proxy.Userinfo));
    connect(*reply, request, resolve(request, proxy.Host, effectivePort(proxy), via), via);
  } else {
    connect(*reply, request, resolve(request, request.Target.Host, effectivePort(request.Target), ""), "");
  }

  beast::error_code ec;
  http::write(reply->Stream, message, ec);
  if (ec) failRequest(request, "write: " + ec.message());

  for (;;) {
    auto& parser = reply->Parser.emplace();
    parser.header_limit(kMaxReplyHeadBytes);
    parser.body_limit(boost::none);  // the reply is read whole, however long
    http::read_header(reply->Stream, reply->Buffer, parser, ec);
    if (ec == http::error::end_of_stream)
      failRequest(request, "connection closed before a reply");
    // The parser's own errors mean the peer's bytes are no HTTP reply; the
    // others come from the connection itself (a reset, for one).
    if (ec && ec.category() == beast::error_code(http::error::partial_message).category())
      failRequest(request, "malformed reply: " + ec.message());
    if (ec) failRequest(request, "read: " + ec.message());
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
std::pair<Request, std::unique_ptr<Reply>> postFollowingRedirects(const std::string& url, const std::string& body) {
  Request request;
  std::optional<Url> target = parseUrl(url);
  if (!target) {
    logFatal("Error occured sending message to server! Error: Post \"" + url + "\": invalid URL\n");
  }
  request.Target = *target;
  for (int sent = 1;; ++sent) {
    if (request.Target.Scheme != "http")
      failRequest(request, "unsupported protocol scheme \"" + request.Target.Scheme + "\"");
    std::unique_ptr<Reply> reply = sendRequest(request, body);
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

// The plain text of a gzip body, which may hold several members one after
// another; a stream that does not decompress to its end is a read failure.
std::string gunzip(const Request& request, const std::string& compressed) {
  // Servers label empty replies (204, 304, a bare 200) with the encoding of
  // what they would have sent; there is nothing to undo.
  if (compressed.empty()) return compressed;
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) failBody(request, "gzip: cannot start the decompressor");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  char chunk[16384];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) failBody(request, "gzip: unexpected end of stream");
    failBody(request, std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data"));
  }
  inflateEnd(&zs);
  return out;
}

// The whole body of the reply, decompressed when it came gzip-compressed.
std::string readBody(const Request& request, Reply& reply) {
  beast::error_code ec;
  if (!reply.Parser->is_done()) http::read(reply.Stream, reply.Buffer, *reply.Parser, ec);
  if (ec) failBody(request, ec.message());
  std::string body = std::move(reply.Parser->get().body());
  auto encoding = reply.Parser->get().find(http::field::content_encoding);
  // Only gzip was offered, so only gzip is undone.
  if (encoding != reply.Parser->get().end() && beast::iequals(encoding->value(), "gzip"))
    body = gunzip(request, body);
  return body;
}

}  // namespace

void sendMessage() {
  logLine("Sending message as: " + options.MessageSender);
  std::string body = encodeJson(MessageEvent{options.MessageSender, options.MessageContent});
  auto [request, reply] = postFollowingRedirects(options.MessageServerEndpoint + "/msg", body);
  logLine("Message has been send to the server.\n");

  std::string text = readBody(request, *reply);
  APIResponse response;
  decodeJson(text, response);  // what does not decode stays empty
  if (response.Code == "success") {
    logLine("Server Response: " + response.Message + "\n");
  } else {
    logLine("Server Response (" + std::to_string(reply->Parser->get().result_int()) + "): " + response.Message +
            "\n\n");
  }
}
