#include "server/drain.h"

#include "server/event_loop.h"

namespace {

// The connections of the loop whose passes run on this thread, or null.
thread_local LoopConnections* current = nullptr;

}  // namespace

LoopStop loopStop() { return current ? current->stop_ : LoopStop::kServing; }

OpenConnection::OpenConnection(Head) : prev_(this), next_(this) {}

OpenConnection::OpenConnection() : prev_(this), next_(this) {
  if (!current) return;
  OpenConnection& head = current->open_;
  prev_ = &head;
  next_ = head.next_;
  head.next_->prev_ = this;
  head.next_ = this;
}

OpenConnection::~OpenConnection() { leave(); }

void OpenConnection::leave() {
  prev_->next_ = next_;
  next_->prev_ = prev_;
  prev_ = next_ = this;
}

LoopConnections::~LoopConnections() {
  if (current == this) current = nullptr;
  // Only at the end of the process, after the loop's context: nothing is
  // left in the list, but a connection must never point here afterwards.
  while (!empty()) open_.next_->leave();
}

void LoopConnections::makeCurrent() { current = this; }

void LoopConnections::run(boost::asio::io_context& loop, StoringQueue& storing) {
  makeCurrent();
  {
    EventLoop passes(loop, storing);
    passes_ = &passes;
    while (!loop.stopped()) {
      auto wait = std::chrono::steady_clock::duration::max();
      if (stop_ != LoopStop::kServing) {
        if (empty() && all_arrived_) break;
        auto now = std::chrono::steady_clock::now();
        if (now >= bound_end_) break;  // what is still open ends with the context
        if (stop_ == LoopStop::kStopping && now >= grace_end_) {
          stop_ = LoopStop::kGraceOver;
          closeIdle();
          continue;
        }
        wait = (stop_ == LoopStop::kStopping ? grace_end_ : bound_end_) - now;
      }
      passes.runPass(wait, holdsAtMostOne() ? PassReach::kFirstOnly : PassReach::kAllReady);
    }
    passes_ = nullptr;
  }  // the messages of the last pass are handed over here
  current = nullptr;
}

LoopPass& LoopConnections::loopPass() { return passes_->pass(); }

void LoopConnections::beginStop() {
  if (stop_ != LoopStop::kServing) return;
  auto now = std::chrono::steady_clock::now();
  stop_ = LoopStop::kStopping;
  grace_end_ = now + kFirstRequestGrace;
  bound_end_ = now + kStopBound;
  closeIdle();
}

void LoopConnections::closeIdle() {
  // A connection leaves the list only when it ends, which closing it does
  // not do at once: its waits end with handlers of their own.
  for (OpenConnection* at = open_.next_; at != &open_;) {
    OpenConnection* next = at->next_;
    closeIfIdle(*at);
    at = next;
  }
}
