#include "wire/json.h"

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <string>

#include <gmock/gmock.h>

#include "test/support/shown.h"

namespace {

using namespace std::string_literals;

std::string shown(std::string_view text) { return test::shownBytes(text); }

// A record of two string fields, "name" and "text", that starts out filled so
// that a decoder which stores anything at all is seen doing it.
struct Pair {
  std::string Name = "old name";
  std::string Text = "old text";

  // Decodes `json` and, into a copy of the record as it was, decodes it in
  // place too: both must come to the same.
  bool decode(std::string_view json) {
    Pair in_place = *this;
    std::string given(json);
    const JsonField in_place_fields[] = {{"name", &in_place.Name}, {"text", &in_place.Text}};
    bool in_place_ok = decodeJsonObjectInPlace(given, in_place_fields);
    const JsonField fields[] = {{"name", &Name}, {"text", &Text}};
    bool ok = decodeJsonObject(json, fields);
    EXPECT_EQ(in_place_ok, ok) << "in place, input: " << shown(json);
    EXPECT_EQ(shown(in_place.Name), shown(Name)) << "in place, input: " << shown(json);
    EXPECT_EQ(shown(in_place.Text), shown(Text)) << "in place, input: " << shown(json);
    return ok;
  }
};

std::string nested(std::size_t levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(DecodeJsonObject, MalformedInputStoresNothing) {
  const std::string kInputs[] = {
      "",
      " \n\t",
      "{",
      R"({"name":"a")",
      R"({"name":"a",})",          // trailing comma
      R"({,"name":"a"})",
      R"({"name":"a"} x)",         // text after the value
      R"({"name":"a"}{})",
      R"({"name":"a"}})",
      R"({"name" "a"})",
      R"({"name":"a" "text":"b"})",
      R"({"name":"a";"text":"b"})",
      R"({name:"a"})",
      R"({'name':'a'})",
      R"({"name":"a"/**/})",
      "\xEF\xBB\xBF{\"name\":\"a\"}",  // a byte order mark is not white space
      "{\"name\":\"a\"}\f",            // nor is a form feed
      "{\"name\":\"a\"}\v",
      "{\"name\":\"a\"}\0"s,
      "{\"name\":\"a\x01\"}",          // raw control bytes in a string
      "{\"name\":\"a\nb\"}",
      "{\"name\":\"a\x1f\"}",
      "{\"name\":\"a\0\"}"s,
      R"({"name":"a\x"})",             // unknown escapes
      R"({"name":"a\U0041"})",
      R"({"name":"a\'"})",
      R"({"name":"\u12"})",            // short or non-hex \u
      R"({"name":"\u12g4"})",
      R"({"name":"\ud83d\u"})",
      R"({"name":"a\)",
      R"({"name":"a)",
      R"({"name":"a","n":01})",        // numbers outside JSON's grammar
      R"({"name":"a","n":1.})",
      R"({"name":"a","n":.5})",
      R"({"name":"a","n":-})",
      R"({"name":"a","n":1e})",
      R"({"name":"a","n":1e+})",
      R"({"name":"a","n":+1})",
      R"({"name":"a","n":0x10})",
      R"({"name":"a","n":NaN})",
      R"({"name":"a","n":Infinity})",
      R"({"name":"a","n":tru})",       // literals
      R"({"name":"a","n":True})",
      R"({"name":"a","n":nul})",
      R"({"name":nul})",
      R"({"name":"a","n":[1,]})",      // malformed nested values
      R"({"name":"a","n":[1 2]})",
      R"({"name":"a","n":[,1]})",
      R"({"name":"a","n":[})",
      R"({"name":"a","n":[]]})",
      R"({"name":"a","n":{"k"}})",
      R"({"name":"a","n":{"k":}})",
      R"({"name":"a","n":{"k":1,}})",
      R"({"name":"a","n":{1:2}})",
      R"({"name":"a","n":{"k":1]})",
      R"({"name":"a","n":["\x"]})",
      "{\"name\":\"a\",\"n\":[\"\x01\"]}",
      R"({"name":"a","n":)",
      R"({"name":"a","n":[)",
  };
  for (const std::string& input : kInputs) {
    Pair pair;
    EXPECT_FALSE(pair.decode(input)) << "input: " << shown(input);
    EXPECT_EQ(pair.Name, "old name") << "input: " << shown(input);
    EXPECT_EQ(pair.Text, "old text") << "input: " << shown(input);
  }
}

