/*
 * Checks the JSON form of both records in each direction. Tables of inputs pin down which fields a
 * decode stores and, separately, what it returns; other tables compare encoded text byte for byte.
 * The last tests send text through the encoder and back, where valid UTF-8 must survive unchanged
 * and each invalid byte must come back as U+FFFD.
 */
#include "wire/message.h"

#include <sstream>
#include <string>

#include <gmock/gmock.h>

#include "test/support/shown.h"

namespace {

using namespace std::string_literals;

std::string shown(std::string_view text) { return test::shownBytes(text); }

TEST(DecodeMessageEvent, EdgeCases) {
  struct Case {
    std::string Input;
    std::string Username;
    std::string Message;
  };
  // Malformed input leaves both fields empty even where a good member came first, as in the
  // truncated object. A type error is milder: the number for "username" is skipped and "message"
  // still becomes "x".
  const Case kCases[] = {
      {"", "", ""},                                               // empty input
      {"not json", "", ""},                                       // not JSON
      {R"({"username":"a")", "", ""},                             // truncated object
      {R"({"username":"a"} x)", "", ""},                          // text after the value
      {"{\"username\":\"a\x01\"}", "", ""},                       // raw control byte in a string
      {R"({"USERNAME":"a","Message":"b"})", "a", "b"},            // letter case of keys ignored
      {R"({"username":5,"message":"x"})", "", "x"},               // wrong type, decoding goes on
      {R"({"username":"a","username":"b","extra":1})", "b", ""},  // last one wins, extra ignored
      {R"({"username":null})", "", ""},                           // null leaves the field
      {R"(["a","b"])", "", ""},                                   // an array
      {R"("text")", "", ""},                                      // a string
      {R"({"username":"jorv","message":"\u003cb\u003e"})", "jorv", "<b>"},
      {R"({"message":"\ufffd"})", "", "\xEF\xBF\xBD"},
      {"{\"message\":\"\xFF\"}", "", "\xEF\xBF\xBD"},             // raw invalid byte
  };
  for (const Case& c : kCases) {
    // A fresh record for each case, so an empty expected field means that nothing, or an empty
    // string, was stored.
    MessageEvent event;
    // The result is ignored because the table mixes inputs that succeed and fail;
    // ReportsSyntaxAndTypeErrors covers it.
    decodeJson(c.Input, event);
    EXPECT_EQ(event.Username, c.Username) << "input: " << shown(c.Input);
    EXPECT_EQ(event.Message, c.Message) << "input: " << shown(c.Input);
  }
}

TEST(DecodeMessageEvent, ReportsSyntaxAndTypeErrors) {
  struct Case {
    const char* Input;
    bool Ok;
  };
  // An empty object succeeds, since no member is required, while a bare null fails because it is
  // not an object.
  const Case kCases[] = {
      {R"({"username":"a","message":"b"})", true},
      {R"({})", true},
      {R"({"username":null,"other":[1,{"x":5}]})", true},  // null and unknown keys are no error
      {R"({"username":5,"message":"x"})", false},
      {R"({"message":{}})", false},
      {R"({"message":[]})", false},
      {R"({"message":false})", false},
      {R"(["a","b"])", false},
      {R"("text")", false},
      {R"(null)", false},
      {"", false},
      {"{", false},
  };
  for (const Case& c : kCases) {
    MessageEvent event;
    EXPECT_EQ(decodeJson(c.Input, event), c.Ok) << "input: " << c.Input;
  }
}

TEST(DecodeAPIResponse, TakesCodeAndMessage) {
  APIResponse response;
  EXPECT_TRUE(decodeJson(R"({"code":"success","message":"Message has been received successfully!"})",
                         response));
  EXPECT_EQ(response.Code, "success");
  EXPECT_EQ(response.Message, "Message has been received successfully!");

  APIResponse other;
  // "username" belongs to the other record, so here it is an unknown key and is skipped.
  decodeJson(R"({"Code":"fail","username":"x","MESSAGE":"m"})", other);
  EXPECT_EQ(other.Code, "fail");
  EXPECT_EQ(other.Message, "m");
}

TEST(EncodeMessageEvent, EdgeCases) {
  struct Case {
    MessageEvent Event;
    std::string Json;
  };
  const Case kCases[] = {
      {{"jorv", "hi"}, R"({"username":"jorv","message":"hi"})"},
      {{"", ""}, R"({"username":"","message":""})"},  // empty fields are written too
      {{"a", "<b>"}, R"({"username":"a","message":"\u003cb\u003e"})"},
      {{"a", "x&y"}, R"({"username":"a","message":"x\u0026y"})"},
      {{"a", "\xFF"}, R"({"username":"a","message":"\ufffd"})"},
      {{"a", "say \"hi\" \\o/"}, R"({"username":"a","message":"say \"hi\" \\o/"})"},
      {{"a", "\n\r\t\b\f"}, R"({"username":"a","message":"\n\r\t\u0008\u000c"})"},
      {{"a", "\x00\x1f\x7f"s}, "{\"username\":\"a\",\"message\":\"\\u0000\\u001f\x7f\"}"},
      {{"a", "\xE2\x80\xA8\xE2\x80\xA9"}, R"({"username":"a","message":"\u2028\u2029"})"},
      {{"\xC3\xA9", "\xF0\x9F\x98\x80"}, "{\"username\":\"\xC3\xA9\",\"message\":\"\xF0\x9F\x98\x80\"}"},
      {{"a", "\xE2\x82!"}, R"({"username":"a","message":"\ufffd\ufffd!"})"},  // truncated sequence
  };
  for (const Case& c : kCases) {
    const std::string json = encodeJson(c.Event);
    EXPECT_EQ(json, c.Json) << "username: " << shown(c.Event.Username)
                            << " message: " << shown(c.Event.Message);
    // The string form must carry no newline of its own, or the stream form below would end in two.
    EXPECT_EQ(json.back(), '}');
    std::ostringstream stream;
    encodeJson(stream, c.Event);
    EXPECT_EQ(stream.str(), c.Json + "\n") << "message: " << shown(c.Event.Message);
  }
}

