#include "server/connection.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "log/console_log.h"
#include "server/drain.h"
#include "server/event_loop.h"
#include "server/handler.h"
#include "server/next_bytes_wait.h"
#include "server/operation_memory.h"
#include "server/reply_queue.h"
#include "server/request_buffers.h"
#include "server/request_check.h"
#include "server/request_parser.h"
#include "server/responses.h"
#include "server/routing.h"
#include "wire/chunked_guard.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using boost::system::error_code;

namespace {

// How long a closing connection swallows what the client still sends.
constexpr auto kLingerTime = 1s;
// What one read asks for at most, and at least.
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kMinReadSize = 4096;
// What a connection reads in one pass of its loop at most, while more is
// waiting, and for how long it goes on reading: one client's large upload
// delays the other clients of its loop by about that time and a read, and
// the pass's other work is small beside it. The time bounds a body of many
// small chunks, which takes longer to parse than to read.
constexpr std::size_t kReadPerPass = 256 * 1024;
constexpr auto kReadTimePerPass = 100us;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

using Timer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>,
                                        LoopExecutor>;

// Where a lingering connection's reads go: what it reads is thrown away. One
// per event loop thread, made by its first lingering close: a buffer in the
// thread's own storage would be zeroed at the start of every process, sends
// included.
constexpr std::size_t kLingerSinkBytes = 4096;
char* lingerSink() {
  thread_local std::unique_ptr<char[]> sink;
  if (!sink) sink = std::make_unique_for_overwrite<char[]>(kLingerSinkBytes);
  return sink.get();
}

std::string_view unparsedBytes(const beast::flat_buffer& buffer) {
  auto data = buffer.data();
  return std::string_view(static_cast<const char*>(data.data()), data.size());
}

std::span<char> unparsedSpan(beast::flat_buffer& buffer) {
  auto data = buffer.data();
  return std::span<char>(static_cast<char*>(data.data()), data.size());
}

// Looks at the lines in `bytes` from `scanned` on, and moves `scanned` past
// what it looked at. Gives where the first line end that is no CRLF ends (a
// bare LF, or a CR and the byte after it), setting `broken`, or, with
// `to_empty_line`, where the first empty line ends if that comes first; 0
// while neither has come.
std::size_t lineEndsCheck(std::string_view bytes, std::size_t& scanned, bool to_empty_line, bool& broken) {
  // Line by line, each found with one search for its LF and one for a CR
  // before it: a CR is sound only just before its LF.
  const char* data = bytes.data();
  std::size_t at = scanned;
  while (at < bytes.size()) {
    const void* found = std::memchr(data + at, '\n', bytes.size() - at);
    std::size_t lf = found ? static_cast<const char*>(found) - data : bytes.size();
    // A CR last, just before the LF or at the end, is sound: its LF may come next.
    if (lf > at + 1) {
      if (const void* cr = std::memchr(data + at, '\r', lf - 1 - at)) {
        broken = true;
        return static_cast<const char*>(cr) - data + 2;
      }
    }
    if (lf == bytes.size()) {
      at = data[bytes.size() - 1] == '\r' ? bytes.size() - 1 : bytes.size();
      break;
    }
    if (lf == 0 || data[lf - 1] != '\r') {
      broken = true;
      return lf + 1;
    }
    if (to_empty_line && lf >= 3 && data[lf - 2] == '\n' && data[lf - 3] == '\r') return lf + 1;
    at = lf + 1;
  }
  scanned = at;
  return 0;
}

// Replaces what follows the first `size` bytes of `received` with the end of
// a head. The parser needs a byte or two past a line end to tell what it is;
// so it refuses a head whose line ends are broken there however the head
// came, as it does one that came whole. What followed is never read: a
// refused head ends its connection.
void endHeadAfter(beast::flat_buffer& received, std::size_t size) {
  std::string head(unparsedBytes(received).substr(0, size));
  head += "\r\n\r\n";
  received.consume(received.size());
  received.commit(net::buffer_copy(received.prepare(head.size()), net::buffer(head)));
}

// One client's connection: reads and answers its requests one after another.
// Every wait and every answer holds a reference to it; it ends with the last.
//
// It is a state machine of completion handlers, not a coroutine: a waiting
// coroutine keeps its frame, where a connection between requests keeps only
// its socket and a few hundred bytes; and a pass can put off its reading
// (DeferredTurn) and resume it with a plain call.
//
// Its phases, and the moves that each step of serving (Served) makes:
//   kHead         head whole, for a message   -> kBody, after "100 Continue" when the client waits for it
//                 head whole, anything else   -> answered, then (AfterAnswer) kHead, kSkippedBody or kClosing
//                 head refused                -> refused, then kClosing
//                 client gone within the head -> dropped (kClosing)
//   kBody         body whole                  -> handed over, answered, then kHead or kClosing
//                 body broken or cut short    -> dropped (kClosing), unanswered
//   kSkippedBody  body over                   -> kHead, on what is buffered
//                 body broken or too long     -> kClosing
//   kClosing      swallows what still comes, until the client closes or kLingerTime has passed
// The buffers (RequestBuffers) are held from the first byte of a request to
// the end of its answer; a message answered with nothing of the next request
// come gives them back as soon as it is answered.
class Client : public std::enable_shared_from_this<Client>, public OpenConnection {
 public:
  Client(ClientSocket socket, LoopPass& pass) : socket_(std::move(socket)), next_bytes_(socket_), pass_(pass) {}

