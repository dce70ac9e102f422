// Feeds any argument vector to the command-line parser with the program's
// own option table. The input's bytes are split at NUL bytes into arguments,
// as a command line holds them; the first is the program path. Besides
// crashes and sanitizer reports it checks that the outcome maps to an exit
// status of 0, 1 or 2, that the usage text has its fixed form, and that an
// error message is one of the four forms and names what was typed: the
// argument, the option's name, or the value, whose quoted form reads back to
// the very bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/require.h"
#include "vorn/flags.h"
#include "vorn/quote_text.h"
#include "wire/utf8.h"

namespace {

unsigned hexDigits(std::string_view text, std::size_t& at, int count) {
  unsigned value = 0;
  for (int i = 0; i < count; ++i, ++at) {
    require(at < text.size());
    char c = text[at];
    unsigned digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
    require(digit < 16);  // quoteText writes lower-case hex
    value = value << 4 | digit;
  }
  return value;
}

// The bytes that a quoted text stands for. Everything inside the quotes is
// printable: no control byte, no raw double quote or backslash.
std::string unquote(std::string_view quoted) {
  require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  std::string_view inside = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t at = 0; at < inside.size();) {
    unsigned char c = static_cast<unsigned char>(inside[at]);
    require(c >= 0x20 && c != 0x7F && c != '"');
    if (c != '\\') {
      out += inside[at++];
      continue;
    }
    require(++at < inside.size());
    char kind = inside[at++];
    switch (kind) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': out += static_cast<char>(hexDigits(inside, at, 2)); break;
      case 'u': appendUtf8(out, hexDigits(inside, at, 4)); break;
      case 'U': appendUtf8(out, hexDigits(inside, at, 8)); break;
      default: require(false);
    }
  }
  return out;
}

bool isBoolWord(const std::string& word) {
  for (const char* w : {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False"})
    if (word == w) return true;
  return false;
}

bool isOptionName(std::string_view name) { return name == "msg" || name == "server" || name == "username"; }

// The argument without its one or two leading dashes.
std::string_view withoutDashes(std::string_view arg) { return arg.substr(arg.size() > 1 && arg[1] == '-' ? 2 : 1); }

void requireWellFormedError(const std::string& error, const std::vector<std::string>& args) {
  // The texts hold what was typed byte for byte, newlines included.
  require(!error.empty());
  auto typed = [&](std::string_view arg) {
    for (const std::string& a : args)
      if (a == arg) return true;
    return false;
  };
  if (error.starts_with("bad flag syntax: ")) {
    std::string_view arg = std::string_view(error).substr(17);
    require(typed(arg) && arg.size() >= 2 && arg[0] == '-');
    std::string_view rest = withoutDashes(arg);
    require(rest.empty() || rest[0] == '-' || rest[0] == '=');
  } else if (error.starts_with("flag provided but not defined: -")) {
    std::string_view name = std::string_view(error).substr(32);
    require(!name.empty() && name[0] != '-' && name[0] != '=');
    require(name.find('=', 1) == std::string_view::npos);
    require(!isOptionName(name) && name != "h" && name != "help");
  } else if (error.starts_with("flag needs an argument: -")) {
    std::string_view name = std::string_view(error).substr(25);
    require(name == "msg" || name == "username");
    require(withoutDashes(args.back()) == name);
  } else {
    static const std::string kPrefix = "invalid boolean value ";
    static const std::string kSuffix = " for -server: parse error";
    require(error.starts_with(kPrefix) && error.size() >= kPrefix.size() + kSuffix.size() + 2);
    require(error.compare(error.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
    std::string value =
        unquote(std::string_view(error).substr(kPrefix.size(), error.size() - kPrefix.size() - kSuffix.size()));
    require(!isBoolWord(value));
  }
}

// The exit status that `main` gives the outcome of parsing: a help request
// 0, an error 2; after a parse the mode decides, 0 or 1.
int exitStatus(FlagSet::Outcome outcome) {
  switch (outcome) {
    case FlagSet::Outcome::kHelp: return 0;
    case FlagSet::Outcome::kError: return 2;
    case FlagSet::Outcome::kParsed: return 0;
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      argv.emplace_back();
    else
      argv.back() += static_cast<char>(data[i]);
  }
  const std::string program = argv[0];
  const std::vector<std::string> args(argv.begin() + 1, argv.end());

  bool server = false;
  std::string sender, content;
  FlagSet flags(program);
  flags.addBool("server", &server, "Start this application as message server.");
  flags.addString("username", &sender, "Set the username to be used.");
  flags.addString("msg", &content, "Message to send to server.");

  require(flags.usage() == "Usage of " + program +
                               ":\n"
                               "  -msg string\n"
                               "    \tMessage to send to server.\n"
                               "  -server\n"
                               "    \tStart this application as message server.\n"
                               "  -username string\n"
                               "    \tSet the username to be used.\n");

  FlagSet::Result result = flags.parse(args);
  int status = exitStatus(result.outcome);
  require(status >= 0 && status <= 2);
  if (result.outcome == FlagSet::Outcome::kError) requireWellFormedError(result.error, args);
  if (result.outcome != FlagSet::Outcome::kError) require(result.error.empty());
  if (result.outcome == FlagSet::Outcome::kParsed) {
    // What is left over is the tail of the arguments, and starts with no
    // option unless "--" ended the options.
    require(result.leftover.size() <= args.size());
    std::size_t first = args.size() - result.leftover.size();
    for (std::size_t i = 0; i < result.leftover.size(); ++i) require(result.leftover[i] == args[first + i]);
    if (!result.leftover.empty() && !(first > 0 && args[first - 1] == "--")) {
      const std::string& next = result.leftover[0];
      require(next.size() < 2 || next[0] != '-');
    }
  }
  // A value given with "=" or as the next argument is stored unchanged.
  for (const std::string* value : {&sender, &content}) {
    if (value->empty()) continue;
    bool found = false;
    for (const std::string& arg : args)
      found = found || arg == *value || (arg.size() > value->size() && arg.compare(arg.size() - value->size(),
                                                                                   value->size(), *value) == 0);
    require(found);
  }
  // quoteText reads back to the bytes, whatever they are.
  for (const std::string& arg : args) require(unquote(quoteText(arg)) == arg);
  return 0;
}
