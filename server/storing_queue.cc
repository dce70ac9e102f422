#include "server/storing_queue.h"

#include <algorithm>
#include <utility>

#include "log/console_log.h"
#include "server/message_log.h"

StoringQueue::StoringQueue(std::size_t threads, std::size_t bound, StoreFunction store, std::size_t byte_bound)
    : bound_(bound > 0 ? bound : 1), byte_bound_(byte_bound), store_(std::move(store)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { runWorker(); });
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return started_workers_ == threads_.size(); });
  } catch (...) {
    // The system refused a thread: the workers already running must be
    // joined, since destroying a running thread aborts the process.
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& thread : threads_) thread.join();
    throw;
  }
}

StoringQueue::~StoringQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& thread : threads_) thread.join();
}

namespace {

// The messages gathered on this thread, while a Gathering lives on it.
thread_local std::vector<MessageEvent>* gathered = nullptr;

// The memory that a message's texts hold: a large text may have the buffer
// of the body it was decoded from.
std::size_t bytesOf(const MessageEvent& message) { return message.Username.capacity() + message.Message.capacity(); }

}  // namespace

StoringQueue::Gathering::Gathering() { gathered = new std::vector<MessageEvent>; }

StoringQueue::Gathering::~Gathering() {
  delete gathered;
  gathered = nullptr;
}

void StoringQueue::store(MessageEvent message) {
  if (gathered) {
    gathered->push_back(std::move(message));
    return;
  }
  add(&message, 1);
}

void StoringQueue::handOverGathered() {
  if (!gathered || gathered->empty()) return;
  add(gathered->data(), gathered->size());
  gathered->clear();
}

bool StoringQueue::hasRoomFor(std::size_t bytes) const {
  return outstanding_ < bound_ && (outstanding_bytes_ == 0 || outstanding_bytes_ + bytes <= byte_bound_);
}

void StoringQueue::add(MessageEvent* messages, std::size_t count) {
  bool wake = false;
  std::unique_lock lock(mutex_);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t bytes = bytesOf(messages[i]);
    if (!hasRoomFor(bytes)) {
      // The messages added so far must be on their way before this waits.
      if (wake) work_.notify_one();
      wake = false;
      // The wait may be long: lines this thread gathered go out first.
      lock.unlock();
      flushLogBatch();
      lock.lock();
      ++waiting_callers_;
      room_.wait(lock, [&] { return hasRoomFor(bytes); });
      --waiting_callers_;
    }
    if (ring_count_ == ring_.size()) {
      std::vector<MessageEvent> grown(std::max(ring_.size() * 2, ring_count_ + count - i));
      for (std::size_t k = 0; k < ring_count_; ++k) grown[k] = std::move(ring_[(ring_head_ + k) % ring_.size()]);
      ring_ = std::move(grown);
      ring_head_ = 0;
    }
    ring_[(ring_head_ + ring_count_) % ring_.size()] = std::move(messages[i]);
    // A queue that was not empty already has a worker on its way, and each
    // worker wakes the next while work is left: waking costs the serving
    // threads a system call only when the queue was empty.
    wake = wake || (ring_count_ == 0 && sleeping_workers_ > 0);
    ++ring_count_;
    ++outstanding_;
    outstanding_bytes_ += bytes;
  }
  lock.unlock();
  if (wake) work_.notify_one();
}

void StoringQueue::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  ++idle_waiters_;
  room_.wait(lock, [this] { return outstanding_ == 0; });
  --idle_waiters_;
}

std::size_t StoringQueue::waitingCallers() {
  std::lock_guard lock(mutex_);
  return waiting_callers_;
}

void StoringQueue::runWorker() {
  reserveDescriptor();
  std::vector<MessageEvent> batch;
  batch.reserve(kBatch);
  std::unique_lock lock(mutex_);
  ++started_workers_;
  room_.notify_all();
  for (;;) {
    if (ring_count_ == 0 && !stopping_) {
      ++sleeping_workers_;
      work_.wait(lock, [this] { return stopping_ || ring_count_ > 0; });
      --sleeping_workers_;
    }
    if (ring_count_ == 0) return;  // stopping, and nothing left to store
    std::size_t batch_bytes = 0;
    while (ring_count_ > 0 && batch.size() < kBatch) {
      batch_bytes += bytesOf(ring_[ring_head_]);
      batch.push_back(std::move(ring_[ring_head_]));
      ring_head_ = (ring_head_ + 1) % ring_.size();
      --ring_count_;
    }
    bool wake_next = ring_count_ > 0 && sleeping_workers_ > 0;
    lock.unlock();
    if (wake_next) work_.notify_one();
    if (store_)
      for (MessageEvent& message : batch) store_(std::move(message));
    else
      appendMessages(batch.data(), batch.size());
    lock.lock();
    outstanding_ -= batch.size();
    outstanding_bytes_ -= batch_bytes;
    batch.clear();
    // Waking only when someone listens keeps the common case to one lock.
    if (waiting_callers_ > 0 || idle_waiters_ > 0) room_.notify_all();
  }
}
