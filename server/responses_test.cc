// What the answers are made of, and the plan of what comes after an answer,
// without a socket.

#include "server/responses.h"

#include <optional>
#include <string>

#include <gmock/gmock.h>

namespace {

TEST(Responses, SuccessReplyBodyIsTheSuccessResponseAndANewline) {
  EXPECT_EQ(successReplyBody(), "{\"code\":\"success\",\"message\":\"Message has been received successfully!\"}\n");
  EXPECT_EQ(successReplyBody().size(), 71u);
}

TEST(Responses, HttpDateIsImfFixdateInUtc) {
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(1709251199), "Thu, 29 Feb 2024 23:59:59 GMT");
}

TEST(Responses, TheAnswerToAMessageOnAConnectionKeptOpenIsTheCachedOne) {
  std::string response(successResponse());
  EXPECT_THAT(response, testing::StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: "));
  EXPECT_THAT(response, testing::EndsWith("\r\nContent-Length: 71\r\n\r\n" + std::string(successReplyBody())));
}

struct PlanCase {
  const char* what;
  AnsweredRequest request;
  ConnectionHeader connection;
  bool keep_open;
  bool skip_body;
};

AnsweredRequest request(unsigned version, bool keep_alive, bool handled, bool body_read = true,
                        bool waits_for_continue = false, std::optional<std::uint64_t> content_length = {}) {
  return AnsweredRequest{version, keep_alive, handled, body_read, waits_for_continue, content_length};
}

TEST(PlanAnswer, DecidesTheConnectionAfterTheAnswer) {
  constexpr auto kNone = ConnectionHeader::kNone;
  constexpr auto kClose = ConnectionHeader::kClose;
  constexpr auto kKeepAlive = ConnectionHeader::kKeepAlive;
  const PlanCase kCases[] = {
      {"a message on HTTP/1.1", request(11, true, true), kNone, true, false},
      {"a message, the client closes", request(11, false, true), kClose, false, false},
      {"a message on HTTP/1.0 with keep-alive", request(10, true, true), kKeepAlive, true, false},
      {"a message on HTTP/1.0", request(10, false, true), kNone, false, false},
      {"HTTP/1.2 is kept open like 1.1", request(12, true, true), kNone, true, false},
      {"404 with a short body unread", request(11, true, false, false, false, 10), kNone, true, true},
      {"404 with a chunked body unread", request(11, true, false, false), kNone, true, true},
      {"404 with a body at the skip limit", request(11, true, false, false, false, kMaxSkippedBody), kNone, true,
       true},
      {"404 with a body past the skip limit", request(11, true, false, false, false, kMaxSkippedBody + 1), kClose,
       false, false},
      {"404 to a client waiting for 100 Continue", request(11, true, false, false, true, 10), kClose, false, false},
      {"404 on HTTP/1.0 keep-alive with a body past the limit",
       request(10, true, false, false, false, kMaxSkippedBody + 1), kNone, false, false},
      {"404 with no body", request(11, true, false), kNone, true, false},
  };
  for (const PlanCase& c : kCases) {
    AnswerPlan plan = planAnswer(c.request);
    EXPECT_EQ(plan.connection, c.connection) << c.what;
    EXPECT_EQ(plan.keepOpen, c.keep_open) << c.what;
    EXPECT_EQ(plan.skipBody, c.skip_body) << c.what;
  }
}

}  // namespace