  void start() {
    // Reads take what has arrived and never wait: a wait is a separate step,
    // and a reply that must wait goes on asynchronously.
    error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) return;
    waitForBytes();
  }

  // On a stopping loop, closes the connection if it waits between requests
  // with nothing of a next one come, or, with nothing of its first request
  // come, once the grace for that has passed; gives whether it did.
  // Otherwise its next steps see the stop.
  bool closeIfIdle() {
    bool between_requests = phase_ == Phase::kHead && !held_ &&
                            (!buffers_ || (!buffers_->parser && buffers_->received.size() == 0));
    if (!between_requests || (!answered_ && loopStop() != LoopStop::kGraceOver)) return false;
    error_code ec;
    if (socket_.available(ec) > 0) return false;  // a request has begun to come
    socket_.cancel(ec);  // the wait for it, if there is one
    if (answered_)
      closeLingering();  // the last answer may still be on its way
    else
      drop();
    return true;
  }

 private:
  // Where a request stands.
  enum class Phase {
    kHead,          // reading the head
    kBody,          // reading the body of a message
    kSkippedBody,   // reading, to throw away, a body the answer did not need
    kClosing,       // shut down for sending, swallowing what still comes
  };

  using Then = AfterAnswer;

  // What a step of serving did, and so what serving does next.
  enum class Served {
    kNeedsBytes,    // it took what is buffered: more must be read, or waited for
    kPhaseChanged,  // the next phase serves from what is buffered
    kAnswering,     // an answer is on its way: serving goes on once it is sent
    kEnded,         // the connection is closed, or closing
  };

  // How far the parser got with what is buffered.
  enum class Parsed {
    kIncomplete,  // it took what it could: more is needed
    kComplete,    // the head, or the body, is whole
    kBroken,      // the bytes are no request, as the error code says
  };

  // What a read found.
  enum class Arrived {
    kAll,        // all that had arrived: nothing more is waiting
    kMaybeMore,  // a full read: more may be waiting
    kNothing,    // nothing had arrived
    kEnd,        // the client closed its side, or the connection failed
  };

  // Whether bytes may be waiting on the socket, unread.
  enum class Waiting { kMaybe, kNone };

  // --- waiting and reading ------------------------------------------------

  void waitForBytes() {
    // Between requests a connection holds no buffers of its own.
    bool between_requests = phase_ == Phase::kHead && (!buffers_ || (!buffers_->parser && buffers_->received.size() == 0));
    if (buffers_ && between_requests) bufferPool().give(std::move(buffers_));
    if (loopStop() != LoopStop::kServing && closeIfIdle()) return;
    auto then = net::bind_allocator(OperationAllocator<char>(memory_),
                                    [self = shared_from_this()](const error_code& ec) { self->onReadable(ec); });
    // Between requests, where a client waits most, the wait costs no system
    // call; within one, what it has begun to send is waited for as Asio
    // waits, so a fast upload is read only once a pass.
    if (between_requests)
      next_bytes_.start(socket_, std::move(then));
    else
      socket_.async_wait(ClientSocket::wait_read, std::move(then));
  }

  void onReadable(const error_code& ec) {
    if (ec) return;  // the socket was closed under the wait
    if (!buffers_) buffers_ = bufferPool().take();
    serveRequests(Waiting::kMaybe);
  }

