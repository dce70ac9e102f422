#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "wire/message.h"

// The small pool of threads that stores received messages, kept apart from
// the threads that serve connections so that no reply waits for a file. At
// most `bound` messages, holding at most `byte_bound` bytes of text, are
// outstanding (waiting or being stored); a caller of `store` beyond that
// waits for room, so a disk slower than the network holds back the replies
// instead of piling up messages in memory. A message larger than
// `byte_bound` is taken when nothing else is outstanding, alone.
//
// Each file's messages go to one ring of the pool, chosen by the username
// that names the file, and a ring is stored by one thread at a time, which
// takes its messages oldest first: a file's lines are written in the order
// they were handed over, which for one connection is the order sent, and the
// messages of one file meet in one turn. There are as many rings as threads.
// Two threads store while they keep up; the others wake only while messages
// pile up (many files, where a turn finds little to write together), and
// sleep again once the rings run dry. The bounds hold for all threads
// together.
//
// A thread that serves connections may store a ring's messages itself when
// it has nothing else to do (Gathering::storeHere), into the files that take
// them without waiting; the others stay for the storing threads. A loop
// that keeps up then wakes no storing thread at all.
class StoringQueue {
  struct Ring;
  struct Worker;

 public:
  // Stores one message, for tests. Without one, the messages a thread takes
  // at one turn are stored together (appendMessages in
  // server/message_log.h).
  using StoreFunction = std::function<void(MessageEvent)>;

  // What each storing thread is called (at most 15 bytes, as Linux keeps).
  static constexpr const char* kStoringThreadName = "vorn-storing";
  static constexpr std::size_t kDefaultBound = 65536;
  // 64 MiB: far more than a disk that keeps up ever has waiting, small
  // enough for a server held back by its disk to stay in memory, and for
  // what waits when the server ends to be stored well within a second where
  // new page-cache pages come at a few hundred MB/s.
  static constexpr std::size_t kDefaultByteBound = std::size_t{64} << 20;

  // Returns once every thread runs and holds what it needs (see
  // reserveDescriptor in server/message_log.h).
  StoringQueue(std::size_t threads, std::size_t bound = kDefaultBound,
               StoreFunction store = {}, std::size_t byte_bound = kDefaultByteBound);
  ~StoringQueue();  // stores everything handed over, then stops the threads
  StoringQueue(const StoringQueue&) = delete;
  StoringQueue& operator=(const StoringQueue&) = delete;

  // Hands one message to the pool; waits while the pool is at its bound.
  void store(MessageEvent message);

  // Messages gathered to be handed over together, at one turn of the pool's
  // lock: an event loop gathers the messages of a pass and hands them over
  // at its end. The bound is looked at then, once for all of them.
  class Gathering {
   public:
    explicit Gathering(StoringQueue& queue) : queue_(queue) {}
    ~Gathering() = default;  // what is still gathered is dropped: hand it over first
    Gathering(const Gathering&) = delete;
    Gathering& operator=(const Gathering&) = delete;

