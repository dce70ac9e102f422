// vorn: leaves short text messages on a message server. One executable plays
// the sender, the message server (--server) and sets the user name
// (--username); the command line picks the role of each run.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/console_log.h"
#include "sender/send.h"
#include "sender/username_file.h"
#include "server/server.h"
#include "vorn/flags.h"
#include "vorn/options.h"

extern const char* const kBuiltInServerHost;

namespace {

// A process started with standard input, output or error closed would hand
// those numbers to the first files and sockets it opens, and the console log
// would then write into a message log file or a client's connection.
void keepStandardDescriptorsTaken() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || null_fd > 2) {  // nothing sensible left to do
      if (null_fd > 2) ::close(null_fd);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  keepStandardDescriptorsTaken();
  // Standard error may be a pipe whose reader has gone (`vorn --msg hi 2>&1 |
  // true`): the console log ignores a failed write, which it can only do when
  // the write fails with EPIPE instead of ending the process first.
  ::signal(SIGPIPE, SIG_IGN);
  options.MessageServerEndpoint = serverEndpointFor(kBuiltInServerHost);

  // A process started with no argument vector at all has no path to show.
  FlagSet flags(argc > 0 && argv[0] ? argv[0] : "vorn");
  options.MessageServer = false;
  flags.addBool("server", &options.MessageServer, "Start this application as message server.");
  options.MessageSender.clear();
  flags.addString("username", &options.MessageSender, "Set the username to be used.");
  options.MessageContent.clear();
  flags.addString("msg", &options.MessageContent, "Message to send to server.");
  flags.parseOrExit(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  // A name of one byte counts as not given.
  if (options.MessageSender.size() >= 2) {
    createUsernameFile();
    return 0;
  }
  if (options.MessageServer) initMessageServer();

  readUsernameFile();
  if (options.MessageContent.size() < 2)
    logFatal("Please enter a message using the --msg option. Ex: vorn --msg \"put your message here...\"");
  sendMessage();
  return 0;
}
