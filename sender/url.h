#pragma once

#include <optional>
#include <string>
#include <string_view>

// An absolute URL as the sender's HTTP client needs it: where to connect,
// what to put in the Host header and what to ask for.
struct Url {
  std::string Scheme;    // lower case: "http", "https", ...
  std::string Userinfo;  // "user:password" before "@", still percent-encoded
  std::string Host;      // lower case; an IPv6 address without its brackets
  std::string Port;      // digits as written, or empty when none was given
  std::string Target;    // path and query, at least "/"; no fragment
};

// Parses an absolute URL ("scheme://authority/path?query#fragment"); empty
// when the text has no scheme, no host, a bad port, or bytes no URL may hold.
std::optional<Url> parseUrl(std::string_view text);

// Resolves a reference (a Location header's value) against `base` the way
// RFC 3986 does: absolute, scheme-relative, absolute-path, relative path or
// query only. Empty when the result is no valid URL.
std::optional<Url> resolveReference(const Url& base, std::string_view reference);

// "host:port" with the brackets an IPv6 address needs, or just "host" when the
// URL names no port: the Host header's value.
std::string hostHeader(const Url& url);

// The port to connect to: the one given, else the scheme's default.
std::string effectivePort(const Url& url);

// The URL's text without user information, as requests are named in reports.
std::string urlText(const Url& url);
