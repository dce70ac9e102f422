// The storing pool and the handler in front of it: what reaches the pool, and
// how the bound on waiting messages holds the handler back.

#include "server/storing_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/console_log.h"
#include "server/event_loop.h"
#include "server/handler.h"
#include "test/support/console_capture.h"
#include "test/support/count_of.h"
#include "test/support/eventually.h"
#include "test/support/process.h"
#include "test/support/stamps.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

// A store function that records what it is given, "username:message" with
// the first 8 bytes of the message, in the order stored. While held it
// blocks every storing thread, or lets through only as many messages as it
// was allowed. A test that fails before it releases the store would
// otherwise leave the queue's end waiting for ever.
class HeldStore {
 public:
  StoringQueue::StoreFunction function() {
    return [this](MessageEvent message) {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, 10s, [this] { return allowed_ > 0; })) ADD_FAILURE() << "the store was never released";
      if (allowed_ != kAll && allowed_ > 0) --allowed_;
      stored_.push_back(message.Username + ":" + message.Message.substr(0, 8));
      changed_.notify_all();
    };
  }
  void hold() { set(0); }
  void release() { set(kAll); }
  void allow(std::size_t count) {
    std::lock_guard lock(mutex_);
    allowed_ += count;
    changed_.notify_all();
  }
  std::vector<std::string> stored() {
    std::lock_guard lock(mutex_);
    return stored_;
  }

 private:
  static constexpr std::size_t kAll = std::size_t(-1);
  void set(std::size_t allowed) {
    std::lock_guard lock(mutex_);
    allowed_ = allowed;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t allowed_ = kAll;
  std::vector<std::string> stored_;
};

using test::eventually;

// Every handler test logs into a string. The tests read it only while no
// other thread can be logging.
class HandlerLog : public test::ConsoleCapture {};

using test::countOf;

TEST(StoringQueue, StoresEveryMessageHandedOver) {
  HeldStore store;
  std::vector<std::string> expected;
  {
    StoringQueue queue(3, 8, store.function());
    for (int i = 0; i < 100; ++i) {
      queue.store({"ada", std::to_string(i)});
      expected.push_back("ada:" + std::to_string(i));
    }
    queue.waitUntilIdle();
    EXPECT_EQ(store.stored().size(), 100u);
  }
  EXPECT_THAT(store.stored(), testing::UnorderedElementsAreArray(expected));
}

// Messages of one name used to go to whichever thread was free, so a later
// one could be stored while a thread held back by a slow file still held an
// earlier one. Here four serving threads hand over passes of messages for
// names of their own to four storing threads, whose store is now and then
// slow, enough for the messages to pile up and wake the threads beyond the
// steady two: each name's messages are stored in the order handed over, and
// never two of them at once, whichever threads take its ring from turn to
// turn.
TEST(StoringQueue, OneNamesMessagesAreStoredInTheOrderHandedOver) {
  constexpr int kServers = 4, kNamesEach = 3, kMessages = 400;
  constexpr std::size_t kThreads = 4;
  std::mutex mutex;
  std::map<std::string, std::vector<int>> stored;
  std::set<std::string> being_stored;
  std::vector<std::string> overlapping;
  std::set<std::size_t> rings_used;
  {
    StoringQueue queue(kThreads, 4096, [&](MessageEvent message) {
      {
        std::lock_guard lock(mutex);
        if (!being_stored.insert(message.Username).second) overlapping.push_back(message.Username);
      }
      int number = std::stoi(message.Message);
      if (number % 7 == 0) std::this_thread::sleep_for(100us);  // a slow file
      std::lock_guard lock(mutex);
      being_stored.erase(message.Username);
      stored[message.Username].push_back(number);
    });
    std::vector<std::thread> servers;
    for (int s = 0; s < kServers; ++s)
      servers.emplace_back([&, s] {
        StoringQueue::Gathering gathering(queue);
        for (int m = 0; m < kMessages;) {
          // A pass holds a few messages of each name, as a loop's pass holds
          // those of several connections.
          for (int end = std::min(kMessages, m + 1 + m % 5); m < end; ++m)
            for (int n = 0; n < kNamesEach; ++n) gathering.gather({"s" + std::to_string(s) + "n" + std::to_string(n), std::to_string(m)});
          gathering.handOver();
        }
      });
    for (auto& server : servers) server.join();
    queue.waitUntilIdle();
  }
  for (int s = 0; s < kServers; ++s)
    for (int n = 0; n < kNamesEach; ++n) rings_used.insert(StoringQueue::ringFor("s" + std::to_string(s) + "n" + std::to_string(n), kThreads));
  ASSERT_GT(rings_used.size(), 2u) << "the names must spread over the rings";
  std::vector<int> in_order(kMessages);
  for (int m = 0; m < kMessages; ++m) in_order[m] = m;
  ASSERT_EQ(stored.size(), std::size_t{kServers * kNamesEach});
  for (const auto& [name, numbers] : stored) EXPECT_EQ(numbers, in_order) << name;
  EXPECT_THAT(overlapping, testing::IsEmpty()) << "two threads stored one name's messages at once";
}

