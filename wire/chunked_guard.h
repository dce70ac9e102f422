#pragma once

// Shared by the server's request reading and the sender's reply reading,
// which both hand bytes to Beast's parser themselves.

#include <cstddef>

#include <boost/beast/http/basic_parser.hpp>

// Beast 1.81's parser fails an assertion ("n >= 5" in parse_chunk_header)
// when it has begun on a last chunk ("0\r\n") and is handed that chunk again
// with fewer than five bytes, as happens when "0\r\n", "\r" and "\n" arrive
// in separate reads: every build with assertions on aborts. Later Beast
// mends it. A chunked body that is not done always has at least five bytes
// still to come (at the least "0\r\n\r\n"), and the parser consumes nothing
// of a last chunk before it is whole, so holding back fewer than five bytes
// never stalls a sound message and keeps the library's precondition.
constexpr std::size_t kMinChunkedBytes = 5;

// Whether `buffered` bytes may be handed to `parser` now; if not, read more
// first. A peer that ends its chunked body with fewer bytes than that sent a
// partial message, which is what the parser would find too.
template <bool isRequest>
bool readyToParse(const boost::beast::http::basic_parser<isRequest>& parser, std::size_t buffered) {
  if (buffered == 0) return false;
  if (!parser.is_header_done() || !parser.chunked()) return true;
  return buffered >= kMinChunkedBytes;
}
