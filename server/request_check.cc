#include "server/request_check.h"

#include <array>

#include <boost/beast/http/error.hpp>

#include "wire/ascii.h"
#include "wire/byte_words.h"

namespace http = boost::beast::http;

namespace {

// Classes of the bytes a head is judged by, one table look-up a byte: every
// byte of every head passes through them, and a search of the list of
// allowed punctuation took a dozen compares a byte.
using ByteClass = std::array<bool, 256>;

constexpr ByteClass byteClass(bool (*member)(char)) {
  ByteClass table{};
  for (int byte = 0; byte < 256; ++byte) table[byte] = member(static_cast<char>(byte));
  return table;
}

constexpr bool inClass(const ByteClass& table, char c) { return table[static_cast<unsigned char>(c)]; }

// tchar of a field name or a method.
constexpr ByteClass kTokenChars = byteClass([](char c) {
  return isAsciiDigit(c) || isAsciiLetter(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
});

// Visible characters, blanks and bytes of 128 or more; no other control.
constexpr ByteClass kFieldValueChars = byteClass([](char c) { return !isControlByte(c) || c == '\t'; });

// The characters of a registered name, an IPv4 or IPv6 literal (with a zone)
// and a port. Bytes of 128 and more pass, for names written in UTF-8.
constexpr ByteClass kHostChars = byteClass([](char c) {
  return static_cast<unsigned char>(c) >= 0x80 || isAsciiLetter(c) || isAsciiDigit(c) ||
         std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
});

bool isTokenChar(char c) { return inClass(kTokenChars, c); }

bool allIn(const ByteClass& table, std::string_view text) {
  for (char c : text)
    if (!inClass(table, c)) return false;
  return true;
}

bool isToken(std::string_view text) { return !text.empty() && allIn(kTokenChars, text); }

// Eight bytes at a time first: nearly every byte of a head passes so.
bool isFieldValue(std::string_view value) {
  const char* p = value.data();
  const char* const end = p + value.size();
  while (end - p >= 8) {
    const std::uint64_t word = load8(p);
    if (anyByteBelow(word, 0x20) | anyByteIs(word, 0x7F)) break;  // a control byte, or a tab
    p += 8;
  }
  return allIn(kFieldValueChars, std::string_view(p, static_cast<std::size_t>(end - p)));
}

// host[:port] or [v6-address]:port, judged by its bytes alone: blanks,
// controls and the delimiters / ? # @ \ and the like do not pass.
bool isValidHost(std::string_view host) { return allIn(kHostChars, host); }

bool isHttp2Preface(std::string_view method, std::string_view target, unsigned version) {
  return method == "PRI" && target == "*" && version == 20;
}

// A request line split the way the parser reads it: method SP target SP
// "HTTP/" digit "." digit, then CRLF. Only what has arrived is looked at, so
// a line whose CRLF is still on its way counts as well-formed.
struct RequestLine {
  std::string_view method;
  std::string_view target;
  size_t version_offset = 0;  // of "HTTP/" in the line
  unsigned version = 0;
};

std::optional<RequestLine> splitRequestLine(std::string_view head) {
  RequestLine line;
  size_t space = head.find(' ');
  if (space == std::string_view::npos || !isToken(head.substr(0, space))) return std::nullopt;
  line.method = head.substr(0, space);
  size_t target_start = space + 1;
  size_t target_end = head.find(' ', target_start);
  if (target_end == std::string_view::npos || target_end == target_start) return std::nullopt;
  line.target = head.substr(target_start, target_end - target_start);
  for (char c : line.target)
    if (isControlByte(c)) return std::nullopt;
  line.version_offset = target_end + 1;
  std::string_view version = head.substr(line.version_offset);
  if (version.size() < 8 || version.substr(0, 5) != "HTTP/" || !isAsciiDigit(version[5]) ||
      version[6] != '.' || !isAsciiDigit(version[7]))
    return std::nullopt;
  std::string_view rest = version.substr(8), crlf = "\r\n";
  if (rest.size() >= 2 ? rest.substr(0, 2) != crlf : crlf.substr(0, rest.size()) != rest)
    return std::nullopt;
  line.version = static_cast<unsigned>((version[5] - '0') * 10 + (version[7] - '0'));
  return line;
}

// The parser says bad_field both for a header line without a colon and for a
// name with a character a name may not hold; only the first is a malformed
// line.
Refusal refusalForBadFieldLine(std::string_view unparsed) {
  std::string_view line = unparsed.substr(0, unparsed.find("\r\n"));
  if (line.empty() || isBlank(line.front()) || line.find(':') == std::string_view::npos)
    return badRequest();
  return badRequestWith("invalid header name");
}

// The parser says bad_line_ending for a CR that no LF follows: inside a
// header value that is a character the value may not hold; anywhere else the
// header block is malformed.
Refusal refusalForBadLineEnding(std::string_view unparsed) {
  std::string_view line = unparsed.substr(0, unparsed.find('\r'));
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && isToken(line.substr(0, colon)))
    return badRequestWith("invalid header value");
  return badRequest();
}

}  // namespace

