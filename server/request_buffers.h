#pragma once

// Included only by the server's own files: it pulls in Beast.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "server/event_loop.h"
#include "server/request_parser.h"
#include "server/routing.h"

// What happens once an answer has gone out.
enum class AfterAnswer {
  kReadBody,  // after "100 Continue": the body of the message
  kNext,      // the next request
  kSkipBody,  // the body of this request, then the next request
  kClose,     // the end, after a little while to let the client read it
};

// What a request is read and answered with, lent by the loop for the length
// of one request, so that a connection waiting for its next request holds
// none of it: its buffers, and where its reading and answering stand. A
// connection sets each of the latter before it reads it.
struct RequestBuffers {
  boost::beast::flat_buffer received;       // bytes read and not yet parsed
  RequestParser::Storage storage;    // for the parser of the next request
  std::optional<RequestParser> parser;
  std::string answer_bytes;          // what is being sent

  // The head.
  std::size_t head_bytes = 0;    // taken by the parser
  std::size_t head_scanned = 0;  // looked at for its end
  std::size_t head_end = 0;      // where what decides its answer ends, once that has come
  bool head_broken = false;      // it has a line end that is no CRLF
  std::optional<unsigned> sent_version;  // a version the parser does not take
  unsigned version = 0;                  // as the client sent it: 10, 11, 12, 20...
  Route route;
  bool keep_alive = false;
  bool waits_for_continue = false;
  // A chunked body: of its chunk line or trailer section, what was looked at
  // for its line ends.
  std::size_t line_scanned = 0;
  // What follows the answer on its way.
  AfterAnswer then = AfterAnswer::kNext;
  // While the rest of what waits is read in the next pass of the loop.
  DeferredTurn turn;
};

// The request buffers of this thread's connections that are between
// requests. A buffer that grew large for one request goes back empty.
class BufferPool {
 public:
  std::unique_ptr<RequestBuffers> take();
  void give(std::unique_ptr<RequestBuffers> buffers);

  // How many buffers wait in the pool.
  std::size_t size() const { return free_.size(); }
  // Whether it keeps more than a quiet loop needs; trimToQuiet() lets go of
  // those. A busy loop keeps a buffer for each client that is in the middle
  // of a request at the end of a pass, so that its requests allocate
  // nothing; once the clients go quiet, the buffers would stay with nobody.
  bool holdsMoreThanQuiet() const;
  void trimToQuiet();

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
// freed. `quiet`: the loop has gone quiet, and anything freed is given back.
void returnFreedMemory(bool quiet = false);