// Two threads store while they keep up: a few messages for every ring wake
// no more than two, however slow the files. Once messages pile up the others
// wake, each to a ring of its own, even while the two are still held.
TEST(StoringQueue, TheThreadsBeyondTheSteadyTwoWakeOnlyWhileMessagesPileUp) {
  constexpr std::size_t kThreads = 4;
  std::mutex mutex;
  std::condition_variable changed;
  bool held = true;
  std::set<std::thread::id> in_store;
  std::size_t most_at_once = 0;
  StoringQueue queue(kThreads, 65536, [&](MessageEvent) {
    std::unique_lock lock(mutex);
    in_store.insert(std::this_thread::get_id());
    most_at_once = std::max(most_at_once, in_store.size());
    changed.notify_all();
    changed.wait(lock, [&] { return !held; });
    in_store.erase(std::this_thread::get_id());
  });
  auto storingAtOnce = [&] {
    std::lock_guard lock(mutex);
    return most_at_once;
  };
  // One name for each ring.
  std::vector<std::string> names;
  for (std::size_t ring = 0; ring < kThreads; ++ring) {
    std::string name = "n";
    while (StoringQueue::ringFor(name, kThreads) != ring) name += "n";
    names.push_back(name);
  }
  StoringQueue::Gathering pass(queue);
  for (const std::string& name : names) pass.gather({name, "few"});
  pass.handOver();
  EXPECT_TRUE(eventually([&] { return storingAtOnce() == 2; }));
  std::this_thread::sleep_for(50ms);  // time for a third thread to be wrongly woken
  EXPECT_EQ(storingAtOnce(), 2u) << "a few messages woke more than the steady threads";

  for (int i = 0; i < 4 * 256; ++i) pass.gather({names[i % names.size()], "pile " + std::to_string(i)});
  pass.handOver();
  EXPECT_TRUE(eventually([&] { return storingAtOnce() == kThreads; })) << "the messages piled up and no thread helped";
  {
    std::lock_guard lock(mutex);
    held = false;
    changed.notify_all();
  }
  queue.waitUntilIdle();
}

TEST(StoringQueue, EndingTheQueueStoresWhatIsLeftFirst) {
  HeldStore store;
  store.hold();
  std::thread releaser;
  {
    StoringQueue queue(1, 16, store.function());
    for (int i = 0; i < 5; ++i) queue.store({"ada", std::to_string(i)});
    releaser = std::thread([&store] { store.release(); });
  }  // waits for the five
  releaser.join();
  EXPECT_EQ(store.stored().size(), 5u);
}

TEST(StoringQueue, ACallerWaitsAtTheBoundUntilAMessageIsStored) {
  HeldStore store;
  store.hold();
  StoringQueue queue(1, 2, store.function());
  queue.store({"a", "1"});  // taken by the one thread, which is held
  queue.store({"a", "2"});  // waits for it
  std::atomic<bool> third_returned = false;
  std::thread caller([&] {
    queue.store({"a", "3"});
    third_returned = true;
  });
  ASSERT_TRUE(eventually([&] { return queue.waitingCallers() == 1; }, 5s));
  EXPECT_FALSE(third_returned);
  store.release();
  caller.join();
  queue.waitUntilIdle();
  EXPECT_THAT(store.stored(), UnorderedElementsAre("a:1", "a:2", "a:3"));
  EXPECT_EQ(queue.waitingCallers(), 0u);
}

// Texts of 1,000 bytes under a bound of 2,500 bytes: two are outstanding at
// most. The bound counts the memory the texts hold, their capacity.
constexpr std::size_t kByteBound = 2500;
MessageEvent textOf(const std::string& name, std::size_t size) {
  std::string text(size, '.');  // a capacity of `size`, where appending could give more
  text.replace(0, name.size(), name);
  return {"a", std::move(text)};
}

