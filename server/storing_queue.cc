#include "server/storing_queue.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "log/console_log.h"
#include "server/message_log.h"

StoringQueue::StoringQueue(std::size_t threads, std::size_t bound, StoreFunction store, std::size_t byte_bound)
    : bound_(bound > 0 ? bound : 1), byte_bound_(byte_bound), store_(std::move(store)) {
  if (threads == 0) threads = 1;
  steady_threads_ = std::min(threads, kSteadyThreads);
  for (std::size_t i = 0; i < threads; ++i) {
    rings_.push_back(std::make_unique<Ring>());
    workers_.push_back(std::make_unique<Worker>());
  }
  threads_.reserve(threads);
  try {
    for (auto& worker : workers_) {
      {
        std::lock_guard lock(mutex_);
        ++awake_;  // until it finds nothing to store
      }
      threads_.emplace_back([this, &worker = *worker] { runWorker(worker); });
    }
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return started_workers_ == threads_.size(); });
  } catch (...) {
    // The system refused a thread: the workers already running must be
    // joined, since destroying a running thread aborts the process.
    std::vector<Worker*> woken;
    {
      std::lock_guard lock(mutex_);
      woken = wakeAllToStop();
    }
    for (Worker* worker : woken) worker->work.notify_one();
    for (auto& thread : threads_) thread.join();
    throw;
  }
}

StoringQueue::~StoringQueue() {
  std::vector<Worker*> woken;
  {
    std::lock_guard lock(mutex_);
    woken = wakeAllToStop();
  }
  for (Worker* worker : woken) worker->work.notify_one();
  for (auto& thread : threads_) thread.join();
}

std::vector<StoringQueue::Worker*> StoringQueue::wakeAllToStop() {
  stopping_ = true;
  std::vector<Worker*> woken;
  while (!sleepers_.empty()) woken.push_back(takeSleeper());
  return woken;
}

StoringQueue::Worker* StoringQueue::takeSleeper() {
  Worker* worker = sleepers_.back();
  sleepers_.pop_back();
  worker->woken = true;
  ++awake_;
  return worker;
}

StoringQueue::Ring* StoringQueue::claimReadyRing() {
  if (ready_rings_ == 0) return nullptr;
  for (std::size_t k = 0; k < rings_.size(); ++k) {
    std::size_t i = (next_ring_ + k) % rings_.size();
    Ring& ring = *rings_[i];
    if (ring.count == 0 || ring.claimed) continue;
    ring.claimed = true;
    --ready_rings_;
    ++claimed_rings_;
    next_ring_ = (i + 1) % rings_.size();
    return &ring;
  }
  return nullptr;  // not reached: ready_rings_ counts the rings it looks for
}

namespace {

// The memory that a message's texts hold: a large text may have the buffer
// of the body it was decoded from.
std::size_t bytesOf(const MessageEvent& message) { return message.Username.capacity() + message.Message.capacity(); }

}  // namespace

void StoringQueue::store(MessageEvent message) { add(&message, 1); }

void StoringQueue::Gathering::handOverUnwoken() {
  if (messages_.empty()) return;
  queue_.add(messages_.data(), messages_.size(), &to_wake_, &spare_texts_);
  messages_.clear();
}

void StoringQueue::Gathering::dropSpareTexts() {
  std::vector<std::string>().swap(spare_texts_);
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(queue_.mutex_);
    dropped.swap(queue_.spare_texts_);
    queue_.spare_text_bytes_ = 0;
  }
}

void StoringQueue::Gathering::wakeStoring() {
  // The messages were put in their rings under the lock, which a sleeping
  // thread takes before it looks: woken now, it finds them.
  for (Worker* worker : to_wake_) worker->work.notify_one();
  to_wake_.clear();
}

bool StoringQueue::hasRoomFor(std::size_t bytes) const {
  return outstanding_ < bound_ && (outstanding_bytes_ == 0 || outstanding_bytes_ + bytes <= byte_bound_);
}

std::size_t StoringQueue::ringFor(const std::string& username, std::size_t rings) {
  return rings <= 1 ? 0 : std::hash<std::string>{}(username) % rings;
}

void StoringQueue::Ring::push(MessageEvent message) {
  if (count == messages.size()) {
    std::vector<MessageEvent> grown(std::max<std::size_t>(messages.size() * 2, 16));
    for (std::size_t k = 0; k < count; ++k) grown[k] = std::move(messages[(head + k) % messages.size()]);
    messages = std::move(grown);
    head = 0;
  }
  messages[(head + count) % messages.size()] = std::move(message);
  ++count;
}

MessageEvent StoringQueue::Ring::pop() {
  MessageEvent message = std::move(messages[head]);
  head = (head + 1) % messages.size();
  --count;
  return message;
}

