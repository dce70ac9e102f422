#include "server/request_buffers.h"

#include <malloc.h>

#include <utility>

namespace {

// A request buffer that grew past this is not kept for the next request.
constexpr std::size_t kMaxPooledBytes = 64 * 1024;
// How many request buffers a loop keeps for its next requests: enough for
// the clients it serves at once in a pass.
constexpr std::size_t kMaxPooledBuffers = 256;
// How many a loop keeps once it has gone quiet: a few clients that post now
// and then are served without allocating.
constexpr std::size_t kQuietPooledBuffers = 16;
// Memory freed in a burst past this is given back to the system.
constexpr std::size_t kTrimAfterBytes = 1 << 20;

std::size_t bytesHeld(const RequestBuffers& buffers) {
  return sizeof(RequestBuffers) + buffers.received.capacity() + buffers.storage.head.capacity() +
         buffers.storage.body.capacity() + buffers.answer_bytes.capacity();
}

}  // namespace

std::unique_ptr<RequestBuffers> BufferPool::take() {
  if (free_.empty()) return std::make_unique<RequestBuffers>();
  std::unique_ptr<RequestBuffers> buffers = std::move(free_.back());
  free_.pop_back();
  return buffers;
}

void BufferPool::give(std::unique_ptr<RequestBuffers> buffers) {
  if (free_.size() >= kMaxPooledBuffers) {
    freed_bytes_ += bytesHeld(*buffers);
    return;
  }
  if (buffers->parser) {
    buffers->storage = buffers->parser->release();
    buffers->parser.reset();
  }
  buffers->received.consume(buffers->received.size());
  // What one large request grew stays with nobody.
  if (buffers->received.capacity() > kMaxPooledBytes) buffers->received = boost::beast::flat_buffer();
  if (buffers->storage.body.capacity() > kMaxPooledBytes) buffers->storage.body = std::string();
  if (buffers->storage.head.capacity() > kMaxPooledBytes) buffers->storage.head = std::string();
  if (buffers->answer_bytes.capacity() > kMaxPooledBytes) buffers->answer_bytes = std::string();
  free_.push_back(std::move(buffers));
}

bool BufferPool::holdsMoreThanQuiet() const { return free_.size() > kQuietPooledBuffers; }

void BufferPool::trimToQuiet() {
  while (free_.size() > kQuietPooledBuffers) {
    freed_bytes_ += bytesHeld(*free_.back());
    free_.pop_back();
  }
}

BufferPool& bufferPool() {
  thread_local BufferPool pool;
  return pool;
}

void returnFreedMemory(bool quiet) {
  thread_local std::size_t freed = 0;
  freed += bufferPool().takeFreedBytes();
  if (freed < (quiet ? 1 : kTrimAfterBytes)) return;
  freed = 0;
  ::malloc_trim(0);
}
