#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "wire/message.h"

// The small pool of threads that stores received messages, kept apart from
// the threads that serve connections so that no reply waits for a file. At
// most `bound` messages, holding at most `byte_bound` bytes of text, are
// outstanding (waiting or being stored); a caller of `store` beyond that
// waits for room, so a disk slower than the network holds back the replies
// instead of piling up messages in memory. A message larger than
// `byte_bound` is taken when nothing else is outstanding, alone.
class StoringQueue {
 public:
  // Stores one message, for tests. Without one, the messages a thread takes
  // at one turn are stored together (appendMessages in
  // server/message_log.h).
  using StoreFunction = std::function<void(MessageEvent)>;

  static constexpr std::size_t kDefaultBound = 65536;
  // A quarter of a GiB: far more than a disk that keeps up ever has waiting,
  // small enough for a server held back by its disk to stay in memory.
  static constexpr std::size_t kDefaultByteBound = std::size_t{256} << 20;

  // Returns once every thread runs and holds what it needs (see
  // reserveDescriptor in server/message_log.h).
  StoringQueue(std::size_t threads, std::size_t bound = kDefaultBound,
               StoreFunction store = {}, std::size_t byte_bound = kDefaultByteBound);
  ~StoringQueue();  // stores everything handed over, then stops the threads
  StoringQueue(const StoringQueue&) = delete;
  StoringQueue& operator=(const StoringQueue&) = delete;

  // Hands one message to the pool; waits while the pool is at its bound. On
  // a thread that gathers (see Gathering), the message waits with the others
  // of that thread until handOverGathered.
  void store(MessageEvent message);

  // While a Gathering lives on a thread, the messages that thread stores are
  // gathered and handed over together by handOverGathered, at one turn of
  // the pool's lock: an event loop hands over the messages of a pass at its
  // end. The bound is looked at then, once for all of them.
  class Gathering {
   public:
    Gathering();
    ~Gathering();  // what is still gathered is dropped: call handOverGathered first
    Gathering(const Gathering&) = delete;
    Gathering& operator=(const Gathering&) = delete;
  };
  void handOverGathered();

  // Waits until every message handed over so far has been stored.
  void waitUntilIdle();

  // For tests: how many callers of `store` are waiting for room now.
  std::size_t waitingCallers();

 private:
  // A worker takes up to this many messages per turn of the lock.
  static constexpr std::size_t kBatch = 32;

  void runWorker();
  // Adds `count` messages in order, moving them; waits for room for each
  // one that does not fit.
  void add(MessageEvent* messages, std::size_t count);
  bool hasRoomFor(std::size_t bytes) const;  // under mutex_

  const std::size_t bound_;
  const std::size_t byte_bound_;
  const StoreFunction store_;
  std::mutex mutex_;
  std::condition_variable work_;  // a message arrived, or stopping
  std::condition_variable room_;  // a message finished: room, maybe idle
  // The messages waiting, oldest first, in a ring that only grows, so that
  // handing messages over allocates nothing once it has grown to fit.
  std::vector<MessageEvent> ring_;
  std::size_t ring_head_ = 0;
  std::size_t ring_count_ = 0;
  std::size_t outstanding_ = 0;  // waiting plus being stored
  std::size_t outstanding_bytes_ = 0;  // their texts' memory
  std::size_t waiting_callers_ = 0;  // in store, waiting for room
  std::size_t idle_waiters_ = 0;     // in waitUntilIdle
  std::size_t sleeping_workers_ = 0;
  std::size_t started_workers_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
