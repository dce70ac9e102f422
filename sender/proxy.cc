/*
 * Decides from the environment whether a request goes through an HTTP proxy, and builds the Basic
 * credentials for one. proxyEnvironment takes a snapshot of the variables, and chooseProxy works
 * on that snapshot alone. It checks for a missing setting, a loopback target and a NO_PROXY match
 * before it parses the proxy address, so a malformed address fails only the targets that would use
 * it. NO_PROXY entries are tried one by one as a range, an address or a domain name.
 */
#include "sender/proxy.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "wire/ascii.h"

namespace {

// Percent-escapes decoded; a "%" that starts no escape stays as it is. A proxy
// setting with a stray "%" in its user or password is still used, with the
// "%" as written; the server's routing refuses a target with one instead
// (percentDecodeOrRefuse).
std::string percentDecodeKeepingStrays(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Decoded bytes are not scanned again: "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 &&
        hexDigitValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Three bytes make four digits of 6 bits each: "a:b" is 0x613a62, which gives 24, 19, 41, 34 and
// so "YTpi". A last group of one or two bytes is padded with "=", as "a" gives "YQ==".
std::string base64(std::string_view bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the casts a byte above 0x7f could be sign-extended, and v >> 18 would index past the
    // digits.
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



// An unset variable and an empty one both come back as an empty string.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// An IP address in network byte order: 4 bytes, or 16 for IPv6.
struct IpAddress {
  unsigned char Bytes[16];
  int Size = 0;
};

// inet_pton takes neither brackets nor a port, so these must be gone from the text by now.
std::optional<IpAddress> parseIp(const std::string& text) {
  IpAddress ip;
  if (::inet_pton(AF_INET, text.c_str(), ip.Bytes) == 1) {
    ip.Size = 4;
  } else if (::inet_pton(AF_INET6, text.c_str(), ip.Bytes) == 1) {
    ip.Size = 16;
    // An IPv4-mapped address stands for the IPv4 address.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.Bytes, kMapped, 12) == 0) {
      std::memmove(ip.Bytes, ip.Bytes + 12, 4);
      ip.Size = 4;
    }
  } else {
    return std::nullopt;
  }
  return ip;
}

bool samePrefix(const IpAddress& a, const IpAddress& b, int bits) {
  if (a.Size != b.Size || bits < 0 || bits > a.Size * 8) return false;
  int whole = bits / 8;
  if (std::memcmp(a.Bytes, b.Bytes, static_cast<size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  // This return also keeps a full-length prefix, such as 128 bits, from reading Bytes[16], past
  // the end.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a.Bytes[whole] & mask) == (b.Bytes[whole] & mask);
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host == "localhost.") return true;
  std::optional<IpAddress> ip = parseIp(host);
  if (!ip) return false;
  if (ip->Size == 4) return ip->Bytes[0] == 127;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip->Bytes, kLoopback6, 16) == 0;
}

// Splits "host:port", "[v6]:port", "[v6]" or a bare name, IPv6 address or
// CIDR range into its host and port; false when the port is malformed.
bool splitEntry(std::string_view entry, std::string& host, std::string& port) {
  port.clear();
  if (!entry.empty() && entry[0] == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(entry.substr(1, close - 1));
    std::string_view after = entry.substr(close + 1);
    if (after.empty()) return true;
    if (after[0] != ':') return false;
    port = std::string(after.substr(1));
  } else {
    size_t colon = entry.rfind(':');
    // More than one colon and no brackets: a bare IPv6 address or range.
    if (colon == std::string_view::npos || entry.find(':') != colon) {
      host = std::string(entry);
      return true;
    }
    host = std::string(entry.substr(0, colon));
    port = std::string(entry.substr(colon + 1));
  }
  // A colon was found, so a port must follow it: "host:" is malformed, while "host" has returned
  // above with an empty port, which stands for any port.
  if (port.empty()) return false;
  for (char c : port)
    if (!isAsciiDigit(c)) return false;
  return true;
}

bool entryMatches(std::string_view entry, const std::string& host, const std::string& port) {
  std::string name, entry_port;
  if (!splitEntry(entry, name, entry_port)) return false;
  // Ports are compared as text, so "080" does not match "80".
  if (!entry_port.empty() && entry_port != port) return false;

  if (size_t slash = name.find('/'); slash != std::string::npos) {
    std::optional<IpAddress> network = parseIp(name.substr(0, slash));
    std::optional<IpAddress> ip = parseIp(host);
    std::string bits = name.substr(slash + 1);
    // At most three digits reach std::stoi, so it cannot overflow; samePrefix then refuses lengths
    // beyond the address, such as /33 for IPv4.
    if (!network || !ip || bits.empty() || bits.size() > 3 ||
        bits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    return samePrefix(*network, *ip, std::stoi(bits));
  }
  if (std::optional<IpAddress> address = parseIp(name)) {
    std::optional<IpAddress> ip = parseIp(host);
    return ip && samePrefix(*address, *ip, ip->Size * 8);
  }

  bool subdomains_only = false;
  // "*.example.com" becomes ".example.com", and both match subdomains only. A plain "example.com"
  // matches itself and its subdomains. The dot in the suffix keeps "badexample.com" from matching.
  if (name.rfind("*.", 0) == 0) name.erase(0, 1);
  if (!name.empty() && name[0] == '.') subdomains_only = true;
  std::string suffix = subdomains_only ? name : "." + name;
  // A bare ".", a "*." or an entry with only a port names no domain, and must not match by its dot
  // alone.
  if (name.empty() || suffix == ".") return false;
  if (!subdomains_only && host == name) return true;
  return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

ProxyEnvironment proxyEnvironment() {
  ProxyEnvironment environment;
  environment.HTTP_PROXY = variable("HTTP_PROXY");
  environment.http_proxy = variable("http_proxy");
  environment.NO_PROXY = variable("NO_PROXY");
  environment.no_proxy = variable("no_proxy");
  environment.REQUEST_METHOD = variable("REQUEST_METHOD");
  return environment;
}

bool excludedByNoProxy(const std::string& no_proxy, const Url& target) {
  std::string host = target.Host;
  // The final dot of a fully qualified name is dropped, so that "example.com." matches the entry
  // "example.com".
  if (!host.empty() && host.back() == '.') host.pop_back();
  std::string port = effectivePort(target);
  std::string_view list = no_proxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    // Only the entry is lowercased here; the host is compared as it comes, so it must already be
    // in lower case to match a name.
    std::string entry = asciiLowerCase(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && entryMatches(entry, host, port)) return true;
  }
  return false;
}

ProxyChoice chooseProxy(const ProxyEnvironment& environment, const Url& target) {
  ProxyChoice choice;
  // CGI servers set REQUEST_METHOD and pass a request's "Proxy" header as HTTP_PROXY, so in that
  // case the variable is ignored and http_proxy is used. An HTTP_PROXY of spaces alone still hides
  // http_proxy, since trimming comes after the choice.
  std::string setting(trim(environment.REQUEST_METHOD.empty() && !environment.HTTP_PROXY.empty()
                               ? environment.HTTP_PROXY
                               : environment.http_proxy));
  if (setting.empty() || isLoopback(target.Host)) return choice;
  const std::string& no_proxy = environment.NO_PROXY.empty() ? environment.no_proxy : environment.NO_PROXY;
  if (excludedByNoProxy(no_proxy, target)) return choice;

  if (setting.find("://") == std::string::npos) setting.insert(0, "http://");
  std::optional<Url> proxy = parseUrl(setting);
  if (!proxy) {
    choice.Failure = "invalid proxy address \"" + setting + "\"";
  } else if (proxy->Scheme != "http") {
    // TLS to the proxy and the SOCKS protocols are not spoken here; going
    // around a proxy the user asked for is no answer either.
    choice.Failure = "unsupported proxy scheme \"" + proxy->Scheme + "\" (only http:// proxies are supported)";
  } else {
    choice.Proxy = proxy;
  }
  return choice;
}

// The split at the first colon comes before the decoding, so an escaped "%3A" is not taken for the
// separator. Later colons belong to the password; with no colon the password is empty, and "user"
// is encoded as "user:".
std::string proxyAuthorization(std::string_view userinfo) {
  size_t colon = userinfo.find(':');
  std::string user = percentDecodeKeepingStrays(userinfo.substr(0, colon));
  std::string password = colon == std::string_view::npos ? "" : percentDecodeKeepingStrays(userinfo.substr(colon + 1));
  return "Basic " + base64(user + ":" + password);
}