TEST(StoringQueue, ACallerWaitsWhileTheTextsOutstandingWouldPassTheByteBound) {
  HeldStore store;
  store.hold();
  StoringQueue queue(1, 100, store.function(), kByteBound);
  queue.store(textOf("1", 1000));  // being stored
  queue.store(textOf("2", 1000));  // waiting
  std::atomic<bool> third_returned = false;
  std::thread caller([&] {
    queue.store(textOf("3", 1000));
    third_returned = true;
  });
  ASSERT_TRUE(eventually([&] { return queue.waitingCallers() == 1; }, 5s));
  EXPECT_FALSE(third_returned);
  store.allow(3);
  caller.join();
  queue.waitUntilIdle();
  EXPECT_THAT(store.stored(), testing::ElementsAre("a:1.......", "a:2.......", "a:3......."));
}

// A message larger than the whole bound waits until nothing else is
// outstanding, and then is taken alone: the next waits for it.
TEST(StoringQueue, AMessageLargerThanTheByteBoundIsTakenAlone) {
  HeldStore store;
  store.hold();
  StoringQueue queue(1, 100, store.function(), kByteBound);
  queue.store(textOf("small 1", 1000));
  std::thread large([&] { queue.store(textOf("large", 5000)); });
  ASSERT_TRUE(eventually([&] { return queue.waitingCallers() == 1; }, 5s));
  store.allow(1);
  large.join();  // taken once the small one is stored
  std::thread after([&] { queue.store(textOf("small 2", 1000)); });
  ASSERT_TRUE(eventually([&] { return queue.waitingCallers() == 1; }, 5s));
  store.allow(2);
  after.join();
  queue.waitUntilIdle();
  EXPECT_THAT(store.stored(), testing::ElementsAre("a:small 1.", "a:large...", "a:small 2."));
}

// Messages gathered in one pass are handed over as far as they fit; those
// are stored while the rest waits for room, in the order gathered.
TEST(StoringQueue, AGatheredPassBeyondTheByteBoundIsHandedOverAsRoomComes) {
  HeldStore store;
  store.hold();
  StoringQueue queue(1, 100, store.function(), kByteBound);
  std::atomic<bool> handed_over = false;
  std::thread loop([&] {
    StoringQueue::Gathering pass(queue);
    for (const char* name : {"1", "2", "3", "4"}) pass.gather(textOf(name, 1000));
    pass.handOver();
    handed_over = true;
  });
  ASSERT_TRUE(eventually([&] { return queue.waitingCallers() == 1; }, 5s));
  EXPECT_FALSE(handed_over);
  store.allow(4);
  loop.join();
  queue.waitUntilIdle();
  EXPECT_THAT(store.stored(), testing::ElementsAre("a:1.......", "a:2.......", "a:3.......", "a:4......."));
}

// An event loop hands its pass over without waking the storing threads, and
// wakes them after its replies. A hand-over that must wait for room wakes
// them itself first: room comes only from them.
TEST(StoringQueue, APassHandedOverUnwokenWakesItsThreadBeforeItWaitsForRoom) {
  std::atomic<int> stored = 0;
  StoringQueue queue(1, 1, [&](MessageEvent) { ++stored; });
  // Once idle, the storing thread sleeps: it waits under the lock that
  // waitUntilIdle takes.
  queue.store({"a", "0"});
  queue.waitUntilIdle();
  StoringQueue::Gathering pass(queue);
  for (const char* text : {"1", "2", "3"}) pass.gather({"a", text});
  std::atomic<bool> handed_over = false;
  std::thread loop([&] {
    pass.handOverUnwoken();
    handed_over = true;
  });
  if (!eventually([&] { return handed_over.load(); }, 60s)) {
    ADD_FAILURE() << "the hand-over waits for room that only the thread it did not wake can make";
    std::_Exit(1);  // that thread sleeps for good, and the loop waits for it
  }
  loop.join();
  pass.wakeStoring();
  queue.waitUntilIdle();
  EXPECT_EQ(stored, 4);
}

