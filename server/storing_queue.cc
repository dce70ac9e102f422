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
  notifyTakenThreads();
  std::vector<Worker*> woken;
  while (!sleepers_.empty()) woken.push_back(takeSleeper());
  return woken;
}

StoringQueue::Worker* StoringQueue::takeSleeper() {
  Worker* worker = sleepers_.back();
  sleepers_.pop_back();
  worker->woken = true;
  worker->notified.store(false, std::memory_order_relaxed);
  ++awake_;
  return worker;
}

StoringQueue::Ring* StoringQueue::claimReadyRing(bool storing_thread) {
  if (ready_rings_ == 0) return nullptr;
  for (std::size_t k = 0; k < rings_.size(); ++k) {
    std::size_t i = (next_ring_ + k) % rings_.size();
    Ring& ring = *rings_[i];
    if (ring.count == 0 || ring.claimed || (ring.for_storing_threads && !storing_thread)) continue;
    ring.claimed = true;
    if (storing_thread) ring.for_storing_threads = false;  // those messages are in its turn
    --ready_rings_;
    ++claimed_rings_;
    next_ring_ = (i + 1) % rings_.size();
    return &ring;
  }
  return nullptr;  // all are for storing threads (or, for one, not reached)
}

namespace {

// The memory that a message's texts hold: a large text may have the buffer
// of the body it was decoded from.
std::size_t bytesOf(const MessageEvent& message) { return message.Username.capacity() + message.Message.capacity(); }

// Moves the text of a stored message, emptied, to `texts` for the pool of
// spare texts, unless it holds no buffer or one too large to keep.
void takeTextForReuse(MessageEvent& message, std::vector<std::string>& texts) {
  static const std::size_t local_capacity = std::string().capacity();  // a text that holds no buffer
  std::string& text = message.Message;
  if (text.capacity() <= local_capacity || text.capacity() > StoringQueue::kMaxSpareTextCapacity) return;
  text.clear();
  texts.push_back(std::move(text));
}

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

void StoringQueue::Gathering::wakeOnlyIfStillNeeded() {
  if (to_wake_.empty()) return;
  {
    std::lock_guard lock(queue_.mutex_);
    // Lines left for the storing threads need one of them too: the thread
    // this pass took may be the one that writeLinesLater found no sleeper
    // for.
    if (queue_.ready_rings_ == 0 && queue_.lines_to_write_.empty() && !queue_.stopping_) {
      for (Worker* worker : to_wake_) {
        if (worker->notified.load(std::memory_order_relaxed)) continue;  // told by another, on its way
        worker->woken = false;
        --queue_.awake_;
        queue_.sleepers_.push_back(worker);
      }
      to_wake_.clear();
      return;
    }
  }
  wakeStoring();
}

void StoringQueue::Gathering::wakeForWhatItLeftUnstored() {
  bool left = false;
  for (std::uint64_t mark : left_in_rings_) left |= mark != 0;
  if (!left) return;
  std::lock_guard lock(queue_.mutex_);
  bool unstored = false;
  for (std::size_t i = 0; i < left_in_rings_.size(); ++i) {
    const Ring& ring = *queue_.rings_[i];
    unstored |= left_in_rings_[i] != 0 && !ring.claimed && ring.taken < left_in_rings_[i];
    left_in_rings_[i] = 0;
  }
  if (unstored) queue_.wakeForReadyRings();
}

void StoringQueue::writeLinesLater(std::string lines) {
  if (lines.empty()) return;
  std::lock_guard lock(mutex_);
  lines_to_write_ += lines;
  // A thread awake may be held by a slow file: one more is woken.
  if (!sleepers_.empty()) notify(*takeSleeper());
}

void StoringQueue::notifyTakenThreads() {
  for (auto& worker : workers_)
    if (worker->woken && !worker->notified.load(std::memory_order_relaxed)) notify(*worker);
}

bool StoringQueue::wantsAnotherThread() const {
  return !sleepers_.empty() && ready_rings_ > 0 &&
         (awake_ < std::min(steady_threads_, ready_rings_ + claimed_rings_) || outstanding_ >= kBatch * awake_);
}

void StoringQueue::wakeForReadyRings() {
  while (wantsAnotherThread()) notify(*takeSleeper());
}

std::size_t StoringQueue::storeHere(std::size_t max, std::vector<std::uint64_t>& left_in_rings) {
  if (store_) return 0;
  // The thread's own, kept from turn to turn.
  thread_local std::vector<MessageEvent> batch;
  thread_local std::vector<std::size_t> left;
  thread_local std::vector<std::string> stored_texts;
  left_in_rings.resize(rings_.size());
  std::unique_lock lock(mutex_);
  Ring* ring = claimReadyRing(false);
  if (ring == nullptr) {
    // Every ring that holds messages has a thread at it, or one woken for
    // it: nothing left here waits for a wake.
    std::fill(left_in_rings.begin(), left_in_rings.end(), 0);
    return 0;
  }
  while (ring->count > 0 && batch.size() < max) batch.push_back(ring->pop());
  lock.unlock();
  appendMessagesWithoutWaiting(batch.data(), batch.size(), left);
  std::size_t stored_bytes = 0;
  stored_texts.clear();
  for (std::size_t i = 0, next_left = 0; i < batch.size(); ++i) {
    if (next_left < left.size() && left[next_left] == i) {
      ++next_left;
      continue;
    }
    stored_bytes += bytesOf(batch[i]);
    takeTextForReuse(batch[i], stored_texts);
  }
  const std::size_t stored = batch.size() - left.size();
  lock.lock();
  for (auto i = left.rbegin(); i != left.rend(); ++i) ring->pushFront(std::move(batch[*i]));
  if (!left.empty()) ring->for_storing_threads = true;
  endTurn(*ring, stored, stored_bytes, stored_texts);
  if (!left.empty()) wakeForReadyRings();
  // Messages handed over while this thread stored are left in the ring.
  std::size_t index = 0;
  while (rings_[index].get() != ring) ++index;
  left_in_rings[index] = ring->count > 0 && !ring->for_storing_threads ? ring->taken + ring->count : 0;
  lock.unlock();
  batch.clear();
  return stored;
}

void StoringQueue::Gathering::wakeStoring() {
  // The messages were put in their rings under the lock, which a sleeping
  // thread takes before it looks: woken now, it finds them.
  for (Worker* worker : to_wake_) notify(*worker);
  to_wake_.clear();
}

bool StoringQueue::hasRoomFor(std::size_t bytes) const {
  return outstanding_ < bound_ && (outstanding_bytes_ == 0 || outstanding_bytes_ + bytes <= byte_bound_);
}

std::size_t StoringQueue::ringFor(const std::string& username, std::size_t rings) {
  return rings <= 1 ? 0 : std::hash<std::string>{}(username) % rings;
}

void StoringQueue::Ring::grow() {
  std::vector<MessageEvent> grown(std::max<std::size_t>(messages.size() * 2, 16));
  for (std::size_t k = 0; k < count; ++k) grown[k] = std::move(messages[(head + k) % messages.size()]);
  messages = std::move(grown);
  head = 0;
}

void StoringQueue::Ring::push(MessageEvent message) {
  if (count == messages.size()) grow();
  messages[(head + count) % messages.size()] = std::move(message);
  ++count;
}

void StoringQueue::Ring::pushFront(MessageEvent message) {
  if (count == messages.size()) grow();
  head = (head + messages.size() - 1) % messages.size();
  messages[head] = std::move(message);
  ++count;
  --taken;
}

MessageEvent StoringQueue::Ring::pop() {
  ++taken;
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
        for (Worker* worker : *wake_later) notify(*worker);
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
    if (wantsAnotherThread()) {
      Worker* worker = takeSleeper();
      if (wake_later)
        wake_later->push_back(worker);
      else
        notify(*worker);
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
  notifyTakenThreads();  // one taken by a hand-over whose wake is still to come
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
  std::unique_lock lock(mutex_);
  ++started_workers_;
  room_.notify_all();
  for (;;) {
    if (!lines_to_write_.empty()) {
      // Held by the console, it is on its way to no ring meanwhile: a
      // hand-over wakes another for its messages.
      std::string lines = std::exchange(lines_to_write_, {});
      --awake_;
      lock.unlock();
      writeFormattedLines(lines);
      lock.lock();
      ++awake_;
      continue;
    }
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
    for (MessageEvent& message : batch) takeTextForReuse(message, stored_texts);
    batch.clear();
    lock.lock();
    endTurn(*ring, batch_size, batch_bytes, stored_texts);  // this thread looks again at once
  }
}

void StoringQueue::endTurn(Ring& ring, std::size_t stored, std::size_t stored_bytes, std::vector<std::string>& texts) {
  ring.claimed = false;
  --claimed_rings_;
  if (ring.count > 0) ++ready_rings_;
  outstanding_ -= stored;
  outstanding_bytes_ -= stored_bytes;
  keepSpareTexts(texts);
  // Waking only when someone listens keeps the common case to one lock.
  if (waiting_callers_ > 0 || idle_waiters_ > 0) room_.notify_all();
}
