#include "sender/gzip.h"

#include <dlfcn.h>

namespace {

// The plain bytes are handed on in pieces of this size.
constexpr std::size_t kPlainPieceBytes = 16 << 10;

// zlib is loaded when the first gzip body comes, not at every start: most
// replies are not compressed, and a send is short enough that loading one
// more library is a measurable part of it. The package depends on zlib1g.
struct Zlib {
  decltype(&::inflateInit2_) InflateInit2 = nullptr;
  decltype(&::inflate) Inflate = nullptr;
  decltype(&::inflateReset) InflateReset = nullptr;
  decltype(&::inflateEnd) InflateEnd = nullptr;
  std::string Failure;  // why it could not be loaded
};

const Zlib& zlib() {
  static const Zlib loaded = [] {
    Zlib z;
    void* library = ::dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = ::dlerror();
      z.Failure = std::string("gzip: cannot load zlib: ") + (why ? why : "libz.so.1 not found");
      return z;
    }
    z.InflateInit2 = reinterpret_cast<decltype(z.InflateInit2)>(::dlsym(library, "inflateInit2_"));
    z.Inflate = reinterpret_cast<decltype(z.Inflate)>(::dlsym(library, "inflate"));
    z.InflateReset = reinterpret_cast<decltype(z.InflateReset)>(::dlsym(library, "inflateReset"));
    z.InflateEnd = reinterpret_cast<decltype(z.InflateEnd)>(::dlsym(library, "inflateEnd"));
    if (!z.InflateInit2 || !z.Inflate || !z.InflateReset || !z.InflateEnd)
      z.Failure = "gzip: cannot load zlib: libz.so.1 lacks the inflate functions";
    return z;
  }();
  return loaded;
}

}  // namespace

GzipInflater::~GzipInflater() {
  if (started_) zlib().InflateEnd(&stream_);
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
    const Zlib& z = zlib();
    if (!z.Failure.empty()) return fail(z.Failure);
    // 16 + MAX_WBITS: a gzip wrapper, not zlib's own.
    if (z.InflateInit2(&stream_, 16 + MAX_WBITS, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK)
      return fail("gzip: cannot start the decompressor");
    started_ = true;
  } else if (!in_member_) {
    zlib().InflateReset(&stream_);  // the next member follows the one that ended
  }
  in_member_ = true;
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream_.avail_in = static_cast<uInt>(compressed.size());
  char plain[kPlainPieceBytes];
  for (;;) {
    stream_.next_out = reinterpret_cast<Bytef*>(plain);
    stream_.avail_out = sizeof plain;
    int rc = zlib().Inflate(&stream_, Z_NO_FLUSH);
    std::size_t produced = sizeof plain - stream_.avail_out;
    if (produced > 0 && !sink(std::string_view(plain, produced))) {
      stopped_ = true;
      return false;
    }
    if (rc == Z_STREAM_END) {
      in_member_ = false;
      if (stream_.avail_in == 0) return true;
      zlib().InflateReset(&stream_);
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