TEST(DecodeJsonObject, AcceptsJsonGrammar) {
  const std::string kInputs[] = {
      " \t\r\n{ \"name\" : \"a\" , \"text\" : \"b\" } \r\n\t",
      R"({"name":"a","text":"b","n":[0,-0,1.5,-12.25e+3,1E-2,2e10,true,false,null,"s",{},[]]})",
      R"({"o":{"p":{"q":[{"r":"\"\\\/\b\f\n\r\t\u0000"}]}},"name":"a","text":"b"})",
      "{\"n\":\"\x7f \xFF \xC0\x80\",\"name\":\"a\",\"text\":\"b\"}",  // any bytes from 0x20 up
      R"({"name":"a","text":"b","":""})",
  };
  for (const std::string& input : kInputs) {
    Pair pair;
    EXPECT_TRUE(pair.decode(input)) << "input: " << shown(input);
    EXPECT_EQ(pair.Name, "a") << "input: " << shown(input);
    EXPECT_EQ(pair.Text, "b") << "input: " << shown(input);
  }
}

TEST(DecodeJsonObject, ValuesOtherThanObjectsStoreNothing) {
  const char* const kInputs[] = {
      R"(["a","b"])", R"("text")", "5", "-1.5e3", "true", "false", "null", "[]", R"([{"name":"a"}])",
  };
  for (const char* input : kInputs) {
    Pair pair;
    EXPECT_FALSE(pair.decode(input)) << "input: " << input;
    EXPECT_EQ(pair.Name, "old name") << "input: " << input;
    EXPECT_EQ(pair.Text, "old text") << "input: " << input;
  }
}

TEST(DecodeJsonObject, MembersApplyInOrder) {
  struct Case {
    const char* Input;
    const char* Name;
    const char* Text;
    bool Ok;
  };
  const Case kCases[] = {
      {R"({})", "old name", "old text", true},
      {R"({"name":"a"})", "a", "old text", true},
      {R"({"name":"a","name":"b"})", "b", "old text", true},
      {R"({"name":"a","NAME":"b","Name":"c"})", "c", "old text", true},
      {R"({"name":"a","name":null})", "a", "old text", true},
      {R"({"name":null,"text":"t"})", "old name", "t", true},
      {R"({"name":"a","name":5})", "a", "old text", false},
      {R"({"name":5,"text":"t"})", "old name", "t", false},
      {R"({"name":true,"text":"t"})", "old name", "t", false},
      {R"({"name":{"name":"x"},"text":"t"})", "old name", "t", false},
      {R"({"name":["x"],"text":"t"})", "old name", "t", false},
      {R"({"name":"","text":""})", "", "", true},
      {R"({"other":5,"text":"t"})", "old name", "t", true},  // unknown keys are skipped quietly
      {R"({"nam":"x","names":"y","name ":"z"," name":"w"})", "old name", "old text", true},
  };
  for (const Case& c : kCases) {
    Pair pair;
    EXPECT_EQ(pair.decode(c.Input), c.Ok) << "input: " << c.Input;
    EXPECT_EQ(pair.Name, c.Name) << "input: " << c.Input;
    EXPECT_EQ(pair.Text, c.Text) << "input: " << c.Input;
  }
}

TEST(DecodeJsonObject, KeysMatchUnderSimpleCaseFolding) {
  struct Case {
    const char* Key;  // as written in the JSON text
    bool Selects;
  };
  const Case kCases[] = {
      {"kelvins", true},
      {"KELVINS", true},
      {"kElViNs", true},
      {"\\u006belvins", true},            // escapes are resolved before matching
      {"\\u004BELVINS", true},
      {"\\u212aelvins", true},            // KELVIN SIGN folds to k
      {"\xE2\x84\xAA" "elvin\xC5\xBF", true},  // and LONG S to s, also unescaped
      {"kelvin\\u017F", true},
      {"kelvin", false},
      {"kelvinss", false},
      {"kelvins ", false},
      {"k\\u0000elvins", false},
      {"\xC3\x8A" "elvins", false},       // other letters do not fold to ASCII
      {"kelv\\u0130ns", false},           // CAPITAL I WITH DOT folds to i only in full folding
      {"kelv\\u0131ns", false},           // DOTLESS I does not fold at all
      {"\xE2\x84\xAA", false},
      {"\xE2\x84", false},
  };
  for (const Case& c : kCases) {
    std::string value;
    const JsonField fields[] = {{"kelvins", &value}};
    const std::string input = "{\""s + c.Key + "\":\"v\"}";
    EXPECT_TRUE(decodeJsonObject(input, fields)) << "input: " << shown(input);
    EXPECT_EQ(value, c.Selects ? "v" : "") << "input: " << shown(input);
  }
}

