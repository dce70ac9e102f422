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

void StoringQueue::store(MessageEvent message) {
  bool wake = false;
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
    // A queue that was not empty already has a worker on its way, and each
    // worker wakes the next while work is left: waking costs the serving
    // threads a system call only when the queue was empty.
    wake = waiting_.size() == 1 && sleeping_workers_ > 0;
  }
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
    if (waiting_.empty() && !stopping_) {
      ++sleeping_workers_;
      work_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      --sleeping_workers_;
    }
    if (waiting_.empty()) return;  // stopping, and nothing left to store
    while (!waiting_.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    bool wake_next = !waiting_.empty() && sleeping_workers_ > 0;
    lock.unlock();
    if (wake_next) work_.notify_one();
    for (MessageEvent& message : batch) store_(std::move(message));
    lock.lock();
    outstanding_ -= batch.size();
    batch.clear();
    // Waking only when someone listens keeps the common case to one lock.
    if (waiting_callers_ > 0 || idle_waiters_ > 0) room_.notify_all();
  }
}