// A loop that stores its pass itself gives back the thread its hand-over
// took to wake, which the next hand-over can take again; one it did not
// store has that thread woken. A thread taken and never woken is woken for
// whoever waits for the pool to be idle.
TEST(StoringQueue, AThreadAPassTookIsGivenBackWhenThePassWasStoredHere) {
  test::ScratchDir dir;
  StoringQueue queue(1);
  queue.store({"ada", "0"});
  queue.waitUntilIdle();  // the thread sleeps now
  StoringQueue::Gathering pass(queue);
  pass.gather({"ada", "1"});
  pass.handOverUnwoken();
  EXPECT_EQ(pass.storeHere(64), 1u);
  EXPECT_EQ(test::readFile("ada.messages.log"), "0\n1\n");
  pass.wakeOnlyIfStillNeeded();
  pass.gather({"ada", "2"});
  pass.handOverUnwoken();
  pass.wakeOnlyIfStillNeeded();  // not stored here: woken
  EXPECT_TRUE(eventually([] { return test::readFile("ada.messages.log") == "0\n1\n2\n"; }, 20s))
      << "the thread was not given back, so the hand-over took none to wake";
  pass.gather({"ada", "3"});
  pass.handOverUnwoken();
  std::atomic<bool> idle = false;
  std::thread waiter([&] {
    queue.waitUntilIdle();
    idle = true;
  });
  if (!eventually([&] { return idle.load(); }, 60s)) {
    ADD_FAILURE() << "waitUntilIdle waits for a thread that was taken and never woken";
    std::_Exit(1);
  }
  waiter.join();
  EXPECT_EQ(test::readFile("ada.messages.log"), "0\n1\n2\n3\n");
}

