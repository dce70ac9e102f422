// Feeds arbitrary request lines to the router and arbitrary paths to path
// cleaning. The input is a method, one blank and a request target; the
// target's bytes are also taken whole as a decoded path. Besides crashes and
// sanitizer reports it checks that
//  - cleaning is idempotent, its result is in clean form and never climbs
//    above "/", and it agrees with the cleaning rules carried out one by one
//    (for short paths, where that is cheap);
//  - an origin-form target is redirected for cleaning exactly when its
//    decoded path is not clean, and then to its clean path with its query;
//  - a client that follows a redirect with the same method is not sent into
//    cleaning again: after a cleaning redirect there may only be the one from
//    /msg/ to /msg for a POST, and that one ends in the message handler;
//  - a redirect carries the query's semicolon warning along.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "server/routing.h"
#include "test/support/clean_path_steps.h"
#include "wire/ascii.h"

namespace {

constexpr std::size_t kStepByStepLimit = 512;

// The percent-decoded form of `raw`, or nothing for a bad escape. Written
// apart from the router's own decoding: it is what the router is checked by.
std::optional<std::string> percentDecoded(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (raw.size() - i < 3 || hexDigitValue(raw[i + 1]) < 0 || hexDigitValue(raw[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hexDigitValue(raw[i + 1]) * 16 + hexDigitValue(raw[i + 2]));
    i += 2;
  }
  return out;
}

// A leading "/", and no empty, "." or ".." segment, except that the last
// segment may be empty (a kept trailing slash).
bool isCleanForm(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  for (std::size_t start = 1;;) {
    std::size_t end = path.find('/', start);
    std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    if (segment.empty()) return false;
    start = end + 1;
  }
}

void checkCleaning(std::string_view path) {
  const std::string clean = cleanPath(path);
  require(isCleanForm(clean));
  require(cleanPath(clean) == clean);
  if (path.size() <= kStepByStepLimit) require(clean == test::cleanPathStepByStep(std::string(path)));
}

// The request targets a client may send when it follows `location`: the
// Location itself, and for an absolute URL also its path and query in origin
// form. A Location that starts with "//" names a host and port (CONNECT's
// redirect), so the client asks that host for the path after it.
std::string originPart(std::string_view location, std::size_t authorityStart) {
  std::size_t pathStart = location.find_first_of("/?", authorityStart);
  if (pathStart == std::string_view::npos) return "/";
  std::string target(location.substr(pathStart));
  if (target[0] == '?') target.insert(0, "/");
  return target;
}

// The still encoded path of an origin-form target or an absolute URL.
std::string_view rawPath(std::string_view target) {
  std::size_t start = 0;
  if (target[0] != '/') {
    start = target.find_first_of("/?", target.find("://") + 3);
    if (start == std::string_view::npos) return {};
  }
  std::size_t question = target.find('?', start);
  return target.substr(start, question == std::string_view::npos ? question : question - start);
}

struct Followed {
  std::string targets[2];
  int count = 0;
};

Followed followedTargets(std::string_view location) {
  Followed followed;
  if (location.substr(0, 2) == "//") {
    followed.targets[followed.count++] = originPart(location, 2);
    return followed;
  }
  followed.targets[followed.count++] = std::string(location);
  if (location[0] != '/') {
    std::size_t scheme = location.find("://");
    require(scheme != std::string_view::npos);
    followed.targets[followed.count++] = originPart(location, scheme + 3);
  }
  return followed;
}

// Follows the redirects of one request, at most two and then the answer.
void checkRedirectChain(std::string_view method, std::string_view target, const Route& first) {
  require(!first.location.empty());
  require(queryHasSemicolon(first.location) == queryHasSemicolon(target));
  Followed followed = followedTargets(first.location);
  for (int i = 0; i < followed.count; ++i) {
    const std::string& next = followed.targets[i];
    Route second = routeRequest(method, next);
    require(second.kind != Route::Kind::kBadRequest && second.kind != Route::Kind::kOptionsAsterisk);
    if (second.kind != Route::Kind::kRedirect) continue;
    // Only the trailing-slash redirect of a POST on /msg/ may follow, and a
    // clean /msg/ is the only way to it.
    require(method == "POST");
    require(rawPath(next) == "/msg/");
    require(queryHasSemicolon(second.location) == queryHasSemicolon(next));
    Followed last = followedTargets(second.location);
    for (int j = 0; j < last.count; ++j) require(routeRequest(method, last.targets[j]).kind == Route::Kind::kHandle);
  }
}

// For an origin-form target the decoded path is plain to see: it is
// redirected for cleaning exactly when it is not clean, and then to the
// percent-encoded clean path with the query as received.
void checkOriginForm(std::string_view method, std::string_view target, const Route& route) {
  if (target.empty() || target[0] != '/' || hasControlByte(target)) return;
  std::size_t question = target.find('?');
  std::optional<std::string> path = percentDecoded(target.substr(0, question));
  if (!path) {
    require(route.kind == Route::Kind::kBadRequest);
    return;
  }
  require(route.kind != Route::Kind::kBadRequest && route.kind != Route::Kind::kOptionsAsterisk);
  const std::string clean = cleanPath(*path);
  if (clean == *path) {
    bool trailingSlash = route.kind == Route::Kind::kRedirect;
    require(!trailingSlash || (method == "POST" && *path == "/msg/"));
    return;
  }
  require(route.kind == Route::Kind::kRedirect);
  std::string_view location = route.location;
  std::size_t locationQuestion = location.find('?');
  std::optional<std::string> redirectedPath = percentDecoded(location.substr(0, locationQuestion));
  require(redirectedPath && *redirectedPath == clean);
  require((question == std::string_view::npos) == (locationQuestion == std::string_view::npos));
  if (question != std::string_view::npos) require(location.substr(locationQuestion) == target.substr(question));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t blank = input.find(' ');
  std::string_view method = blank == std::string_view::npos ? std::string_view("POST") : input.substr(0, blank);
  std::string_view target = blank == std::string_view::npos ? input : input.substr(blank + 1);

  checkCleaning(target);

  Route route = routeRequest(method, target);
  if (route.kind == Route::Kind::kRedirect)
    checkRedirectChain(method, target, route);
  else
    require(route.location.empty());
  checkOriginForm(method, target, route);
  return 0;
}
