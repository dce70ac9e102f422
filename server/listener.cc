#include "server/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/console_log.h"
#include "server/message_log.h"

namespace net = boost::asio;
using net::ip::tcp;

namespace {

[[noreturn]] void failInherited(const std::string& why) { logFatal("listen tcp " + kListenAddress + ": " + why); }

// The value of an environment variable shown as "value", or "unset".
std::string shown(const char* value) { return value ? "\"" + std::string(value) + "\"" : "unset"; }

// A whole number in decimal with nothing around it, as the service manager
// writes both variables; nothing for any other text.
std::optional<long> decimal(const std::string& text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return {};
  return std::stol(text);
}

// The system's words for the error of the call that just failed.
std::string lastCause() { return causeText(boost::system::error_code(errno, boost::system::system_category())); }

int socketOption(int fd, int option) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0)
    failInherited("inherited descriptor 3: getsockopt: " + lastCause());
  return value;
}

// Descriptor 3 must be what the socket unit makes: a TCP stream socket that
// listens. Anything else is a unit or a caller that got it wrong, which is
// told, rather than served in a way no one asked for.
InheritedListener checkedListener(int fd) {
  if (socketOption(fd, SO_TYPE) != SOCK_STREAM) failInherited("inherited descriptor 3: not a stream socket");
  int domain = socketOption(fd, SO_DOMAIN);
  if ((domain != AF_INET && domain != AF_INET6) || socketOption(fd, SO_PROTOCOL) != IPPROTO_TCP)
    failInherited("inherited descriptor 3: not a TCP socket");
  if (socketOption(fd, SO_ACCEPTCONN) == 0) failInherited("inherited descriptor 3: not listening");
  // Children of the server (none today) must not hold the port open.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
    failInherited("inherited descriptor 3: fcntl: " + lastCause());
  return {fd, domain == AF_INET6};
}

}  // namespace

std::string causeText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::optional<InheritedListener> takeInheritedListener() {
  const char* pid_value = std::getenv("LISTEN_PID");
  const char* fds_value = std::getenv("LISTEN_FDS");
  std::string pid = pid_value ? pid_value : "";
  std::string fds_text = shown(fds_value);
  bool fds_one = fds_value && decimal(fds_value) == 1;
  // Copied before: unsetting may free the strings.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!pid_value) return std::nullopt;
  std::optional<long> pid_number = decimal(pid);
  if (!pid_number || *pid_number == 0) failInherited("LISTEN_PID is " + shown(pid.c_str()) + ", not a process id");
  // Meant for another process, say a parent that did not exec this one.
  if (*pid_number != ::getpid()) return std::nullopt;
  if (!fds_one) failInherited("LISTEN_FDS is " + fds_text + ", not 1: the server takes exactly one socket");
  return checkedListener(kFirstInheritedDescriptor);
}

// A new listener for every local address: a dual-stack IPv6 socket where the
// host has IPv6, else IPv4. An inherited one is taken as it is. Any failure
// is the fatal line.
tcp::acceptor openListener(net::io_context& loop, const std::optional<InheritedListener>& inherited) {
  tcp::acceptor acceptor(loop);
  boost::system::error_code ec;
  auto fail = [&](const char* call) { logFatal("listen tcp " + kListenAddress + ": " + call + ": " + causeText(ec)); };
  if (inherited) {
    acceptor.assign(inherited->ipv6 ? tcp::v6() : tcp::v4(), inherited->fd, ec);
    if (ec) fail("assign");
    return acceptor;
  }
  tcp::endpoint endpoint(tcp::v6(), kMessageServerPort);
  acceptor.open(endpoint.protocol(), ec);
  if (ec == net::error::address_family_not_supported) {
    endpoint = tcp::endpoint(tcp::v4(), kMessageServerPort);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) fail("socket");
  if (endpoint.protocol() == tcp::v6()) {
    acceptor.set_option(net::ip::v6_only(false), ec);
    if (ec) fail("setsockopt");
  }
  // A restarted server may take the port while old connections linger.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) fail("setsockopt");
  acceptor.bind(endpoint, ec);
  if (ec) fail("bind");
  acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) fail("listen");
  return acceptor;
}

net::awaitable<std::tuple<boost::system::error_code, ClientSocket>> acceptBesideReserves(tcp::acceptor& acceptor,
                                                                                       net::io_context& loop) {
  using namespace std::chrono_literals;
  constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
  // Other work of this loop gets its turn between connections, as it would
  // between the completions of asynchronous accepts.
  co_await net::post(acceptor.get_executor(), net::use_awaitable);
  boost::system::error_code ec;
  // The accept is the system's own, made here under the turn; it must not
  // wait for a connection while it holds it.
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, ec);
  for (;;) {
    if (!acceptor.is_open()) co_return std::tuple{net::error::operation_aborted, ClientSocket(loop)};
    if (ec) co_return std::tuple{ec, ClientSocket(loop)};
    bool refused = false;
    {
      std::shared_lock turn(reserveTurn(), std::try_to_lock);
      if (turn.owns_lock()) {
        ClientSocket socket = acceptor.accept(loop.get_executor(), ec);
        if (ec != net::error::would_block && ec != net::error::try_again) co_return std::tuple{ec, std::move(socket)};
        ec = {};
      } else {
        refused = true;
      }
    }
    if (refused) {
      // A storing thread has freed its reserve for an open, which it holds
      // for that open only: the accept waits rather than hold this loop.
      net::steady_timer pause(acceptor.get_executor(), 5ms);
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    // Nothing waits in the backlog: the next connection wakes this. Asked
    // only after an accept that found none, it misses none that came before.
    auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kNoThrow);
    ec = wait_ec;
  }
}
