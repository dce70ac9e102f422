#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sender/url.h"

// The environment variables that decide whether a request goes through a
// proxy; an unset variable is empty, as is one set to "".
struct ProxyEnvironment {
  std::string HTTP_PROXY;
  std::string http_proxy;
  std::string NO_PROXY;
  std::string no_proxy;
  std::string REQUEST_METHOD;  // set in a CGI program
};

// The process's own proxy variables.
ProxyEnvironment proxyEnvironment();

// How one request is to be sent: directly, through the proxy `Proxy`, or not
// at all, when the proxy setting cannot be used (`Failure` says why).
struct ProxyChoice {
  std::optional<Url> Proxy;
  std::string Failure;
};

// Decides the route of a request for `target` (an http URL). HTTP_PROXY (else
// http_proxy) names the proxy, with "http://" assumed when it has no scheme;
// NO_PROXY (else no_proxy) lists hosts reached directly; localhost and
// loopback addresses are always reached directly. In a CGI program
// (REQUEST_METHOD set) HTTP_PROXY is ignored, since a client can set it through
// a "Proxy:" request header; http_proxy still counts.
ProxyChoice chooseProxy(const ProxyEnvironment& environment, const Url& target);

// True when the NO_PROXY list `no_proxy` names the target's host and port:
// "*"; a name, which matches itself and its subdomains; ".name" or "*.name",
// which match the subdomains only; an IP address; a CIDR range; each with an
// optional ":port" that must then match too.
bool excludedByNoProxy(const std::string& no_proxy, const Url& target);

// The Proxy-Authorization value for the credentials of a proxy URL:
// "user:password" as the URL holds it, still percent-encoded, becomes
// "Basic " and the decoded pair in base64.
std::string proxyAuthorization(std::string_view userinfo);