// What a serving thread stores here lands at once, on its own thread; what
// would wait (a FIFO nobody reads) goes back to its ring, first, for a
// storing thread, which is woken for it and then stores it in order with
// what came after.
TEST(StoringQueue, AServingThreadStoresHereAndLeavesWhatWouldWaitToAStoringThread) {
  test::ScratchDir dir;
  ASSERT_EQ(::mkfifo("held.messages.log", 0644), 0);
  StoringQueue queue(1);  // one ring: every name meets in it
  StoringQueue::Gathering pass(queue);
  for (const char* text : {"1", "2"}) pass.gather({"held", text});
  for (const char* text : {"a", "b", "c"}) pass.gather({"ada", text});
  pass.handOverUnwoken();
  EXPECT_EQ(pass.storeHere(64), 3u);
  EXPECT_EQ(test::readFile("ada.messages.log"), "a\nb\nc\n");
  EXPECT_EQ(pass.storeHere(64), 0u) << "the ring is for storing threads now";
  pass.wakeOnlyIfStillNeeded();
  pass.gather({"held", "3"});
  pass.handOverUnwoken();
  pass.wakeOnlyIfStillNeeded();
  // The storing thread waits in the open of the FIFO until it is read.
  // Read and write ends at once: no end of file between two of its opens.
  int fifo = ::open("held.messages.log", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  std::string held;
  eventually([&] {
    char buffer[64];
    for (ssize_t n; (n = ::read(fifo, buffer, sizeof buffer)) > 0;) held.append(buffer, static_cast<std::size_t>(n));
    return held.size() >= 6;
  }, 20s);
  ::close(fifo);
  EXPECT_EQ(held, "1\n2\n3\n");
  queue.waitUntilIdle();
}

// Serving threads that store here between their passes, and storing threads
// woken for what they leave, take turns at the same rings: each name's
// lines are still in the order handed over.
TEST(StoringQueue, StoringHereBesideTheStoringThreadsKeepsEachNamesOrder) {
  test::ScratchDir dir;
  constexpr int kServers = 4, kNamesEach = 3, kMessages = 300;
  {
    StoringQueue queue(2);
    std::vector<std::thread> servers;
    for (int s = 0; s < kServers; ++s)
      servers.emplace_back([&, s] {
        StoringQueue::Gathering pass(queue);
        for (int m = 0; m < kMessages;) {
          for (int end = std::min(kMessages, m + 1 + m % 4); m < end; ++m)
            for (int n = 0; n < kNamesEach; ++n)
              pass.gather({"s" + std::to_string(s) + "n" + std::to_string(n), std::to_string(m)});
          // The threads the last pass took and did not settle are woken at
          // this hand-over, as at the end of a loop's pass.
          pass.wakeStoring();
          pass.handOverUnwoken();
          // Now and then a dry moment, stopped or not by the loop's own work;
          // now and then a pass that is not.
          if (m % 3 != 0) pass.storeHere(1 + m % 5);
          pass.wakeForWhatItLeftUnstored();
          if (m % 2 == 0) pass.wakeOnlyIfStillNeeded();
        }
        pass.wakeStoring();
      });
    for (auto& server : servers) server.join();
    queue.waitUntilIdle();
  }
  std::string in_order;
  for (int m = 0; m < kMessages; ++m) in_order += std::to_string(m) + "\n";
  for (int s = 0; s < kServers; ++s)
    for (int n = 0; n < kNamesEach; ++n) {
      std::string name = "s" + std::to_string(s) + "n" + std::to_string(n);
      EXPECT_EQ(test::readFile(name + ".messages.log"), in_order) << name;
    }
}

// A loop whose console was busy when it had the error lines of what it
// stored leaves them to the storing threads. Here the loop's own hand-over
// had taken the one thread to wake, so none was asleep to be woken for the
// lines; storing everything itself, the loop then gave that thread back, and
// the lines waited for a wake that never came. The console is a pipe.
TEST(StoringQueue, LinesLeftWhileAPassHeldTheOnlyThreadAreWritten) {
  test::ScratchDir dir;
  const std::string kLine = "2026/12/25 10:00:00 write ada.messages.log: No space left on device\n";
  std::string written;
  {
    test::StandardErrorOnPipe console;
    ASSERT_TRUE(console.ready());
    StoringQueue queue(1);
    queue.store({"ada", "0"});
    queue.waitUntilIdle();  // the thread sleeps now
    StoringQueue::Gathering pass(queue);
    pass.gather({"ada", "1"});
    pass.handOverUnwoken();
    EXPECT_EQ(pass.storeHere(64), 1u);
    pass.writeLinesLater(kLine);
    pass.wakeOnlyIfStillNeeded();
    eventually([&] {
      written += console.drain();
      return written.size() >= kLine.size();
    }, 20s);
  }  // a stopping pool writes what is left: too late for the test
  EXPECT_EQ(written, kLine);
  EXPECT_EQ(test::readFile("ada.messages.log"), "0\n1\n");
}

// Lines a loop could not write at once for what it stored (the errors of a
// failed store) are written by a storing thread, woken for them.
TEST_F(HandlerLog, LinesHandedToTheStoringThreadsAreWrittenByOne) {
  std::atomic<int> stored = 0;
  StoringQueue queue(1, 64, [&](MessageEvent) { ++stored; });
  queue.waitUntilIdle();  // the thread sleeps now
  StoringQueue::Gathering pass(queue);
  const std::string kLine = "2026/12/25 10:00:00 write ada.messages.log: No space left on device\n";
  pass.writeLinesLater(kLine);
  // The one thread writes the lines before it stores what comes after them:
  // once that is stored, nothing is logging.
  queue.store({"ada", "after"});
  queue.waitUntilIdle();
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(captured(), kLine);
}

TEST_F(HandlerLog, HandlerHandsOverADecodedCopyAndLogsTheReceipt) {
  struct Case {
    std::string body;
    std::string stored;    // "username:message"
    std::string receipt;   // the lines as withoutStamps gives them
  } const kCases[] = {
      {R"({"username":"ada","message":"hi"})", "ada:hi", "Received new message from client! Username: ada\n"},
      {"", ":", "Received new message from client! Username: \n"},
      {"not json", ":", "Received new message from client! Username: \n"},
      {R"({"username":"ada","message":"cut)", ":", "Received new message from client! Username: \n"},
      {R"({"USERNAME":"bo","Message":"case","extra":1})", "bo:case", "Received new message from client! Username: bo\n"},
      {R"({"username":"a\nb","message":"x"})", "a\nb:x",
       "Received new message from client! Username: a\n(no stamp)b\n"},
  };
  for (const Case& c : kCases) {
    HeldStore store;
    StoringQueue queue(1, 4, store.function());
    clearCaptured();
    std::string body = c.body;
    LoopPass pass(queue);
    handleIncomingMessage(body, pass);
    EXPECT_EQ(captured(), "") << "the receipt waits for the end of the pass; body: " << c.body;
    pass.end();
    queue.waitUntilIdle();
    EXPECT_THAT(store.stored(), testing::ElementsAre(c.stored)) << "body: " << c.body;
    std::string log = captured();
    ASSERT_GE(log.size(), 20u) << "body: " << c.body;
    EXPECT_EQ(test::withoutStamps(log), c.receipt) << "body: " << c.body;
  }
}

// With the storing side held back, the end of a pass hands over while there
// is room and then waits, before its answers; its receipt lines are written
// before the wait, which may be long. Once storing goes on again, every
// message is stored.
TEST_F(HandlerLog, HandlerWaitsAtTheBoundAndEveryMessageIsStoredOnceReleased) {
  constexpr int kBound = 4;
  HeldStore store;
  store.hold();
  StoringQueue queue(1, kBound, store.function());
  {
    LoopPass pass(queue);
    for (int i = 0; i < kBound; ++i) {
      std::string body = R"({"username":"ada","message":")" + std::to_string(i) + "\"}";
      handleIncomingMessage(body, pass);
    }
    pass.end();
  }
  EXPECT_EQ(countOf(captured(), "Username: ada\n"), size_t{kBound});

  std::atomic<bool> ended = false;
  std::thread late([&] {
    LoopPass pass(queue);
    std::string body = R"({"username":"late","message":"x"})";
    handleIncomingMessage(body, pass);
    pass.end();
    ended = true;
  });
  ASSERT_TRUE(eventually([&] { return queue.waitingCallers() == 1; }, 5s));
  EXPECT_FALSE(ended);
  EXPECT_THAT(captured(), HasSubstr("Username: late\n"));

  store.release();
  late.join();
  queue.waitUntilIdle();
  EXPECT_THAT(captured(), HasSubstr("Username: late\n"));
  EXPECT_THAT(store.stored(), UnorderedElementsAre("ada:0", "ada:1", "ada:2", "ada:3", "late:x"));
}

