#pragma once

// Included only by the few files that read requests: it pulls in Beast.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "server/request_head.h"

// The request line and the header block may take this much together.
constexpr std::uint32_t kMaxHeadBytes = 1048576 + 4096;

// Reads one request straight from the wire: keeps the request line and the
// header lines as received and the body whole in memory, or skips the body
// when the answer does not need it. A parser reads one request only; each
// request gets a fresh one.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // A piece of the head's text: where it starts and how long it is.
  struct Span {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };
  // What a parser keeps the request in. The parser of one request hands it
  // on to the parser of the next, emptied, so that reading requests
  // allocates nothing once it has grown to fit them.
  struct Storage {
    std::string head;  // method, target, then each name and value, back to back
    std::vector<std::pair<Span, Span>> spans;  // of each field's name and value in `head`
    std::vector<HeaderField> fields;           // the same, as views, once the head is done
    std::string body;
  };

  explicit RequestParser(Storage storage = {}) : storage_(std::move(storage)) {
    storage_.head.clear();
    storage_.spans.clear();
    storage_.fields.clear();
    storage_.body.clear();
    header_limit(kMaxHeadBytes);
    body_limit(boost::none);  // bodies of any size are taken whole
  }

  // The storage, for the parser of the next request.
  Storage release() { return std::move(storage_); }

  // The views stay valid while the parser lives: nothing is added to the
  // head's text once the head is done (trailer fields are not kept).
  std::string_view method() const { return view(method_); }
  std::string_view target() const { return view(target_); }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version() const { return version_; }
  // The header fields in the order they came; complete once the head is done.
  const std::vector<HeaderField>& fields() const { return storage_.fields; }
  // Whether the client waits for "100 Continue" before it sends the body.
  bool expectsContinue() const { return expects_continue_; }

  // The body read so far; the whole body once the parser is done.
  std::string& body() { return storage_.body; }
  // From now on the body is counted, not kept; more than `limit` bytes of it
  // fail the read with body_limit.
  void skipBody(std::uint64_t limit) {
    skipping_ = true;
    skip_limit_ = limit;
  }

 private:
  std::string_view view(Span span) const { return std::string_view(storage_.head).substr(span.offset, span.size); }
  Span keep(std::string_view text);
  std::size_t takeBody(std::string_view bytes, boost::beast::error_code& ec);

  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::beast::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override;
  void on_header_impl(boost::beast::error_code&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code&) override;
  std::size_t on_body_impl(boost::beast::string_view bytes, boost::beast::error_code& ec) override {
    return takeBody(bytes, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes, boost::beast::error_code& ec) override {
    return takeBody(bytes, ec);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  Storage storage_;
  Span method_;
  Span target_;
  unsigned version_ = 0;
  bool expects_continue_ = false;
  bool skipping_ = false;
  std::uint64_t skipped_ = 0;
  std::uint64_t skip_limit_ = 0;
};
