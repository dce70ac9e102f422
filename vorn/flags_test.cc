/*
 * Checks the command-line parser by comparing what each run yields with tables of expected
 * results. The local parse() registers one boolean and two text options on a new FlagSet for each
 * argument list, so no value carries over between rows. Its Parsed returns the stored option
 * values next to the parser's own Result. The usage test builds a FlagSet of its own, since it
 * needs other names and parses nothing.
 */
#include "vorn/flags.h"

#include <gtest/gtest.h>

#include "test/support/shown.h"

namespace {

// The program's own option table, on fields of the test's own.
struct Parsed {
  bool server = false;
  std::string username, msg;
  FlagSet::Result result;
};

// The FlagSet holds pointers into p, but it is local and ends with this function, so nothing
// writes through them once the result is returned.
Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet flags("vorn");
  flags.addBool("server", &p.server, "Start this application as message server.");
  flags.addString("username", &p.username, "Set the username to be used.");
  flags.addString("msg", &p.msg, "Message to send to server.");
  p.result = flags.parse(args);
  return p;
}

std::string show(const std::vector<std::string>& args) { return test::shownArgs(args); }

TEST(FlagParser, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    bool server;
    std::string username, msg;
    std::vector<std::string> leftover;
  };
  constexpr bool kServer = true, kNoServer = false;
  // A text option takes the next argument whatever it looks like: "--msg", "--server" stores
  // "--server" and leaves server false. A "--" that is not such a value ends the options and is
  // dropped from leftover, while "-" and "" also end them but stay in it.
  const Case kCases[] = {
      {{}, kNoServer, "", "", {}},
      {{"-server"}, kServer, "", "", {}},
      {{"--server"}, kServer, "", "", {}},
      {{"--server=true"}, kServer, "", "", {}},
      {{"--server=T"}, kServer, "", "", {}},
      {{"--server=1"}, kServer, "", "", {}},
      {{"--server=false"}, kNoServer, "", "", {}},
      {{"--server", "--server=F"}, kNoServer, "", "", {}},
      {{"--server", "false"}, kServer, "", "", {"false"}},  // a bare boolean takes no value
      {{"--msg", "hi"}, kNoServer, "", "hi", {}},
      {{"-msg=hi"}, kNoServer, "", "hi", {}},
      {{"--msg=a=b"}, kNoServer, "", "a=b", {}},
      {{"--msg="}, kNoServer, "", "", {}},
      {{"--msg", "--server"}, kNoServer, "", "--server", {}},
      {{"--msg", "--"}, kNoServer, "", "--", {}},
      {{"--msg", "-1"}, kNoServer, "", "-1", {}},
      {{"--msg", "one", "--msg", "two"}, kNoServer, "", "two", {}},
      {{"--username", "jorv", "--server", "--msg", "hello"}, kServer, "jorv", "hello", {}},
      {{"hello", "--msg", "hi"}, kNoServer, "", "", {"hello", "--msg", "hi"}},
      {{"--msg", "hi", "--", "--server"}, kNoServer, "", "hi", {"--server"}},
      {{"-", "--server"}, kNoServer, "", "", {"-", "--server"}},
      {{"", "--server"}, kNoServer, "", "", {"", "--server"}},
      {{"x", "-h"}, kNoServer, "", "", {"x", "-h"}},  // help after the options is left over
  };
  for (const Case& c : kCases) {
    Parsed p = parse(c.args);
    // EXPECT rather than ASSERT lets a failing row report all its differences and the later rows
    // still run.
    EXPECT_EQ(p.result.outcome, FlagSet::Outcome::kParsed) << show(c.args) << " " << p.result.error;
    EXPECT_EQ(p.server, c.server) << show(c.args);
    EXPECT_EQ(p.username, c.username) << show(c.args);
    EXPECT_EQ(p.msg, c.msg) << show(c.args);
    EXPECT_EQ(p.result.leftover, c.leftover) << show(c.args);
  }
}

// Parsing ends at the help request: in the last row the undefined "--Server" behind "-h" raises no
// error.
TEST(FlagParser, HelpRequests) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"--help=x"}, {"--msg", "hi", "-h", "--Server"}}) {
    EXPECT_EQ(parse(args).result.outcome, FlagSet::Outcome::kHelp) << show(args);
  }
}

TEST(FlagParser, ErrorsStopAtTheFirstAndNameTheOption) {
  // A syntax error repeats the whole argument; the other messages name the option with a single
  // dash, so "--nope=value" is reported as -nope.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } const kCases[] = {
      {{"---server"}, "bad flag syntax: ---server"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--Server"}, "flag provided but not defined: -Server"},
      {{"-1"}, "flag provided but not defined: -1"},
      {{"--nope=value"}, "flag provided but not defined: -nope"},
      {{"--msg"}, "flag needs an argument: -msg"},
      {{"--username"}, "flag needs an argument: -username"},
      {{"--server=yes"}, "invalid boolean value \"yes\" for -server: parse error"},
      {{"--server="}, "invalid boolean value \"\" for -server: parse error"},
      {{"-server=TRUE "}, "invalid boolean value \"TRUE \" for -server: parse error"},
      {{"--server=a\"b\\c\td\ne"}, R"(invalid boolean value "a\"b\\c\td\ne" for -server: parse error)"},
      {{"--Server", "---server"}, "flag provided but not defined: -Server"},
  };
  for (const Case& c : kCases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.result.outcome, FlagSet::Outcome::kError) << show(c.args);
    EXPECT_EQ(p.result.error, c.error) << show(c.args);
  }
}

TEST(FlagParser, UsageListsOptionsInByteOrder) {
  FlagSet flags("./vorn");
  bool b;
  std::string s;
  // The names go in as zeta, Alpha, beta, so neither registration order nor a sort that ignores
  // case by accident of input gives the expected text: 'A' is 0x41 and 'b' is 0x62.
  flags.addBool("zeta", &b, "Last.");
  flags.addString("Alpha", &s, "First: capitals sort before small letters.");
  flags.addString("beta", &s, "Middle.");
  EXPECT_EQ(flags.usage(),
            "Usage of ./vorn:\n"
            "  -Alpha string\n    \tFirst: capitals sort before small letters.\n"
            "  -beta string\n    \tMiddle.\n"
            "  -zeta\n    \tLast.\n");
}

}  // namespace