  // Reads what has arrived, without waiting for more; `ec` says why it ended
  // the stream.
  Arrived readArrived(error_code& ec) {
    beast::flat_buffer& received = buffers_->received;
    // As much as the buffer has room for, up to a read's worth; a buffer
    // with little room grows first, so that a request is taken in a read or
    // two rather than many small ones.
    std::size_t room = std::min(received.capacity() - received.size(), kReadSize);
    if (room < kMinReadSize)
      room = received.size() < kReadSize - kMinReadSize ? kReadSize - received.size() : kReadSize;
    std::size_t count = socket_.read_some(received.prepare(room), ec);
    received.commit(count);
    if (ec == net::error::would_block || ec == net::error::try_again) return Arrived::kNothing;
    if (ec) return Arrived::kEnd;
    return count == room ? Arrived::kMaybeMore : Arrived::kAll;  // a full read may have left more behind
  }

  // --- serving --------------------------------------------------------------

  // Serves from what is buffered and, while bytes may be `waiting`, reads on;
  // stops when it must wait for the client or has an answer on its way.
  // After an answer nothing is read before the next wait: the client has
  // hardly had the time to send more.
  void serveRequests(Waiting waiting) {
    std::size_t read_this_pass = 0;
    std::chrono::steady_clock::time_point pass_start;
    for (;;) {
      Served served = servePhase();
      if (served == Served::kPhaseChanged) continue;
      if (served != Served::kNeedsBytes) return;  // an answer is on its way, or the end
      if (waiting == Waiting::kNone) {
        waitForBytes();
        return;
      }
      // Only a read that may have left more behind is followed by another:
      // the time for this pass's reads runs from the end of the first such.
      if (read_this_pass > 0 && (read_this_pass >= kReadPerPass ||
                                 std::chrono::steady_clock::now() - pass_start >= kReadTimePerPass)) {
        deferToNextPass();
        return;
      }
      error_code ec;
      std::size_t before = buffers_->received.size();
      Arrived arrived = readArrived(ec);
      bool first_read = read_this_pass == 0;
      read_this_pass += buffers_->received.size() - before;
      switch (arrived) {
        case Arrived::kAll:
          waiting = Waiting::kNone;
          break;
        case Arrived::kMaybeMore:
          waiting = Waiting::kMaybe;
          if (first_read) pass_start = std::chrono::steady_clock::now();
          break;
        case Arrived::kNothing:
          waitForBytes();
          return;
        case Arrived::kEnd:
          endOfStream(ec);
          return;
      }
    }
  }

  Served servePhase() {
    switch (phase_) {
      case Phase::kHead:
        return serveHead();
      case Phase::kBody:
        return serveBody();
      case Phase::kSkippedBody:
        return serveSkippedBody();
      case Phase::kClosing:
        break;
    }
    return Served::kEnded;
  }

  // The rest of what is waiting is read in the next pass of the loop, after
  // the other connections of the loop have had theirs.
  void deferToNextPass() {
    held_ = shared_from_this();
    buffers_->turn.owner = this;
    buffers_->turn.resume = [](DeferredTurn& turn) {
      Client& client = *static_cast<Client*>(turn.owner);
      std::shared_ptr<Client> self = std::move(client.held_);
      client.serveRequests(Waiting::kMaybe);
    };
    pass_.resumeInNextPass(buffers_->turn);
  }

  // The client closed its side, or the connection failed, while reading.
  void endOfStream(const error_code& ec) {
    if (phase_ == Phase::kBody) {
      // A request body has its length or its chunks: one that ends with the
      // connection is cut short.
      error_code reason = ec == net::error::eof ? error_code(http::error::partial_message) : ec;
      dropBrokenMessage(reason);
      return;
    }
    // A client that leaves in the middle of a head gets no answer.
    drop();
  }

  void newParser() {
    RequestBuffers& b = *buffers_;
    b.parser.emplace(std::move(b.storage));
    b.head_bytes = 0;
    b.line_scanned = 0;
  }