TEST(EncodeAPIResponse, StreamFormEndsInOneNewline) {
  std::ostringstream out;
  encodeJson(out, APIResponse{"success", "Message has been received successfully!"});
  EXPECT_EQ(out.str(),
            "{\"code\":\"success\",\"message\":\"Message has been received successfully!\"}\n");
  // 70 bytes of JSON and the newline.
  EXPECT_EQ(out.str().size(), 71u);

  std::ostringstream event;
  encodeJson(event, MessageEvent{"jorv", "hi"});
  EXPECT_EQ(event.str(), "{\"username\":\"jorv\",\"message\":\"hi\"}\n");
}

// The JSON string that the rules give for a text of the one byte `b`.
std::string expectedValue(unsigned char b) {
  // The digits are lower case because the comparison with the encoder's output is exact.
  static constexpr char kHex[] = "0123456789abcdef";
  switch (b) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '<':
    case '>':
    case '&':
      break;
    default:
      // Must come before the next test, which also holds for bytes from 0x80 up.
      if (b >= 0x80) return "\\ufffd";
      if (b >= 0x20) return std::string(1, static_cast<char>(b));
  }
  // The s suffix makes this string concatenation; on a plain literal, adding a char would move a
  // pointer instead.
  return "\\u00"s + kHex[b >> 4] + kHex[b & 0xF];
}

TEST(EncodeMessageEvent, EveryByteValue) {
  std::string all;
  std::string allDecoded;
  // The counter is an int because an unsigned char wraps from 255 to 0 and would never end the
  // loop.
  for (int b = 0; b < 256; ++b) {
    const std::string text(1, static_cast<char>(b));
    // A byte from 0x80 up is not valid UTF-8 by itself, so it decodes to the three bytes of
    // U+FFFD.
    const std::string decodedText = b < 0x80 ? text : "\xEF\xBF\xBD";
    all += text;
    allDecoded += decodedText;

    const std::string json = encodeJson(MessageEvent{"u", text});
    EXPECT_EQ(json, "{\"username\":\"u\",\"message\":\"" + expectedValue(b) + "\"}") << "byte " << b;

    MessageEvent decoded;
    EXPECT_TRUE(decodeJson(json, decoded)) << "byte " << b;
    EXPECT_EQ(decoded.Message, decodedText) << "byte " << b;
  }

  // All of them in one text: each byte is read afresh after an invalid one.
  MessageEvent decoded;
  // In ascending order no two neighbours form a valid sequence: continuation bytes 0x80 to 0xBF
  // follow 0x7F, and each lead byte is followed by a higher byte that is no continuation. So 128
  // bytes stay as they are and 128 become three each, 512 in all.
  EXPECT_TRUE(decodeJson(encodeJson(MessageEvent{all, all}), decoded));
  EXPECT_EQ(decoded.Username, allDecoded);
  EXPECT_EQ(decoded.Message, allDecoded);
}

TEST(EncodeMessageEvent, RoundTripKeepsValidText) {
  // Only valid UTF-8 belongs here, since invalid bytes do not come back as they were. The thousand
  // '<' grow to 6000 characters of escapes, far past the size the encoder reserves.
  const MessageEvent kEvents[] = {
      {"ada", "hello world"},
      {"\xC3\xA9l\xC3\xA8ve", "\xE2\x80\xA8 </script> & \"q\" \\ \x01 \xF0\x9F\x98\x80 \xEF\xBF\xBF"},
      {"", std::string(1000, '<')},
  };
  for (const MessageEvent& event : kEvents) {
    MessageEvent decoded;
    EXPECT_TRUE(decodeJson(encodeJson(event), decoded)) << shown(event.Message);
    EXPECT_EQ(decoded.Username, event.Username);
    EXPECT_EQ(decoded.Message, event.Message);
  }
}

}  // namespace
