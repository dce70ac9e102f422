#include "server/routing.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "wire/ascii.h"
#include "wire/uri_scheme.h"

namespace {

constexpr std::string_view kMessagePath = "/msg";
constexpr std::string_view kMessagePathSlash = "/msg/";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// The forms a request target may take; the prefix of a redirect depends on it.
enum class TargetForm { kOrigin, kAbsolute, kAuthority };

// A request target cut into its parts, as views into the target.
struct TargetParts {
  TargetForm Form = TargetForm::kOrigin;
  std::string_view Prefix;  // "scheme://authority", or "host:port" for CONNECT
  std::string_view Path;    // still percent-encoded
  std::string_view Query;   // after the first "?", as received
  bool HasQuery = false;    // an empty query still keeps its "?"
};

Route answer(Route::Kind kind) { return Route{kind, {}}; }

Route redirect(std::string location) { return Route{Route::Kind::kRedirect, std::move(location)}; }

// Splits off the query at the first "?"; a "#" has no special meaning.
void splitQuery(std::string_view rest, TargetParts& parts) {
  std::size_t question = rest.find('?');
  parts.Path = rest.substr(0, question);
  if (question != std::string_view::npos) {
    parts.HasQuery = true;
    parts.Query = rest.substr(question + 1);
  }
}

// Length of the "scheme://" at the front of `target`, or 0 when there is none.
std::size_t schemeAndSlashesLength(std::string_view target) {
  std::size_t scheme = schemeLength(target);
  if (scheme == 0 || target.substr(scheme, 3) != "://") return 0;
  return scheme + 3;
}

// CONNECT's host:port: some host and some port around the last ":". The port
// is not checked for digits: nothing is ever connected to, the answer is a
// redirect either way.
bool isHostAndPort(std::string_view target) {
  if (target.find_first_of("/?") != std::string_view::npos) return false;
  std::size_t colon = target.rfind(':');
  return colon != std::string_view::npos && colon != 0 && colon + 1 != target.size();
}

// Cuts a target of a known form into its parts; false for any other target.
// "*" is taken as the path "*", which cleaning turns into "/*".
bool splitRequestTarget(std::string_view method, std::string_view target, TargetParts& parts) {
  if (target == "*") {
    parts.Path = target;
    return true;
  }
  if (!target.empty() && target[0] == '/') {
    splitQuery(target, parts);
    return true;
  }
  if (std::size_t scheme = schemeAndSlashesLength(target); scheme != 0) {
    std::size_t authorityEnd = target.find_first_of("/?", scheme);
    if (authorityEnd == std::string_view::npos) authorityEnd = target.size();
    parts.Form = TargetForm::kAbsolute;
    parts.Prefix = target.substr(0, authorityEnd);
    splitQuery(target.substr(authorityEnd), parts);
    return true;
  }
  if (method == "CONNECT" && isHostAndPort(target)) {
    parts.Form = TargetForm::kAuthority;
    parts.Prefix = target;
    return true;
  }
  return false;
}

// Decodes every %XX of `raw` into `decoded`; false on a "%" without two hex
// digits after it, which makes the target a bad request. (The sender's proxy
// settings keep such a "%" instead: see percentDecodeKeepingStrays.)
bool percentDecodeOrRefuse(std::string_view raw, std::string& decoded) {
  decoded.clear();
  decoded.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      decoded += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    int high = hexDigitValue(raw[i + 1]);
    int low = hexDigitValue(raw[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

// Whether cleanPath would give `path` back unchanged, without building it:
// a leading "/", and no empty, "." or ".." segment except that the last
// segment may be empty (the trailing slash that cleaning keeps).
bool isCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t start = 1;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (end == std::string_view::npos) return segment != "." && segment != "..";
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
}

bool keptInPath(char c) {
  if (isAsciiLetter(c) || isAsciiDigit(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+':
    case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

void appendPercentEncodedPath(std::string& out, std::string_view path) {
  for (char c : path) {
    if (keptInPath(c)) {
      out += c;
    } else {
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHexUpper[byte >> 4];
      out += kHexUpper[byte & 0xF];
    }
  }
}

// Copies `text`, writing each byte of 128 or more as "%xx" in lower-case hex.
void appendHighBytesEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += '%';
      out += kHexLower[byte >> 4];
      out += kHexLower[byte & 0xF];
    }
  }
}

Route cleaningRedirect(const TargetParts& parts, std::string_view clean) {
  std::string location;
  location.reserve(parts.Prefix.size() + 2 + clean.size() * 3 + 1 + parts.Query.size());
  if (parts.Form == TargetForm::kAuthority) location += "//";
  location += parts.Prefix;
  appendPercentEncodedPath(location, clean);
  if (parts.HasQuery) {
    location += '?';
    location += parts.Query;
  }
  return redirect(std::move(location));
}

Route trailingSlashRedirect(const TargetParts& parts) {
  std::string location;
  appendHighBytesEscaped(location, parts.Prefix);
  location += kMessagePath;
  if (parts.HasQuery) {
    location += '?';
    appendHighBytesEscaped(location, parts.Query);
  }
  return redirect(std::move(location));
}

}  // namespace

std::string cleanPath(std::string_view path) {
  bool trailingSlash = path.empty() || path.back() == '/';
  // Segments are kept as views; ".." drops the last one kept, and at the
  // root there is none to drop.
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string clean;
  clean.reserve(path.size() + 2);
  for (std::string_view segment : segments) {
    clean += '/';
    clean += segment;
  }
  if (clean.empty() || trailingSlash) clean += '/';
  return clean;
}

Route routeRequest(std::string_view method, std::string_view target) {
  // Nearly every request is a POST on /msg; it needs no decoding and no
  // cleaning, and must not allocate.
  if (method == "POST" && target.substr(0, kMessagePath.size()) == kMessagePath &&
      (target.size() == kMessagePath.size() || target[kMessagePath.size()] == '?') &&
      !hasControlByte(target)) {
    return answer(Route::Kind::kHandle);
  }

  if (hasControlByte(target)) return answer(Route::Kind::kBadRequest);
  TargetParts parts;
  if (!splitRequestTarget(method, target, parts)) return answer(Route::Kind::kBadRequest);
  if (method == "OPTIONS" && target == "*") return answer(Route::Kind::kOptionsAsterisk);

  std::string decodedStorage;
  std::string_view path = parts.Path;
  if (path.find('%') != std::string_view::npos) {
    if (!percentDecodeOrRefuse(path, decodedStorage)) return answer(Route::Kind::kBadRequest);
    path = decodedStorage;
  }

  if (!isCleanPath(path)) {
    std::string clean = cleanPath(path);
    // isCleanPath is the cheap test for clean == path; the comparison keeps
    // the two from ever disagreeing into a redirect loop.
    if (clean != path) return cleaningRedirect(parts, clean);
  }

  bool trailingSlash = path == kMessagePathSlash;
  if (path != kMessagePath && !trailingSlash) return answer(Route::Kind::kNotFound);
  if (method != "POST") return answer(Route::Kind::kMethodNotAllowed);
  if (trailingSlash) return trailingSlashRedirect(parts);
  return answer(Route::Kind::kHandle);
}

bool queryHasSemicolon(std::string_view target) {
  std::size_t question = target.find('?');
  return question != std::string_view::npos &&
         target.find(';', question + 1) != std::string_view::npos;
}
