#include "sender/send.h"

#include <netdb.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "log/console_log.h"
#include "sender/exchange.h"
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

// A TCP connection to the server or to the proxy, read and written in this
// thread.
class TcpConnection : public SenderConnection {
 public:
  std::size_t readSome(net::mutable_buffer into, beast::error_code& ec) override {
    return Stream.socket().read_some(into, ec);
  }
  void writeAll(std::string_view bytes, beast::error_code& ec) override {
    net::write(Stream.socket(), net::buffer(bytes.data(), bytes.size()), ec);
  }

  net::io_context Context{1};
  beast::tcp_stream Stream{Context};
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
void connect(TcpConnection& connection, const Request& request, const std::vector<tcp::endpoint>& endpoints,
             const std::string& via) {
  auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  beast::error_code first_error;
  for (const tcp::endpoint& endpoint : endpoints) {
    beast::error_code ec;
    connection.Stream.expires_at(deadline);
    connection.Stream.async_connect(endpoint, [&](beast::error_code e) { ec = e; });
    connection.Context.restart();
    connection.Context.run();
    if (!ec) {
      // Once connected the reply may take as long as it takes.
      connection.Stream.expires_never();
      return;
    }
    if (!first_error) first_error = ec;
    if (ec == beast::error::timeout) break;
    beast::error_code ignored;
    connection.Stream.socket().close(ignored);
  }
  if (first_error == beast::error::timeout)
    failRequest(request, via + "connect: no connection within " + std::to_string(kConnectTimeout.count()) +
                             " seconds");
  failRequest(request, via + "connect: " + first_error.message());
}

// Opens the connection for `request`: to the proxy that the environment names
// for its URL, if any, else to its host.
std::unique_ptr<SenderConnection> connectFor(const Request& request, http::request<http::string_body>& message) {
  auto connection = std::make_unique<TcpConnection>();
  ProxyChoice route = chooseProxy(proxyEnvironment(), request.Target);
  if (!route.Failure.empty()) failRequest(request, "proxy: " + route.Failure);
  if (route.Proxy) {
    const Url& proxy = *route.Proxy;
    std::string via = "proxy " + hostHeader(proxy) + ": ";
    // A proxy is asked for the absolute URL.
    message.target(urlText(request.Target));
    if (!proxy.Userinfo.empty()) message.set(http::field::proxy_authorization, proxyAuthorization(proxy.Userinfo));
    connect(*connection, request, resolve(request, proxy.Host, effectivePort(proxy), via), via);
  } else {
    connect(*connection, request, resolve(request, request.Target.Host, effectivePort(request.Target), ""), "");
  }
  return connection;
}

}  // namespace

void sendMessage() {
  // A username file written by hand may end in a newline. The name is sent
  // with it, but here that newline ends the line, so it is shown once.
  std::string_view shown = options.MessageSender;
  if (shown.ends_with('\n')) shown.remove_suffix(1);
  logLine({"Sending message as: ", shown});
  std::string body = encodeJson(MessageEvent{options.MessageSender, options.MessageContent});
  exchangeMessage(options.MessageServerEndpoint + "/msg", body, connectFor);
}
