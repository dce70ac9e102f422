// Plays the server to the sender's exchange: the input is what the peer
// sends, on the first connection and then on each that a redirect opens, and
// where its bytes are split into reads. Besides crashes, sanitizer reports
// and exceptions escaping, it checks that the console shows one of the
// outcomes the sender has: the request's fatal line; or the confirmation and
// then the body's fatal line or the server's response in one of its two
// forms. The body bound is lowered so that small inputs reach it.
//
// Input layout (FuzzedDataProvider): the peer's bytes are taken from the
// front; before each read, the size of that read (1 to 4096 bytes) is taken
// from the back, two bytes, the last byte being the high one. A connection
// ends (end of stream) when the input is used up. fuzz/make_seeds.py
// writes seeds in this layout.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/error.hpp>

#include "fuzz/require.h"
#include "log/console_log.h"
#include "sender/exchange.h"
#include "test/support/stamps.h"

namespace {

constexpr std::size_t kMaxReadBytes = 4096;
constexpr std::size_t kBodyLimit = 256 << 10;
constexpr int kMaxConnections = 10;
const std::string kUrl = "http://localhost:6969/msg";
const std::string kBody = R"({"username":"fuzz","message":"hello"})";

struct FatalLineThrown {};
[[noreturn]] void throwFatal() { throw FatalLineThrown{}; }

// Keeps every console line as the logger wrote it: one write, one line.
class LineRecorder : public std::streambuf {
 public:
  std::vector<std::string> Lines;

 protected:
  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    Lines.emplace_back(bytes, static_cast<std::size_t>(count));
    return count;
  }
  int overflow(int c) override {
    if (c != traits_type::eof()) Lines.emplace_back(1, static_cast<char>(c));
    return c;
  }
};

class FuzzConnection : public SenderConnection {
 public:
  explicit FuzzConnection(FuzzedDataProvider& input) : input_(input) {}
  std::size_t readSome(boost::asio::mutable_buffer into, boost::beast::error_code& ec) override {
    ec = {};
    if (input_.remaining_bytes() > 0) {
      std::size_t wanted = input_.ConsumeIntegralInRange<std::size_t>(1, kMaxReadBytes);
      std::vector<std::uint8_t> bytes = input_.ConsumeBytes<std::uint8_t>(std::min(wanted, into.size()));
      if (!bytes.empty()) {
        std::memcpy(into.data(), bytes.data(), bytes.size());
        return bytes.size();
      }
    }
    ec = boost::asio::error::eof;
    return 0;
  }
  void writeAll(std::string_view, boost::beast::error_code& ec) override { ec = {}; }

 private:
  FuzzedDataProvider& input_;
};

// The line without its 20-byte time stamp, which must be there.
std::string_view withoutStamp(std::string_view line) {
  require(line.size() > test::kStampSize && test::startsWithStamp(line));
  return line.substr(test::kStampSize);
}

// "Post \"URL\": CAUSE\n", a request named as the failure texts do. The URL
// may be one of a scheme the sender refuses, named in the cause.
void requireNamedRequest(std::string_view text) {
  require(text.starts_with("Post \"") || text.starts_with("Get \""));
  require(text.find("\": ") != std::string_view::npos);
  require(text.ends_with("\n"));
}

void requireOutcome(const std::vector<std::string>& lines, bool fatal) {
  static const std::string kSent = "Message has been send to the server.\n";
  static const std::string kSendError = "Error occured sending message to server! Error: ";
  static const std::string kReadError = "Error occured parsing message request from server! Error: ";
  require(lines.size() == 1 || lines.size() == 2);
  std::string_view first = withoutStamp(lines[0]);
  if (lines.size() == 1) {
    require(fatal && first.starts_with(kSendError));
    requireNamedRequest(first.substr(kSendError.size()));
    return;
  }
  require(first == kSent);
  std::string_view last = withoutStamp(lines[1]);
  if (fatal) {
    require(last.starts_with(kReadError));
    requireNamedRequest(last.substr(kReadError.size()));
    require(last.find("\": reading body: ") != std::string_view::npos);
    return;
  }
  // The message is at most the body, which the bound holds.
  require(last.size() < kBodyLimit + 64);
  if (last.starts_with("Server Response: ")) {
    require(last.ends_with("\n"));
    return;
  }
  require(last.starts_with("Server Response (") && last.ends_with("\n\n"));
  std::string_view rest = last.substr(17);
  std::size_t close = rest.find("): ");
  require(close >= 1 && close <= 3);
  unsigned status = 0;
  for (char c : rest.substr(0, close)) {
    require(c >= '0' && c <= '9');
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  // Interim replies are never the final one.
  require(status < 100 || status >= 200 || status == 101);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static LineRecorder recorder;
  static std::ostream console(&recorder);
  static bool ready = [] {
    redirectLog(&console);
    setFatalHook(throwFatal);
    return true;
  }();
  (void)ready;
  recorder.Lines.clear();

  FuzzedDataProvider input(data, size);
  int connections = 0;
  bool fatal = false;
  try {
    exchangeMessage(
        kUrl, kBody,
        [&](const Request&, boost::beast::http::request<boost::beast::http::string_body>&) {
          ++connections;
          return std::make_unique<FuzzConnection>(input);
        },
        kBodyLimit);
  } catch (const FatalLineThrown&) {
    fatal = true;
  }
  require(connections >= 1 && connections <= kMaxConnections);
  requireOutcome(recorder.Lines, fatal);
  return 0;
}
