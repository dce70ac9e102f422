#pragma once

// Included only by the server's own files: it pulls in Beast.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "server/request_parser.h"

// What a request is read and answered with, lent by the loop for the length
// of one request, so that a connection waiting for its next request holds
// none of it.
struct RequestBuffers {
  boost::beast::flat_buffer received;       // bytes read and not yet parsed
  RequestParser::Storage storage;    // for the parser of the next request
  std::optional<RequestParser> parser;
  std::string answer;                // what is being sent
};

// The request buffers of this thread's connections that are between
// requests. A buffer that grew large for one request goes back empty.
class BufferPool {
 public:
  std::unique_ptr<RequestBuffers> take();
  void give(std::unique_ptr<RequestBuffers> buffers);

  // How much the pool has freed since the last call.
  std::size_t takeFreedBytes() { return std::exchange(freed_bytes_, 0); }

 private:
  std::vector<std::unique_ptr<RequestBuffers>> free_;
  std::size_t freed_bytes_ = 0;
};

// This thread's pool.
BufferPool& bufferPool();

// Gives back to the system what this thread's connections freed after a
// burst of many requests at once, so that an idle server's memory follows
// the number of its connections rather than its busiest moment. An event
// loop calls it at the end of each pass; it costs nothing unless much was
// freed.
void returnFreedMemory();
