// What the answers are made of, and the plan of what comes after an answer,
// without a socket.

#include "server/responses.h"

#include <ctime>
#include <optional>
#include <string>

#include <gmock/gmock.h>

#include "test/support/eventually.h"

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

// The answer to a message that leaves the connection open: the answer to a
// route to the handler, dated the second it is asked for, with nothing said
// about the connection. (That it is built only once a second is not seen
// from outside: a build in the same second gives the same bytes.)
TEST(Responses, TheAnswerToAMessageOnAConnectionKeptOpenIsTheHandlersAnswerDatedNow) {
  std::string response(successResponse());
  EXPECT_THAT(response, testing::StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: "));
  EXPECT_THAT(response, testing::EndsWith("\r\nContent-Length: 71\r\n\r\n" + std::string(successReplyBody())));

  // A second may turn between asking and reading the clock: then both are
  // done again.
  std::time_t asked_at = -1;
  ASSERT_TRUE(test::eventually([&] {
    asked_at = std::time(nullptr);
    response = successResponse();
    return std::time(nullptr) == asked_at;
  }));
  EXPECT_EQ(response,
            buildResponse(Route{Route::Kind::kHandle, {}}, httpDate(asked_at), false, ConnectionHeader::kNone));
}

// Replies queued in a pass send the thread's answer from where it stands; a
// later second rewrites it there, so what they view never goes away.
TEST(Responses, TheAnswerToAMessageIsRewrittenWhereItStandsEachSecond) {
  std::string_view kept = successResponse();
  const std::string before(kept);
  std::string_view later;
  ASSERT_TRUE(test::eventually([&] {
    later = successResponse();
    return later != before;
  }));
  EXPECT_EQ(kept.data(), later.data());
  EXPECT_EQ(std::string(kept), std::string(later));
}

struct PlanCase {
  const char* what;
  AnsweredRequest request;
  AnswerPlan plan;
};

TEST(PlanAnswer, DecidesTheConnectionAfterTheAnswer) {
  constexpr auto kNone = ConnectionHeader::kNone;
  constexpr auto kClose = ConnectionHeader::kClose;
  constexpr auto kKeepAlive = ConnectionHeader::kKeepAlive;
  const PlanCase kCases[] = {
      {"a message on HTTP/1.1",
       {.version = 11, .keepAlive = true, .handled = true, .bodyRead = true, .waitsForContinue = false,
        .contentLength = std::nullopt},
       {.connection = kNone, .keepOpen = true, .skipBody = false}},
      {"a message, the client closes",
       {.version = 11, .keepAlive = false, .handled = true, .bodyRead = true, .waitsForContinue = false,
        .contentLength = std::nullopt},
       {.connection = kClose, .keepOpen = false, .skipBody = false}},
      {"a message on HTTP/1.0 with keep-alive",
       {.version = 10, .keepAlive = true, .handled = true, .bodyRead = true, .waitsForContinue = false,
        .contentLength = std::nullopt},
       {.connection = kKeepAlive, .keepOpen = true, .skipBody = false}},
      {"a message on HTTP/1.0",
       {.version = 10, .keepAlive = false, .handled = true, .bodyRead = true, .waitsForContinue = false,
        .contentLength = std::nullopt},
       {.connection = kNone, .keepOpen = false, .skipBody = false}},
      {"HTTP/1.2 is kept open like 1.1",
       {.version = 12, .keepAlive = true, .handled = true, .bodyRead = true, .waitsForContinue = false,
        .contentLength = std::nullopt},
       {.connection = kNone, .keepOpen = true, .skipBody = false}},
      {"404 with a short body unread",
       {.version = 11, .keepAlive = true, .handled = false, .bodyRead = false, .waitsForContinue = false,
        .contentLength = 10},
       {.connection = kNone, .keepOpen = true, .skipBody = true}},
      {"404 with a chunked body unread",
       {.version = 11, .keepAlive = true, .handled = false, .bodyRead = false, .waitsForContinue = false,
        .contentLength = std::nullopt},
       {.connection = kNone, .keepOpen = true, .skipBody = true}},
      {"404 with a body at the skip limit",
       {.version = 11, .keepAlive = true, .handled = false, .bodyRead = false, .waitsForContinue = false,
        .contentLength = kMaxSkippedBody},
       {.connection = kNone, .keepOpen = true, .skipBody = true}},
      {"404 with a body past the skip limit",
       {.version = 11, .keepAlive = true, .handled = false, .bodyRead = false, .waitsForContinue = false,
        .contentLength = kMaxSkippedBody + 1},
       {.connection = kClose, .keepOpen = false, .skipBody = false}},
      {"404 to a client waiting for 100 Continue",
       {.version = 11, .keepAlive = true, .handled = false, .bodyRead = false, .waitsForContinue = true,
        .contentLength = 10},
       {.connection = kClose, .keepOpen = false, .skipBody = false}},
      {"404 on HTTP/1.0 keep-alive with a body past the limit",
       {.version = 10, .keepAlive = true, .handled = false, .bodyRead = false, .waitsForContinue = false,
        .contentLength = kMaxSkippedBody + 1},
       {.connection = kNone, .keepOpen = false, .skipBody = false}},
      {"404 with no body",
       {.version = 11, .keepAlive = true, .handled = false, .bodyRead = true, .waitsForContinue = false,
        .contentLength = std::nullopt},
       {.connection = kNone, .keepOpen = true, .skipBody = false}},
  };
  for (const PlanCase& c : kCases) {
    AnswerPlan plan = planAnswer(c.request);
    EXPECT_EQ(plan.connection, c.plan.connection) << c.what;
    EXPECT_EQ(plan.keepOpen, c.plan.keepOpen) << c.what;
    EXPECT_EQ(plan.skipBody, c.plan.skipBody) << c.what;
  }
}

}  // namespace