  // Feeds the buffered bytes to the parser of the head. Heads that the parser
  // refuses only for a form it does not take, though the server serves it,
  // are rewritten in the buffer to a form it takes and parsed again.
  Parsed parseHead(error_code& ec) {
    RequestBuffers& b = *buffers_;
    if (!headReadyToParse()) return Parsed::kIncomplete;
    for (;;) {
      if (b.received.size() == 0) return Parsed::kIncomplete;
      std::size_t used = b.parser->put(b.received.data(), ec);
      b.received.consume(used);
      b.head_bytes += used;
      if (ec == http::error::need_more) ec = {};
      if (ec == http::error::bad_version && !b.sent_version) {
        // A version the parser does not take: the same head again with one
        // it takes, keeping the one the client sent. Nothing was consumed.
        b.sent_version = downgradeServedVersion(unparsedSpan(b.received));
        if (b.sent_version) {
          b.storage = b.parser->release();
          newParser();
          continue;
        }
      }
      // The parser stopped at the start of that field line, having taken the
      // lines before it, and goes on from there with the rewritten line.
      if (ec == http::error::bad_value && loosenConnectionField(unparsedSpan(b.received))) continue;
      if (ec) return Parsed::kBroken;
      if (b.head_broken) {  // the parser refuses such a head: this is a safeguard
        ec = http::error::bad_line_ending;
        return Parsed::kBroken;
      }
      if (!b.parser->is_header_done()) return Parsed::kIncomplete;
      // The parser's own limit counts the request line and the header lines
      // apart, so a head over the limit may pass it; its length settles that.
      if (b.head_bytes > kMaxHeadBytes) {
        ec = http::error::header_limit;
        return Parsed::kBroken;
      }
      return Parsed::kComplete;
    }
  }

  // Whether the buffered bytes hold as much of the head as decides its
  // answer: its end, a line end that is no CRLF (the head is refused there),
  // or more than the head limit. Until then the parser is not handed the
  // head: it takes a head cut into reads apart from one that came whole, and
  // waits for a CRLF CRLF that a head with bare line ends never sends. Only
  // the bytes not looked at before are looked at.
  bool headReadyToParse() {
    RequestBuffers& b = *buffers_;
    if (b.head_end != 0) return true;
    b.head_end = lineEndsCheck(unparsedBytes(b.received), b.head_scanned, true, b.head_broken);
    if (b.head_end == 0 && b.received.size() > kMaxHeadBytes) b.head_end = b.received.size();
    if (b.head_broken) endHeadAfter(b.received, b.head_end);
    return b.head_end != 0;
  }

  Served serveHead() {
    RequestBuffers& b = *buffers_;
    if (b.received.size() == 0 && !b.parser) return Served::kNeedsBytes;  // nothing of the next request yet
    if (!b.parser) {
      b.sent_version.reset();
      b.head_scanned = 0;
      b.head_end = 0;
      b.head_broken = false;
      newParser();
    }
    error_code ec;
    Parsed parsed = parseHead(ec);
    if (parsed == Parsed::kIncomplete) return Served::kNeedsBytes;
    if (parsed == Parsed::kBroken) {
      // What the refusal says comes from the head alone, not from the bytes
      // that happened to arrive behind it.
      std::size_t consumed = b.head_bytes;
      std::string_view unparsed = unparsedBytes(b.received);
      unparsed = unparsed.substr(0, b.head_end > consumed ? b.head_end - consumed : 0);
      std::optional<Refusal> refusal = refusalForParseError(ec, unparsed);
      if (!refusal) {
        drop();  // the client went away, or there is nothing to say to it
        return Served::kEnded;
      }
      refuse(refusal->bytes);
      return Served::kAnswering;
    }

    RequestParser& parser = *b.parser;
    b.version = b.sent_version.value_or(parser.version());
    std::optional<Refusal> refusal = checkRequestHead(parser.method(), parser.target(), b.version, parser.fields());
    if (refusal) {
      refuse(refusal->bytes);
      return Served::kAnswering;
    }
    b.route = routeRequest(parser.method(), parser.target());
    if (b.route.kind == Route::Kind::kBadRequest) {
      refuse(badRequest().bytes);
      return Served::kAnswering;
    }
    b.keep_alive = parser.keep_alive();
    b.waits_for_continue = b.version >= 11 && parser.expectsContinue() && !parser.is_done();
    if (b.route.kind == Route::Kind::kHandle) {
      phase_ = Phase::kBody;
      if (!b.waits_for_continue) return Served::kPhaseChanged;
      sendAnswer(kContinue, Then::kReadBody);
      return Served::kAnswering;
    }
    answerRequest();
    return Served::kAnswering;
  }