void StoringQueue::add(MessageEvent* messages, std::size_t count, std::vector<Worker*>* wake_later,
                       std::vector<std::string>* spares) {
  std::unique_lock lock(mutex_);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t bytes = bytesOf(messages[i]);
    if (!hasRoomFor(bytes)) {
      if (wake_later) {
        for (Worker* worker : *wake_later) worker->work.notify_one();
        wake_later->clear();
      }
      // The wait may be long: lines this thread gathered go out first. The
      // messages added so far are on their way already.
      lock.unlock();
      flushLogBatch();
      lock.lock();
      ++waiting_callers_;
      room_.wait(lock, [&] { return hasRoomFor(bytes); });
      --waiting_callers_;
    }
    Ring& ring = *rings_[ringFor(messages[i].Username, rings_.size())];
    // A ring that held messages, or that a thread stores from, has a thread
    // on its way. So a serving thread pays the system call of a wake only
    // for a ring that becomes ready while fewer steady threads are awake
    // than there are rings to store, or while the threads awake fall behind:
    // then one more takes a ring of its own. Woken under the lock or after
    // it, the thread finds the message once it has the lock.
    if (ring.count == 0 && !ring.claimed) ++ready_rings_;
    if (!sleepers_.empty() && ready_rings_ > 0 &&
        (awake_ < std::min(steady_threads_, ready_rings_ + claimed_rings_) || outstanding_ >= kBatch * awake_)) {
      Worker* worker = takeSleeper();
      if (wake_later)
        wake_later->push_back(worker);
      else
        worker->work.notify_one();
    }
    ring.push(std::move(messages[i]));
    ++outstanding_;
    outstanding_bytes_ += bytes;
  }
  // The caller's are topped up to what this hand-over took, and so never
  // outgrow what one hand-over takes.
  while (spares && spares->size() < count && !spare_texts_.empty()) {
    spare_text_bytes_ -= spare_texts_.back().capacity();
    spares->push_back(std::move(spare_texts_.back()));
    spare_texts_.pop_back();
  }
}

void StoringQueue::keepSpareTexts(std::vector<std::string>& texts) {
  while (!texts.empty() && spare_texts_.size() < kMaxSpareTexts &&
         spare_text_bytes_ + texts.back().capacity() <= kMaxSpareTextBytes) {
    spare_text_bytes_ += texts.back().capacity();
    spare_texts_.push_back(std::move(texts.back()));
    texts.pop_back();
  }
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

std::size_t StoringQueue::spareTexts() {
  std::lock_guard lock(mutex_);
  return spare_texts_.size();
}

void StoringQueue::runWorker(Worker& self) {
  // Named for an operator's `top -H` and for tests that look for it in /proc.
  pthread_setname_np(pthread_self(), kStoringThreadName);
  reserveDescriptor();
  std::vector<MessageEvent> batch;
  batch.reserve(kBatch);
  // The texts stored, emptied for the pool; what it has no room for is
  // freed at the next turn, outside the lock.
  std::vector<std::string> stored_texts;
  stored_texts.reserve(kBatch);
  const std::size_t local_capacity = std::string().capacity();  // a text that holds no buffer
  std::unique_lock lock(mutex_);
  ++started_workers_;
  room_.notify_all();
  for (;;) {
    Ring* ring = claimReadyRing();
    if (ring == nullptr) {
      if (stopping_) return;  // and nothing left that another thread does not store
      --awake_;
      self.woken = false;
      sleepers_.push_back(&self);
      self.work.wait(lock, [&] { return self.woken; });
      continue;
    }
    std::size_t batch_bytes = 0;
    while (ring->count > 0 && batch.size() < kBatch) {
      batch.push_back(ring->pop());
      batch_bytes += bytesOf(batch.back());
    }
    const std::size_t batch_size = batch.size();
    lock.unlock();
    stored_texts.clear();
    if (store_)
      for (MessageEvent& message : batch) store_(std::move(message));
    else
      appendMessages(batch.data(), batch.size());
    for (MessageEvent& message : batch) {
      std::string& text = message.Message;
      if (text.capacity() <= local_capacity || text.capacity() > kMaxSpareTextCapacity) continue;
      text.clear();
      stored_texts.push_back(std::move(text));
    }
    batch.clear();
    lock.lock();
    ring->claimed = false;
    --claimed_rings_;
    if (ring->count > 0) ++ready_rings_;  // this thread looks again at once
    outstanding_ -= batch_size;
    outstanding_bytes_ -= batch_bytes;
    keepSpareTexts(stored_texts);
    // Waking only when someone listens keeps the common case to one lock.
    if (waiting_callers_ > 0 || idle_waiters_ > 0) room_.notify_all();
  }
}