TEST(DecodeJsonObject, ResolvesEscapesAndSurrogates) {
  struct Case {
    std::string Json;  // the string's text between the quotes
    std::string Text;
  };
  const Case kCases[] = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u00E9\u20ac\uffff)", "A\xC3\xA9\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
      {R"(a\u0000b)", "a\0b"s},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {R"(\udbff\udfff)", "\xF4\x8F\xBF\xBF"},
      {R"(\ud83d)", "\xEF\xBF\xBD"},                          // lone high surrogate
      {R"(\ude00)", "\xEF\xBF\xBD"},                          // lone low surrogate
      {R"(\ud83dx)", "\xEF\xBF\xBDx"},
      {R"(\ud83d\u0041)", "\xEF\xBF\xBD" "A"},                // not a low surrogate: read afresh
      {R"(\ud83d\n)", "\xEF\xBF\xBD\n"},
      {R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(\ude00\ud83d)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"(\udc00\udc00)", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // two lows make no pair
      {R"(\udfff\udbff\udfff)", "\xEF\xBF\xBD\xF4\x8F\xBF\xBF"},
      {"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBF", "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBF"},  // valid raw
      {"\xE2\x80\xA8", "\xE2\x80\xA8"},
      {"\x80", "\xEF\xBF\xBD"},                               // invalid raw, one U+FFFD a byte
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\xE2\x82x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},            // truncated
      {"\xF0\x9F\x98", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"x\xC2", "x\xEF\xBF\xBD"},
  };
  for (const Case& c : kCases) {
    Pair pair;
    const std::string input = "{\"text\":\"" + c.Json + "\"}";
    EXPECT_TRUE(pair.decode(input)) << "input: " << shown(input);
    EXPECT_EQ(pair.Text, c.Text) << "input: " << shown(input);
  }
}

TEST(DecodeJsonObject, NestingIsBoundedAtTenThousandLevels) {
  // The object itself is the first level.
  const std::string deepest = nested(kMaxJsonDepth - 1);
  Pair pair;
  EXPECT_TRUE(pair.decode(R"({"text":"t","n":)" + deepest + "}"));
  EXPECT_EQ(pair.Text, "t");

  const std::string objects = [] {
    std::string text;
    for (std::size_t i = 1; i < kMaxJsonDepth; ++i) text += "{\"k\":";
    text += "1";
    for (std::size_t i = 1; i < kMaxJsonDepth; ++i) text += "}";
    return text;
  }();
  Pair objectPair;
  EXPECT_TRUE(objectPair.decode(R"({"text":"t","n":)" + objects + "}"));
  EXPECT_EQ(objectPair.Text, "t");

  Pair tooDeep;
  EXPECT_FALSE(tooDeep.decode(R"({"text":"t","n":)" + nested(kMaxJsonDepth) + "}"));
  EXPECT_EQ(tooDeep.Text, "old text");

  Pair tooDeepObjects;
  EXPECT_FALSE(tooDeepObjects.decode(R"({"text":"t","n":{"k":)" + objects + "}}"));
  EXPECT_EQ(tooDeepObjects.Text, "old text");

  // Deep values one after the other each start from the bound again.
  std::string many = R"({"text":"t","n":[)";
  for (int i = 0; i < 20; ++i) {
    if (i > 0) many += ',';
    many += nested(kMaxJsonDepth - 2);
  }
  Pair manyPair;
  EXPECT_TRUE(manyPair.decode(many + "]}"));
  EXPECT_EQ(manyPair.Text, "t");
}