  // Feeds the buffered bytes to the parser of the body. A body is taken as it
  // comes, so only a chunk line or trailer section that does not end leaves
  // bytes waiting in the buffer: past the head limit, the read fails.
  Parsed parseBody(error_code& ec) {
    RequestBuffers& b = *buffers_;
    RequestParser& parser = *b.parser;
    parser.eager(true);
    while (!parser.is_done()) {
      // Never fewer than Beast can take (see wire/chunked_guard.h).
      if (!readyToParse(parser, b.received.size())) {
        if (b.received.size() > kMaxHeadBytes) {
          ec = http::error::header_limit;
          return Parsed::kBroken;
        }
        return Parsed::kIncomplete;
      }
      std::size_t used = parser.put(b.received.data(), ec);
      b.received.consume(used);
      if (used > 0) b.line_scanned = 0;
      if (ec == http::error::need_more) {
        ec = {};
        // Beast waits for a CRLF that a line with a bare line end never
        // gets: what it would say once that came, it says now.
        bool ignored = false;
        std::size_t broken =
            parser.chunked() ? lineEndsCheck(unparsedBytes(b.received), b.line_scanned, false, ignored) : 0;
        if (broken != 0) {
          ec = failureOfCutLines(parser, unparsedBytes(b.received).substr(0, broken));
          return Parsed::kBroken;
        }
        if (b.received.size() > kMaxHeadBytes) {
          ec = http::error::header_limit;
          return Parsed::kBroken;
        }
        return Parsed::kIncomplete;
      }
      if (ec) return Parsed::kBroken;
    }
    return Parsed::kComplete;
  }

  // What the parser says of `lines` (a chunk line or a trailer section
  // whose line ends are broken at its end) once the lines are ended.
  static error_code failureOfCutLines(RequestParser& parser, std::string_view lines) {
    std::string ended(lines);
    ended += "\r\n\r\n";
    error_code ec;
    parser.put(net::buffer(ended), ec);
    if (!ec || ec == http::error::need_more) ec = http::error::bad_line_ending;
    return ec;
  }

  Served serveBody() {
    error_code ec;
    Parsed parsed = parseBody(ec);
    if (parsed == Parsed::kIncomplete) return Served::kNeedsBytes;
    if (parsed == Parsed::kBroken) {
      dropBrokenMessage(ec);
      return Served::kEnded;
    }
    handleIncomingMessage(buffers_->parser->body(), pass_);
    answerRequest();
    return Served::kAnswering;
  }

  // Nothing of this request is stored or answered; the client that broke it
  // loses its connection, and everyone else is unaffected.
  void dropBrokenMessage(const error_code& ec) {
    pass_.logAtEndOfPass({"Error occured receiving message from client. Err: ", ec.message()});
    drop();
  }

  // Answers the request whose head is read (and whose body, for a message,
  // is handed over).
  void answerRequest() {
    RequestBuffers& b = *buffers_;
    RequestParser& parser = *b.parser;
    AnsweredRequest request;
    request.version = b.version;
    // A stopping server answers what it has read and then closes.
    request.keepAlive = b.keep_alive && loopStop() == LoopStop::kServing;
    request.handled = b.route.kind == Route::Kind::kHandle;
    request.bodyRead = parser.is_done();
    request.waitsForContinue = b.waits_for_continue;
    if (parser.content_length()) request.contentLength = *parser.content_length();
    AnswerPlan plan = planAnswer(request);

    if (queryHasSemicolon(parser.target()))
      pass_.logAtEndOfPass({"http: the URL query holds a semicolon, which no longer separates parameters; parts of the query may be dropped when it is parsed"});
    Then then = !plan.keepOpen ? Then::kClose : plan.skipBody ? Then::kSkipBody : Then::kNext;
    if (request.handled && plan.keepOpen && b.version >= 11) {
      // A message answered with nothing of the next request come ends its
      // request here: the buffers go back to the pool now, and the next
      // connection of this pass reads into them while they are still in
      // the cache, instead of into buffers of its own that went cold.
      if (then == Then::kNext && request.bodyRead && b.received.size() == 0) {
        nextRequest();
        bufferPool().give(std::move(buffers_));
        sendAnswer(successResponse(), then);
        return;
      }
      b.answer_bytes.assign(successResponse());
    } else {
      b.answer_bytes = buildResponse(b.route, httpDate(std::time(nullptr)), parser.method() == "HEAD", plan.connection);
    }
    sendAnswer(b.answer_bytes, then);
  }