    void gather(MessageEvent message) { messages_.push_back(std::move(message)); }
    // An empty string to decode a message's text into: most often the
    // buffer of a text already stored, so that a message costs no
    // allocation where it is received and no free where it is stored.
    std::string spareText() {
      if (spare_texts_.empty()) return {};
      std::string text = std::move(spare_texts_.back());
      spare_texts_.pop_back();
      return text;
    }
    // Lets go of the spare texts, of this thread and of the pool, once the
    // loop has gone quiet.
    void dropSpareTexts();
    // Hands over what has been gathered, in order; waits while the pool is
    // at its bound.
    void handOver() {
      handOverUnwoken();
      wakeStoring();
    }
    // The same, but a storing thread that sleeps is woken only by the
    // wakeStoring that must follow, so that the wake, a system call that
    // costs more than the rest of a small pass, can come after the replies.
    void handOverUnwoken();
    void wakeStoring();
    // For a thread that serves connections and stores here (storeHere)
    // when it has nothing else to do, after handOverUnwoken: the threads
    // that hand-over took to wake are woken only if a ring still holds
    // messages and no thread stores from it, or lines wait to be written
    // (writeLinesLater); otherwise they sleep on, as if
    // never taken. So a loop that runs dry between small passes stores its
    // own messages, and no storing thread wakes to take a CPU from the
    // loops. Called before the loop waits for anything; a pass that does
    // not run dry wakes them at its next end (wakeStoring).
    void wakeOnlyIfStillNeeded();
    // What storeHere left in a ring it stored from (messages handed over
    // meanwhile, by any thread) is stored by the next storeHere that finds
    // it, or by the thread that claims the ring: for a caller stopped before
    // the rings are empty by work of its own, this wakes threads for it, as
    // a hand-over would, if neither has come yet. A loop calls it at the
    // end of each pass.
    void wakeForWhatItLeftUnstored();
    // Stores up to `max` messages of one ring that holds messages and no
    // thread stores from, here, without waiting for a file: those that would
    // (not a regular file, or one a storing thread is at) go back to the
    // front of their ring for a storing thread, which is woken for them.
    // Gives how many it took from the ring and did not give back; 0 when no
    // ring was to be had, or nothing in it could be stored here. Stores
    // nothing in a pool with its own store function.
    std::size_t storeHere(std::size_t max) { return queue_.storeHere(max, left_in_rings_); }
    // Has a storing thread write `lines`, console lines already formatted:
    // those of what storeHere failed to store, which the console could not
    // take at once. The thread that stored waits for no console.
    void writeLinesLater(std::string lines) { queue_.writeLinesLater(std::move(lines)); }

   private:
    StoringQueue& queue_;
    std::vector<MessageEvent> messages_;
    std::vector<Worker*> to_wake_;
    std::vector<std::string> spare_texts_;  // taken from the pool at each hand-over
    // For each ring that storeHere left messages in: how many messages the
    // ring will have given out once those are taken too; 0 for none.
    std::vector<std::uint64_t> left_in_rings_;
  };

  // Waits until every message handed over so far has been stored.
  void waitUntilIdle();

  // For tests: how many callers of `store` are waiting for room now.
  std::size_t waitingCallers();
  // For tests: how many texts of stored messages wait to be decoded into.
  std::size_t spareTexts();

  // The texts of stored messages that are kept for new messages: at most
  // so many, each of at most so many bytes, and together at most so many.
  // Past these a text is freed as before.
  static constexpr std::size_t kMaxSpareTexts = 1024;
  static constexpr std::size_t kMaxSpareTextCapacity = 16 * 1024;
  static constexpr std::size_t kMaxSpareTextBytes = std::size_t{1} << 20;

  // Which of `rings` rings holds the messages of `username`.
  static std::size_t ringFor(const std::string& username, std::size_t rings);
  // The threads that store while they keep up; the rest help only when the
  // messages waiting pass kBatch for each thread awake.
  static constexpr std::size_t kSteadyThreads = 2;

 private:
  // A worker takes up to this many messages per turn of the lock. Those of
  // one file go out with one open, one write and one close: a worker that
  // fell behind catches up in few and large writes.
  static constexpr std::size_t kBatch = 256;

  // The messages waiting for the files of one ring, oldest first, in a ring
  // buffer that only grows, so that handing messages over allocates nothing
  // once it has grown to fit. Guarded by mutex_.
  struct Ring {
    std::vector<MessageEvent> messages;
    std::size_t head = 0;
    std::size_t count = 0;
    bool claimed = false;  // a thread is storing from it
    std::uint64_t taken = 0;  // messages given out to be stored, ever
    // It holds messages that a thread which must not wait could not store:
    // only a storing thread takes it.
    bool for_storing_threads = false;
    void push(MessageEvent message);
    void pushFront(MessageEvent message);
    MessageEvent pop();