// Runs `work` to its end on a thread of its own whose stack is `bytes` long.
void onStackOf(std::size_t bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
  auto run = [](void* function) -> void* {
    (*static_cast<const std::function<void()>*>(function))();
    return nullptr;
  };
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(DecodeJsonObject, HostileNestingNeitherCrashesNorRecurses) {
  const std::string kInputs[] = {
      std::string(4'000'000, '['),
      R"({"text":"t","n":)" + std::string(4'000'000, '{'),
      R"({"text":"t","n":)" + [] {
        std::string text;
        for (int i = 0; i < 500'000; ++i) text += "{\"\":[";
        return text;
      }(),
  };
  // On a stack of 128 KiB: a decoder that took a native frame for each of
  // the ten thousand levels it reaches would overflow it, 16 bytes a frame
  // being already too much.
  onStackOf(128 * 1024, [&] {
    for (const std::string& input : kInputs) {
      Pair pair;
      EXPECT_FALSE(pair.decode(input)) << "input: " << shown(input.substr(0, 40));
      EXPECT_EQ(pair.Text, "old text");
    }
  });
}

// The processor time this thread has used so far.
std::chrono::nanoseconds threadCpuTime() {
  timespec now;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A quadratic step anywhere would take the better part of an hour on these;
// linear work takes milliseconds, and about a second under the sanitizers.
// (Four times larger they took ten seconds of processor time under the
// sanitizers, and minutes of wall time on a busy CPU, and showed no more.)
TEST(DecodeJsonObject, MegabytesDecodeInLinearTime) {
  constexpr std::size_t kRepeats = 50'000;
  auto repeated = [](std::string_view piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  struct Case {
    std::string Input;
    std::size_t TextSize;
  };
  const Case kCases[] = {
      {"{\"text\":\"" + std::string(2'000'000, 'x') + "\"}", 2'000'000},
      {"{\"text\":\"" + repeated(R"(\n\u00e9\ud83d\ude00\ud83d)", kRepeats) + "\"}", kRepeats * 10},
      {"{\"text\":\"" + repeated("\xFF\xC3\xA9", kRepeats) + "\"}", kRepeats * 5},
      {"{" + repeated(R"("text":"ab","Text":null,"other":[1,{"x":"y"}],)", kRepeats) + R"("n":1})",
       2},
      {R"({"n":[)" + repeated(nested(1000) + ",", kRepeats / 100) + R"(0],"text":"ok"})", 2},
  };
  for (const Case& c : kCases) {
    // The processor time of this thread, not the wall clock: other work on
    // a shared or pinned CPU stretches the one and not the other.
    const auto start = threadCpuTime();
    Pair pair;
    EXPECT_TRUE(pair.decode(c.Input)) << "input: " << shown(c.Input.substr(0, 60));
    EXPECT_EQ(pair.Text.size(), c.TextSize) << "input: " << shown(c.Input.substr(0, 60));
    EXPECT_LT(threadCpuTime() - start, std::chrono::seconds(30))
        << "input: " << shown(c.Input.substr(0, 60)) << " of " << c.Input.size() << " bytes";
  }
}

// Decoded over itself, a text gives its buffer to the longest value: a large
// message is held once. Bytes that are not UTF-8 grow threefold, and a value
// that would outgrow its own text moves to a string of its own.
TEST(DecodeJsonObjectInPlace, TheLongestValueTakesTheBuffer) {
  std::string long_text(100000, 'x');
  std::string json = R"({"name":"ada","text":")" + long_text + R"("})";
  const char* buffer = json.data();
  std::string name, text;
  const JsonField fields[] = {{"name", &name}, {"text", &text}};
  ASSERT_TRUE(decodeJsonObjectInPlace(json, fields));
  EXPECT_EQ(name, "ada");
  EXPECT_EQ(text, long_text);
  EXPECT_EQ(text.data(), buffer);
  EXPECT_TRUE(json.empty());
}

TEST(DecodeJsonObjectInPlace, ValuesThatOutgrowTheirTextAreDecodedWhole) {
  const std::string kInputs[] = {
      "{\"text\":\"\xff\"}",                                // one byte becomes three at once
      "{\"text\":\"\\u00e9\xff\xff\xff\xff\xff\"}",     // room from an escape, then too little
      "{\"text\":\"" + std::string(1000, '\xfe') + "\"}",
      "{\"text\":\"a\\n\xc3\xa9\xff\\ud83d\\ude00\xff\"}",
  };
  for (const std::string& input : kInputs) {
    Pair pair;
    EXPECT_TRUE(pair.decode(input)) << shown(input);  // checks in place against a copy
  }
}

TEST(AppendJsonString, AppendsOneQuotedValue) {
  std::string out = "x=";
  appendJsonString(out, "a\"<\xE2\x80\xA9\xC2");
  EXPECT_EQ(out, R"(x="a\"\u003c\u2029\ufffd")");

  std::string big;
  appendJsonString(big, std::string(1'000'000, '&'));
  EXPECT_EQ(big.size(), 6'000'002u);
}

}  // namespace
