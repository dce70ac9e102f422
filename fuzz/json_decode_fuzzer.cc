// Feeds arbitrary bytes to the record decoder, apart and in place, and the
// same bytes as a text to the encoder. Besides crashes and sanitizer reports
// it checks that both decoders store the same, into a fresh record or into
// the emptied buffer of an earlier text, that whatever the decoder
// stores survives encoding and decoding again unchanged, and that the
// encoder's output is always JSON the decoder accepts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "wire/message.h"

namespace {

// What the encoder writes may hold no raw control byte and none of the bytes
// that it promises to escape.
void requireSafeText(std::string_view json) {
  for (unsigned char c : json) require(c >= 0x20 && c != '<' && c != '>' && c != '&');
  require(json.find("\xE2\x80\xA8") == std::string_view::npos);
  require(json.find("\xE2\x80\xA9") == std::string_view::npos);
}

template <typename Record, typename Equal>
void checkRoundTrip(std::string_view input, Equal equal) {
  Record decoded;
  decodeJson(input, decoded);
  const std::string json = encodeJson(decoded);
  requireSafeText(json);
  Record again;
  require(decodeJson(json, again));
  require(equal(decoded, again));
}

bool sameEvent(const MessageEvent& a, const MessageEvent& b) {
  return a.Username == b.Username && a.Message == b.Message;
}

bool sameResponse(const APIResponse& a, const APIResponse& b) {
  return a.Code == b.Code && a.Message == b.Message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  checkRoundTrip<MessageEvent>(input, sameEvent);
  checkRoundTrip<APIResponse>(input, sameResponse);

  // Decoded over itself, the input gives the same record as decoded apart.
  MessageEvent apart{"old", "old"}, in_place{"old", "old"};
  std::string own(input);
  require(decodeJson(input, apart) == decodeJsonInPlace(own, in_place));
  require(sameEvent(apart, in_place));

  // Decoded into the emptied buffer of an earlier, longer text, as the
  // server decodes a message into the text of one it has stored, the input
  // gives what it gives in a fresh record.
  MessageEvent fresh, reused;
  reused.Message.assign(size + 64, 'x');
  reused.Message.clear();
  require(decodeJson(input, fresh) == decodeJson(input, reused));
  require(sameEvent(fresh, reused));

  // The input as a text: its encoding decodes to the text with invalid UTF-8
  // replaced, and that cleaned text then goes round unchanged.
  const MessageEvent raw{std::string(input), std::string(input)};
  const std::string json = encodeJson(raw);
  requireSafeText(json);
  MessageEvent cleaned;
  require(decodeJson(json, cleaned));
  require(cleaned.Username == cleaned.Message);
  require(cleaned.Message.size() >= input.size());
  MessageEvent again;
  require(decodeJson(encodeJson(cleaned), again));
  require(sameEvent(cleaned, again));
  return 0;
}
