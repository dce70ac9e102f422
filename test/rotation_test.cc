// The logrotate example that the package ships, run against a live server:
// a message log file moved away while the server runs keeps every line it
// had, and the next message to that name starts a new file.

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/eventually.h"
#include "test/support/process.h"
#include "test/support/programs.h"

namespace {

using namespace test;

// The lines "line <from>" to "line <to - 1>", sorted.
std::vector<std::string> lines(int from, int to) {
  std::vector<std::string> expected;
  for (int i = from; i < to; ++i) expected.push_back("line " + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  return expected;
}

// The lines of a file, sorted: the server stores messages that come close
// together in no fixed order, even one after the other on one connection.
std::vector<std::string> sortedLines(const std::string& path) {
  std::vector<std::string> found;
  std::istringstream text(readFile(path));
  for (std::string line; std::getline(text, line);) found.push_back(line);
  std::sort(found.begin(), found.end());
  return found;
}

// Posts messages `from` to `to` (exclusive) for ada and waits for each reply.
void post(int from, int to) {
  for (int i = from; i < to; ++i) {
    std::string body = R"({"username":"ada","message":"line )" + std::to_string(i) + R"("})";
    Response reply = parseResponse(exchange(postMessage(body)));
    ASSERT_EQ(reply.status, 200) << i;
  }
}

TEST(Rotation, LogrotateExampleMovesAFileAwayWithoutLosingALine) {
  std::string logrotate = findProgram("logrotate");
  if (logrotate.empty()) GTEST_SKIP() << "logrotate is not installed (Debian package logrotate)";
  ScratchDir dir;
  std::filesystem::create_directory(dir / "messages");
  // The example as shipped, for this server's directory in place of the
  // service's.
  std::string config = std::regex_replace(readFile(VORN_SOURCE_DIR "/packaging/logrotate.example"),
                                          std::regex("/var/lib/vorn/"), dir / "messages/");
  ASSERT_NE(config.find(dir / "messages/*.messages.log"), std::string::npos) << config;
  writeFile(dir / "logrotate.conf", config);

  RunOptions in_messages;
  in_messages.cwd = dir / "messages";
  auto server = startServer(in_messages);
  ASSERT_TRUE(server);
  std::string log = dir / "messages/ada.messages.log";
  post(0, 20);
  ASSERT_TRUE(eventually([&] { return sortedLines(log) == lines(0, 20); })) << readFile(log);

  RunResult rotated = run({logrotate, "-f", "-s", dir / "logrotate.state", dir / "logrotate.conf"});
  ASSERT_EQ(rotated.exit_status, 0) << rotated.out << rotated.err;
  EXPECT_FALSE(fileExists(log)) << "nocreate: the server makes the next file";

  post(20, 40);
  ASSERT_TRUE(eventually([&] { return sortedLines(log) == lines(20, 40); })) << readFile(log);
  // dateext and delaycompress: the file of before is there by its date,
  // uncompressed until the next rotation, with all that it held.
  std::vector<std::string> moved;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "messages"))
    if (entry.path().filename() != "ada.messages.log") moved.push_back(entry.path());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(std::regex_match(std::filesystem::path(moved[0]).filename().string(),
                               std::regex(R"(ada\.messages\.log-[0-9]{8})")))
      << moved[0];
  EXPECT_EQ(sortedLines(moved[0]), lines(0, 20));
  EXPECT_THAT(readFile(moved[0]), testing::EndsWith("\n"));
}

}  // namespace