   private:
    void grow();
  };
  // One storing thread, as the others see it. Guarded by mutex_.
  struct Worker {
    bool woken = false;            // taken off sleepers_ by whoever woke it
    // Told to wake since it was taken off sleepers_. A thread taken by a
    // hand-over and not yet told may be given back (wakeOnlyIfStillNeeded);
    // one told is on its way. Set under mutex_, or by the hand-over that
    // took it.
    std::atomic<bool> notified = false;
    std::condition_variable work;  // woken, or stopping
  };
  // Tells `worker`, taken off sleepers_, to wake.
  static void notify(Worker& worker) {
    worker.notified.store(true, std::memory_order_relaxed);
    worker.work.notify_one();
  }
  // Under mutex_: tells every thread taken off sleepers_ and not yet told,
  // for a caller that waits for what they store.
  void notifyTakenThreads();

  void runWorker(Worker& self);
  // Adds `count` messages in order, moving them; waits for room for each
  // one that does not fit. The threads that need waking are woken, or,
  // given `wake_later`, added to it for the caller to wake; they are woken
  // before any wait for room, since only they make it.
  // Given `spares`, spare texts are moved to it, at the same turn of the
  // lock, until it holds `count`.
  void add(MessageEvent* messages, std::size_t count, std::vector<Worker*>* wake_later = nullptr,
           std::vector<std::string>* spares = nullptr);
  std::size_t storeHere(std::size_t max, std::vector<std::uint64_t>& left_in_rings);
  void writeLinesLater(std::string lines);
  // Under mutex_: the claim of `ring` ends after a turn that stored
  // `stored` messages holding `stored_bytes`; `texts`, theirs, go to the
  // pool as far as it takes them.
  void endTurn(Ring& ring, std::size_t stored, std::size_t stored_bytes, std::vector<std::string>& texts);
  // Under mutex_: whether a sleeping thread is to wake for the rings that
  // hold messages and no thread stores from (see add).
  bool wantsAnotherThread() const;
  // Under mutex_: wakes sleeping threads for those rings, as a hand-over
  // would have woken them.
  void wakeForReadyRings();
  // Keeps what it can of the texts in `texts`, moving them out; the rest
  // stay there. Under mutex_.
  void keepSpareTexts(std::vector<std::string>& texts);
  bool hasRoomFor(std::size_t bytes) const;  // under mutex_
  // Under mutex_: a ring that holds messages and no thread stores from,
  // now claimed by the caller; or none. The look starts after the ring
  // claimed last, so that every ring has its turn. Only a storing thread
  // is given a ring for storing threads.
  Ring* claimReadyRing(bool storing_thread = true);
  // Under mutex_: takes a sleeping thread off sleepers_ and counts it awake;
  // the caller wakes it, under the lock or after it.
  Worker* takeSleeper();
  // Under mutex_: every thread is to look again, and end once nothing is
  // left for it.
  std::vector<Worker*> wakeAllToStop();

  const std::size_t bound_;
  const std::size_t byte_bound_;
  const StoreFunction store_;
  // One lock for all rings: the bounds are shared, and a caller takes it
  // once per hand-over whatever the threads its messages go to.
  std::mutex mutex_;
  std::condition_variable room_;  // a message finished: room, maybe idle
  std::vector<std::unique_ptr<Ring>> rings_;
  std::vector<std::unique_ptr<Worker>> workers_;  // one per thread
  std::size_t steady_threads_;
  std::vector<Worker*> sleepers_;  // the last to sleep is woken first
  std::size_t awake_ = 0;          // threads not in sleepers_
  std::size_t ready_rings_ = 0;    // holding messages, not claimed
  std::size_t claimed_rings_ = 0;
  std::size_t next_ring_ = 0;      // where claimReadyRing looks first
  std::size_t outstanding_ = 0;  // waiting plus being stored, in all rings
  std::size_t outstanding_bytes_ = 0;  // their texts' memory
  std::size_t waiting_callers_ = 0;  // in store, waiting for room
  std::size_t idle_waiters_ = 0;     // in waitUntilIdle
  std::size_t started_workers_ = 0;
  std::vector<std::string> spare_texts_;  // empty, their buffers kept
  std::size_t spare_text_bytes_ = 0;      // their capacity
  std::string lines_to_write_;            // for a storing thread (writeLinesLater)
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