// The texts of stored messages come back, emptied, for the loop's next
// messages to be decoded into; a file holds what each message said, and
// nothing of what its buffer held before.
class SpareTexts : public test::ConsoleCapture {
 protected:
  test::ScratchDir dir_;
};

TEST_F(SpareTexts, AStoredTextIsDecodedIntoAgainAndHoldsOnlyTheNewText) {
  StoringQueue queue(1);
  LoopPass pass(queue);
  auto post = [&](std::string body) {
    handleIncomingMessage(body, pass);
    pass.end();
    queue.waitUntilIdle();
  };
  const std::string long_text(200, 'x');
  post(R"({"username":"ada","message":")" + long_text + "\"}");
  EXPECT_EQ(queue.spareTexts(), 1u) << "the stored text is kept";
  post(R"({"username":"ada","message":"short"})");  // its hand-over takes the spare along
  EXPECT_EQ(queue.spareTexts(), 0u);
  post(R"({"username":"ada"})");  // decoded into the spare, no text given
  EXPECT_EQ(queue.spareTexts(), 1u) << "the spare came back";
  post(R"({"username":"ada","message":"x"})");
  post(R"({"username":"ada","message":"esc\\aped\nline"})");
  post(R"({"username":"ada","message":null})");
  post("not json");
  EXPECT_EQ(test::readFile("ada.messages.log"), long_text + "\nshort\n\nx\nesc\\aped\nline\n\n");
  EXPECT_EQ(test::readFile(".messages.log"), "\n");
}

TEST_F(SpareTexts, ThePoolKeepsOnlyWhatItsBoundsAllow) {
  StoringQueue queue(2);
  StoringQueue::Gathering gathered(queue);
  gathered.gather({"ada", std::string(StoringQueue::kMaxSpareTextCapacity + 1, 'x')});
  gathered.handOver();
  queue.waitUntilIdle();
  EXPECT_EQ(queue.spareTexts(), 0u) << "a large text is freed";

  for (std::size_t i = 0; i < StoringQueue::kMaxSpareTexts + 100; ++i)
    gathered.gather({i % 2 ? "ada" : "bo", std::string(100, 'x')});
  gathered.handOver();
  queue.waitUntilIdle();
  EXPECT_EQ(queue.spareTexts(), StoringQueue::kMaxSpareTexts);

  gathered.gather({"ada", "y"});
  gathered.handOver();  // takes one spare along
  queue.waitUntilIdle();
  EXPECT_EQ(queue.spareTexts(), StoringQueue::kMaxSpareTexts - 1);
  gathered.gather({"ada", "z"});
  gathered.handOver();  // one is still unused, none more is taken
  queue.waitUntilIdle();
  EXPECT_EQ(queue.spareTexts(), StoringQueue::kMaxSpareTexts - 1);
  gathered.dropSpareTexts();
  EXPECT_EQ(queue.spareTexts(), 0u) << "a quiet loop lets them go";
  EXPECT_EQ(gathered.spareText().capacity(), std::string().capacity());
}

}  // namespace
