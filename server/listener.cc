#include "server/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <boost/asio/ip/v6_only.hpp>

#include "log/console_log.h"
#include "server/listen_env.h"

namespace net = boost::asio;
using net::ip::tcp;

namespace {

[[noreturn]] void failInherited(const std::string& why) { logFatal("listen tcp " + kListenAddress + ": " + why); }

// The environment variable's value, or nothing when it is unset.
std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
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
  // Copied before: unsetting may free the strings.
  std::optional<std::string> pid = environmentValue("LISTEN_PID");
  std::optional<std::string> fds = environmentValue("LISTEN_FDS");
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  ListenEnvVerdict verdict = judgeListenEnv(pid, fds, ::getpid());
  switch (verdict.kind) {
    case ListenEnvVerdict::Kind::kNotForUs: return std::nullopt;
    case ListenEnvVerdict::Kind::kFatal: failInherited(verdict.fatal);
    case ListenEnvVerdict::Kind::kTake: break;
  }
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
