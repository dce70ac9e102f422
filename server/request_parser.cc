#include "server/request_parser.h"

#include <algorithm>
#include <optional>

#include "wire/ascii.h"

namespace {

// Bodies announced as huge are still taken, but memory is reserved only for
// what a client is likely to send before it gives up.
constexpr std::uint64_t kMaxReserve = 1 << 20;

}  // namespace

RequestParser::Span RequestParser::keep(std::string_view text) {
  // The head limit keeps every offset well inside 32 bits.
  Span span{static_cast<std::uint32_t>(storage_.head.size()), static_cast<std::uint32_t>(text.size())};
  storage_.head.append(text);
  return span;
}

void RequestParser::on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version, boost::beast::error_code&) {
  storage_.head.reserve(method.size() + target.size() + 256);
  storage_.spans.reserve(8);
  method_ = keep(method);
  target_ = keep(target);
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                                  boost::beast::string_view value, boost::beast::error_code&) {
  // Trailer fields of a chunked body mean nothing to the server. Keeping them
  // would also grow the head's text, which may move it under the views that
  // method() and target() gave.
  if (is_header_done()) return;
  if (equalsIgnoringAsciiCase(name, "Expect") && equalsIgnoringAsciiCase(trimBlanks(value), "100-continue"))
    expects_continue_ = true;
  Span kept_name = keep(name);
  storage_.spans.emplace_back(kept_name, keep(value));
}

void RequestParser::on_header_impl(boost::beast::error_code&) {
  // The head's text is complete: views into it stay valid from now on.
  storage_.fields.reserve(storage_.spans.size());
  for (const auto& [name, value] : storage_.spans) storage_.fields.emplace_back(view(name), view(value));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code&) {
  if (length && !skipping_) storage_.body.reserve(static_cast<std::size_t>(std::min(*length, kMaxReserve)));
}

std::size_t RequestParser::takeBody(std::string_view bytes, boost::beast::error_code& ec) {
  if (!skipping_) {
    std::string& body = storage_.body;
    std::size_t needed = body.size() + bytes.size();
    if (needed > body.capacity()) {
      // Growing copies what is there into a larger buffer, and both are held
      // while it does. By half at a time, and to the announced length once a
      // quarter of it has come (a client that sent that much is likely to
      // send the rest), a body with its length announced costs about its size
      // once, not twice; a chunked one, at worst, briefly twice.
      std::size_t wanted = std::max(needed, body.capacity() + body.capacity() / 2);
      boost::optional<std::uint64_t> announced = content_length();
      if (announced && *announced >= needed && (wanted >= *announced || needed > *announced / 4))
        wanted = static_cast<std::size_t>(*announced);
      // Not reserve(): it would take twice the old size for anything less.
      std::string grown;
      grown.reserve(wanted);
      grown.append(body);
      body.swap(grown);
    }
    body.append(bytes);
    return bytes.size();
  }
  skipped_ += bytes.size();
  if (skipped_ > skip_limit_) ec = boost::beast::http::error::body_limit;
  return bytes.size();
}
