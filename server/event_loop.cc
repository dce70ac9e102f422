#include "server/event_loop.h"

#include <exception>
#include <string>

#include "log/console_log.h"
#include "server/request_buffers.h"
#include "server/reply_queue.h"
#include "server/storing_queue.h"

namespace {

// Handlers run between two flushes of the console lines of a thread: enough
// to gather many lines into one write, few enough to keep each line prompt.
constexpr int kHandlersPerPass = 256;

}  // namespace

void runEventLoop(boost::asio::io_context& loop, StoringQueue& storing) {
  StoringQueue::Gathering messages;
  ReplyQueue replies;
  while (!loop.stopped()) {
    try {
      // A reply queued in the last flush goes out at the end of this pass,
      // which must not wait for an event.
      if (replies.pending())
        loop.poll_one();
      else
        loop.run_one();
      for (int i = 0; i < kHandlersPerPass && loop.poll_one() > 0; ++i) {
      }
    } catch (const std::exception& e) {
      logError(std::string("http: ") + e.what());
    } catch (...) {
      logError("http: a handler failed");
    }
    storing.handOverGathered();
    replies.flush();
    returnFreedMemory();
  }
  // Messages of requests that went on in the last flush are kept too.
  storing.handOverGathered();
}
