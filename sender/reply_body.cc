#include "sender/reply_body.h"

#include <algorithm>

#include <boost/beast/core/string.hpp>

#include "sender/gzip.h"

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

class ReplyBodyCategory : public beast::error_category {
 public:
  const char* name() const noexcept override { return "vorn.reply_body"; }
  std::string message(int) const override { return "reply body refused"; }
};

// "64 MiB" for the usual limits, bytes for others.
std::string limitText(std::size_t limit) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (limit >= kMiB && limit % kMiB == 0) return std::to_string(limit / kMiB) + " MiB";
  return std::to_string(limit) + " bytes";
}

}  // namespace

const beast::error_code& replyBodyRefused() {
  static const ReplyBodyCategory category;
  static const beast::error_code refused(1, category);
  return refused;
}

ReplyBody::reader::~reader() = default;

void ReplyBody::reader::init(const boost::optional<std::uint64_t>&, beast::error_code& ec) {
  ec = {};
  // What a Content-Length announces is not reserved: a peer may announce
  // 2^62 bytes and close. The text grows as bytes come.
  auto encoding = head_.find(http::field::content_encoding);
  if (encoding != head_.end() && beast::iequals(encoding->value(), "gzip")) gzip_ = std::make_unique<GzipInflater>();
}

bool ReplyBody::reader::keep(std::string_view plain) {
  std::string& text = body_.Text;
  if (plain.size() > body_.Limit - text.size()) {
    body_.Failure = "body over the limit of " + limitText(body_.Limit);
    return false;
  }
  // Doubling, but never past the limit, so that the limit bounds the
  // allocation too. A fresh string takes the capacity asked for exactly;
  // reserve() on a full one would double past it.
  std::size_t needed = text.size() + plain.size();
  if (needed > text.capacity()) {
    std::string grown;
    grown.reserve(std::min(std::max(needed, 2 * text.capacity()), body_.Limit));
    grown.append(text);
    text.swap(grown);
  }
  text.append(plain);
  return true;
}

bool ReplyBody::reader::take(std::string_view bytes, beast::error_code& ec) {
  bool kept = gzip_ ? gzip_->put(bytes, [this](std::string_view plain) { return keep(plain); }) : keep(bytes);
  if (kept) return true;
  if (gzip_ && !gzip_->failure().empty()) body_.Failure = gzip_->failure();
  ec = replyBodyRefused();
  return false;
}

void ReplyBody::reader::finish(beast::error_code& ec) {
  ec = {};
  if (gzip_ && !gzip_->finish()) {
    body_.Failure = gzip_->failure();
    ec = replyBodyRefused();
  }
}
