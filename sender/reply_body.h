#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

#include "sender/gzip.h"

// Far above any real reply (the message server's is 71 bytes), but a bound on
// what a server can make the sender hold: an endless body, or a small gzip
// body that inflates to gigabytes.
inline constexpr std::size_t kMaxReplyBodyBytes = std::size_t{64} << 20;

// The body of the sender's reply as Beast's parser fills it: the plain text,
// inflated on the way in when the reply came gzip-compressed (the only coding
// the sender offers), and never more than `Limit` bytes of it. Nothing is
// reserved for what a Content-Length merely announces. A body that passes its
// limit or does not inflate stops the parser with the error kRefused, and
// `Failure` tells why.
struct ReplyBody {
  struct value_type {
    std::string Text;
    std::string Failure;
    std::size_t Limit = kMaxReplyBodyBytes;
  };
  class reader;
};

// The error that stops the parser when ReplyBody refuses the body.
const boost::beast::error_code& replyBodyRefused();

class ReplyBody::reader {
 public:
  template <bool isRequest, class Fields>
  reader(boost::beast::http::header<isRequest, Fields>& head, value_type& body) : head_(head), body_(body) {}
  ~reader();

  void init(const boost::optional<std::uint64_t>& content_length, boost::beast::error_code& ec);

  template <class ConstBufferSequence>
  std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
    std::size_t taken = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer piece = *it;
      if (!take(std::string_view(static_cast<const char*>(piece.data()), piece.size()), ec)) return taken;
      taken += piece.size();
    }
    return taken;
  }

  void finish(boost::beast::error_code& ec);

 private:
  bool take(std::string_view bytes, boost::beast::error_code& ec);
  bool keep(std::string_view plain);

  const boost::beast::http::fields& head_;
  value_type& body_;
  std::unique_ptr<GzipInflater> gzip_;  // while the body is gzip-compressed
};
