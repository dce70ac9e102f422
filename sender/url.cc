#include "sender/url.h"

#include <vector>

#include "wire/ascii.h"
#include "wire/uri_scheme.h"

namespace {

// A space or a byte above 0x7f is sent percent-encoded: a request line may
// hold neither, but servers do put them in Location headers.
std::string escapeTarget(std::string_view target) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (char ch : target) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' || c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// RFC 3986, 5.2.4: removes "." and ".." segments from an absolute path.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  bool trailing_slash = false;
  size_t at = 1;  // past the leading "/"
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(at, end - at);
    bool last = end == path.size();
    if (segment == ".") {
      trailing_slash = last;
    } else if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      trailing_slash = last;
    } else {
      segments.push_back(segment);
      trailing_slash = false;
    }
    at = end + 1;
  }
  std::string out;
  for (std::string_view segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  if (trailing_slash || out.empty()) out.push_back('/');
  return out;
}

// The path, and the query with its "?" (empty when there is none).
void splitPathAndQuery(std::string_view target, std::string_view& path, std::string_view& query) {
  size_t q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : target.substr(q);
}

}  // namespace

std::optional<Url> parseUrl(std::string_view text) {
  if (hasControlByte(text)) return std::nullopt;
  size_t scheme_end = schemeLength(text);
  if (scheme_end == 0 || text.substr(scheme_end, 3) != "://") return std::nullopt;
  Url url;
  url.Scheme = asciiLowerCase(text.substr(0, scheme_end));
  text.remove_prefix(scheme_end + 3);
  text = text.substr(0, text.find('#'));

  size_t authority_end = text.find_first_of("/?");
  std::string_view authority = text.substr(0, authority_end);
  std::string_view rest = authority_end == std::string_view::npos ? std::string_view() : text.substr(authority_end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.Userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.size() > 5) return std::nullopt;
  for (char c : host)
    if (c == ' ' || c == '[' || c == ']' || c == '@' || (c == ':' && authority[0] != '[')) return std::nullopt;
  for (char c : port)
    if (!isAsciiDigit(c)) return std::nullopt;
  if (!port.empty() && std::stoul(std::string(port)) > 65535) return std::nullopt;
  url.Host = asciiLowerCase(host);
  url.Port = std::string(port);

  url.Target = escapeTarget(rest);
  if (url.Target.empty() || url.Target[0] == '?') url.Target.insert(0, "/");
  return url;
}

std::optional<Url> resolveReference(const Url& base, std::string_view reference) {
  if (hasControlByte(reference)) return std::nullopt;
  reference = reference.substr(0, reference.find('#'));
  if (schemeLength(reference) != 0) return parseUrl(reference);
  if (reference.substr(0, 2) == "//") return parseUrl(base.Scheme + ":" + std::string(reference));

  Url url = base;
  std::string_view base_path, base_query;
  splitPathAndQuery(base.Target, base_path, base_query);
  std::string_view ref_path, ref_query;
  splitPathAndQuery(reference, ref_path, ref_query);
  std::string path;
  if (ref_path.empty()) {
    path = std::string(base_path);
    if (ref_query.empty()) ref_query = base_query;
  } else if (ref_path[0] == '/') {
    path = removeDotSegments(ref_path);
  } else {
    std::string merged(base_path.substr(0, base_path.rfind('/') + 1));
    merged.append(ref_path);
    path = removeDotSegments(merged);
  }
  url.Target = escapeTarget(path + std::string(ref_query));
  return url;
}

std::string hostHeader(const Url& url) {
  std::string out = url.Host.find(':') != std::string::npos ? "[" + url.Host + "]" : url.Host;
  if (!url.Port.empty()) out += ":" + url.Port;
  return out;
}

std::string effectivePort(const Url& url) {
  if (!url.Port.empty()) return url.Port;
  return url.Scheme == "https" ? "443" : "80";
}

std::string urlText(const Url& url) { return url.Scheme + "://" + hostHeader(url) + url.Target; }
