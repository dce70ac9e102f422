#pragma once

// What the program says, byte for byte, as the tests expect it: written out
// here once, not taken from the code under test.

#include <string>

namespace test {

// The body of the server's reply to every message.
inline const std::string kSuccessReply =
    "{\"code\":\"success\",\"message\":\"Message has been received successfully!\"}\n";

// The usage text for a program started as `program`.
inline std::string usageFor(const std::string& program) {
  return "Usage of " + program + ":\n"
         "  -msg string\n"
         "    \tMessage to send to server.\n"
         "  -server\n"
         "    \tStart this application as message server.\n"
         "  -username string\n"
         "    \tSet the username to be used.\n";
}

// The refusals the server gives by itself: status line, the two headers, the
// body, and then the close.
inline std::string refusal(const std::string& status_line, const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         body;
}
inline const std::string kPlain400 = refusal("400 Bad Request", "400 Bad Request");
// "400 Bad Request: <detail>" and the like, on the status line and as the body.
inline std::string detailedRefusal(const std::string& status, const std::string& detail) {
  return refusal(status + ": " + detail, status + ": " + detail);
}
inline const std::string k431 =
    refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
inline const std::string k501 = refusal("501 Not Implemented", "Unsupported transfer encoding");
inline const std::string k505 = detailedRefusal("505 HTTP Version Not Supported", "unsupported protocol version");
// The 417 answer, whose Date varies: a regular expression.
inline const std::string k417Pattern =
    "HTTP/1\\.1 417 Expectation Failed\r\n"
    "Date: [A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]{4} [0-9][0-9]:[0-9][0-9]:[0-9][0-9] GMT\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace test