std::optional<Refusal> checkRequestHead(std::string_view method, std::string_view target,
                                        unsigned version, const std::vector<HeaderField>& fields) {
  bool preface = isHttp2Preface(method, target, version);
  if (version / 10 != 1 && !preface) return unsupportedVersion();

  int hosts = 0;
  std::string_view host;
  int transfer_encodings = 0;
  std::string_view transfer_encoding;
  std::optional<std::string_view> bad_expect;
  for (const auto& [name, value] : fields) {
    if (equalsIgnoringAsciiCase(name, "host")) {
      ++hosts;
      host = value;
    } else if (equalsIgnoringAsciiCase(name, "transfer-encoding")) {
      ++transfer_encodings;
      transfer_encoding = value;
    } else if (equalsIgnoringAsciiCase(name, "expect") &&
               !equalsIgnoringAsciiCase(trimBlanks(value), "100-continue")) {
      bad_expect = value;
    }
  }

  if (hosts > 1) return badRequest();
  if (hosts == 0 && version >= 11 && method != "CONNECT" && !preface)
    return badRequestWith("missing required Host header");
  if (hosts == 1 && !isValidHost(host)) return badRequestWith("malformed Host header");

  if (version >= 11 && transfer_encodings > 0 &&
      (transfer_encodings > 1 || !equalsIgnoringAsciiCase(trimBlanks(transfer_encoding), "chunked")))
    return unsupportedTransferEncoding();

  if (bad_expect) return expectationFailed(std::time(nullptr));
  return std::nullopt;
}

std::optional<Refusal> refusalForParseError(const boost::beast::error_code& error) {
  if (error.category() != make_error_code(http::error::header_limit).category())
    return std::nullopt;  // the connection failed or was closed under the read
  switch (static_cast<http::error>(error.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
      return std::nullopt;
    case http::error::header_limit:
      return headTooLarge();
    case http::error::bad_field:
      return badRequestWith("invalid header name");
    case http::error::bad_value:
      return badRequestWith("invalid header value");
    case http::error::bad_transfer_encoding:
      return unsupportedTransferEncoding();
    default:
      return badRequest();
  }
}

std::optional<Refusal> refusalForParseError(const boost::beast::error_code& error,
                                            std::string_view unparsed) {
  if (error == http::error::bad_field) return refusalForBadFieldLine(unparsed);
  if (error == http::error::bad_line_ending) return refusalForBadLineEnding(unparsed);
  if (error == http::error::bad_version) {
    std::optional<RequestLine> line = splitRequestLine(unparsed);
    if (!line) return badRequest();
    return unsupportedVersion();
  }
  return refusalForParseError(error);
}

std::optional<unsigned> downgradeServedVersion(std::span<char> head) {
  std::optional<RequestLine> line = splitRequestLine(std::string_view(head.data(), head.size()));
  if (!line) return std::nullopt;
  bool served = (line->version >= 12 && line->version <= 19) ||
                isHttp2Preface(line->method, line->target, line->version);
  if (!served) return std::nullopt;
  unsigned version = line->version;
  head[line->version_offset + 5] = '1';
  head[line->version_offset + 7] = '1';
  return version;
}

bool loosenConnectionField(std::span<char> unparsed) {
  std::string_view bytes(unparsed.data(), unparsed.size());
  size_t line_end = bytes.find("\r\n");
  if (line_end == std::string_view::npos) return false;
  // A folded value is joined with blanks by the parser, which no rewrite of
  // the first line can undo.
  if (line_end + 2 < bytes.size() && isBlank(bytes[line_end + 2])) return false;
  std::string_view line = bytes.substr(0, line_end);
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  if (!equalsIgnoringAsciiCase(name, "connection") && !equalsIgnoringAsciiCase(name, "proxy-connection")) return false;
  if (!isFieldValue(line.substr(colon + 1))) return false;
  bool rewritten = false;
  for (size_t i = colon + 1; i < line_end; ++i) {
    if (isTokenChar(unparsed[i]) || unparsed[i] == ',') continue;
    unparsed[i] = ',';
    rewritten = true;
  }
  return rewritten;
}