  // The body of the request just answered, thrown away as it comes.
  Served serveSkippedBody() {
    error_code ec;
    Parsed parsed = parseBody(ec);
    if (parsed == Parsed::kIncomplete) return Served::kNeedsBytes;
    if (parsed == Parsed::kBroken) {
      closeLingering();
      return Served::kEnded;
    }
    // What came with the end of the body may be the next request whole: it
    // is served now, not once the client sends more.
    nextRequest();
    return Served::kPhaseChanged;
  }

  void nextRequest() {
    RequestBuffers& b = *buffers_;
    b.storage = b.parser->release();
    b.parser.reset();
    phase_ = Phase::kHead;
  }

  // --- answering ------------------------------------------------------------

  // Sends `bytes` at the end of the pass; `then` says what follows. Without
  // buffers, the request has ended and the next is waited for.
  void sendAnswer(std::string_view bytes, Then then) {
    answered_ = true;
    if (buffers_) buffers_->then = then;
    QueuedReply reply;
    reply.socket = &socket_;
    reply.bytes = bytes;
    reply.sender = this;
    reply.sent = [](QueuedReply& sent, const error_code& ec) { static_cast<Client*>(sent.sender)->onSent(ec); };
    held_ = shared_from_this();  // the queue holds the connection while the reply waits
    pass_.sendAtEndOfPass(reply);
  }

  void refuse(std::string_view bytes) {
    buffers_->answer_bytes.assign(bytes);
    sendAnswer(buffers_->answer_bytes, Then::kClose);
  }

  void onSent(const error_code& ec) {
    std::shared_ptr<Client> self = std::move(held_);
    if (ec) {
      drop();
      return;
    }
    if (!buffers_) {  // its request ended when it was answered
      waitForBytes();
      return;
    }
    switch (buffers_->then) {
      case Then::kReadBody:
        serveRequests(Waiting::kNone);
        return;
      case Then::kNext:
        nextRequest();
        serveRequests(Waiting::kNone);
        return;
      case Then::kSkipBody:
        // The body was read off only to keep the connection for another
        // request, which a stopping server does not take.
        if (loopStop() != LoopStop::kServing) {
          closeLingering();
          return;
        }
        buffers_->parser->skipBody(kMaxSkippedBody);
        phase_ = Phase::kSkippedBody;
        serveRequests(Waiting::kNone);
        return;
      case Then::kClose:
        closeLingering();
        return;
    }
  }

  // --- ending -----------------------------------------------------------------

  // Closes at once; a wait outstanding ends with it.
  void drop() {
    phase_ = Phase::kClosing;
    if (buffers_) bufferPool().give(std::move(buffers_));
    error_code ignored;
    socket_.close(ignored);
  }

  // Ends the sending side, then swallows whatever the client still sends for
  // a little while: closing with unread input would reset the connection and
  // could destroy the last answer before the client has read it.
  void closeLingering() {
    phase_ = Phase::kClosing;
    if (buffers_) bufferPool().give(std::move(buffers_));
    error_code ignored;
    socket_.shutdown(ClientSocket::shutdown_send, ignored);
    linger_ = std::make_unique<Timer>(socket_.get_executor());
    linger_->expires_after(kLingerTime);
    linger_->async_wait([self = shared_from_this()](const error_code&) { self->drop(); });
    swallow();
  }

  void swallow() {
    socket_.async_read_some(
        net::buffer(lingerSink(), kLingerSinkBytes),
        net::bind_allocator(OperationAllocator<char>(memory_), [self = shared_from_this()](const error_code& ec, std::size_t) {
          if (!ec) {
            self->swallow();
            return;
          }
          self->linger_->cancel();
          self->drop();
        }));
  }

  ClientSocket socket_;
  NextBytesWait next_bytes_;
  LoopPass& pass_;
  OperationMemory memory_;
  Phase phase_ = Phase::kHead;
  std::unique_ptr<RequestBuffers> buffers_;  // while a request is read or answered
  std::shared_ptr<Client> held_;  // by itself, while a reply or the next pass waits
  bool answered_ = false;  // something has been answered on it
  std::unique_ptr<Timer> linger_;
};

}  // namespace

void closeIfIdle(OpenConnection& connection) { static_cast<Client&>(connection).closeIfIdle(); }

void serveClient(ClientSocket socket, LoopPass& pass) {
  std::make_shared<Client>(std::move(socket), pass)->start();
}
