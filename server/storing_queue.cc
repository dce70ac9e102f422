#include "server/storing_queue.h"

#include <utility>

#include "log/console_log.h"
#include "server/message_log.h"

StoringQueue::StoreFunction StoringQueue::defaultStore() {
  return [](MessageEvent message) { appendMessage(std::move(message)); };
}

StoringQueue::StoringQueue(std::size_t threads, std::size_t bound, StoreFunction store)
    : bound_(bound > 0 ? bound : 1), store_(std::move(store)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { runWorker(); });
}

StoringQueue::~StoringQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void StoringQueue::store(MessageEvent message) {
  {
    std::unique_lock lock(mutex_);
    if (outstanding_ >= bound_) {
      // The wait may be long: lines this thread gathered go out first.
      lock.unlock();
      flushLogBatch();
      lock.lock();
      ++waiting_callers_;
      room_.wait(lock, [this] { return outstanding_ < bound_; });
      --waiting_callers_;
    }
    ++outstanding_;
    waiting_.push_back(std::move(message));
  }
  work_.notify_one();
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
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopping, and nothing left to store
    MessageEvent message = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    store_(std::move(message));
    lock.lock();
    --outstanding_;
    // Waking only when someone listens keeps the common case to one lock.
    if (waiting_callers_ > 0 || idle_waiters_ > 0) room_.notify_all();
  }
}
