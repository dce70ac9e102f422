#pragma once

#include <zlib.h>

#include <functional>
#include <string>
#include <string_view>

// Undoes gzip on a body that arrives piece by piece, so that neither the
// compressed nor the plain body need be held whole. A body may hold several
// gzip members one after another; an empty body is an empty text.
class GzipInflater {
 public:
  // Takes the next plain bytes; false stops the inflating.
  using Sink = std::function<bool(std::string_view plain)>;

  GzipInflater() = default;
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Inflates the next piece of the body and hands what it yields to `sink`.
  // False when the bytes are no gzip (failure() says why, in zlib's words) or
  // when the sink refused (failure() stays empty). Once stopped, it stays so.
  bool put(std::string_view compressed, const Sink& sink);

  // True when the body ended where a member ends; otherwise failure() says
  // the stream was cut short (or stays empty after the sink refused).
  bool finish();

  const std::string& failure() const { return failure_; }

 private:
  bool fail(std::string text);

  z_stream stream_{};
  bool started_ = false;
  bool in_member_ = false;  // a member has begun and not yet ended
  bool stopped_ = false;    // by a failure or by the sink
  std::string failure_;
};
