#include "sender/gzip.h"

namespace {

// The plain bytes are handed on in pieces of this size.
constexpr std::size_t kPlainPieceBytes = 16 << 10;

}  // namespace

GzipInflater::~GzipInflater() {
  if (started_) inflateEnd(&stream_);
}

bool GzipInflater::fail(std::string text) {
  failure_ = std::move(text);
  stopped_ = true;
  return false;
}

bool GzipInflater::put(std::string_view compressed, const Sink& sink) {
  if (stopped_) return false;
  if (compressed.empty()) return true;
  if (!started_) {
    // 16 + MAX_WBITS: a gzip wrapper, not zlib's own.
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) return fail("gzip: cannot start the decompressor");
    started_ = true;
  } else if (!in_member_) {
    inflateReset(&stream_);  // the next member follows the one that ended
  }
  in_member_ = true;
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream_.avail_in = static_cast<uInt>(compressed.size());
  char plain[kPlainPieceBytes];
  for (;;) {
    stream_.next_out = reinterpret_cast<Bytef*>(plain);
    stream_.avail_out = sizeof plain;
    int rc = inflate(&stream_, Z_NO_FLUSH);
    std::size_t produced = sizeof plain - stream_.avail_out;
    if (produced > 0 && !sink(std::string_view(plain, produced))) {
      stopped_ = true;
      return false;
    }
    if (rc == Z_STREAM_END) {
      in_member_ = false;
      if (stream_.avail_in == 0) return true;
      inflateReset(&stream_);
      in_member_ = true;
      continue;
    }
    // Z_BUF_ERROR: no progress was possible, which here means all input is
    // taken and no output is pending; the rest of the member is still to come.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && stream_.avail_in == 0 && stream_.avail_out != 0)) return true;
    if (rc != Z_OK) return fail(std::string("gzip: ") + (stream_.msg ? stream_.msg : "invalid data"));
  }
}

bool GzipInflater::finish() {
  if (stopped_) return false;
  if (in_member_) return fail("gzip: unexpected end of stream");
  return true;
}
