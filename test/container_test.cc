// The container image of deploy/container/: built from the program under
// test with podman, run with its state directory on a volume and its port
// published, posted to, and stopped. Podman works in a storage of this
// test's own under the scratch directory and in a mount namespace of its
// own, so that no image, container, volume or network state is left behind.

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/balanced_nodes.h"
#include "test/support/eventually.h"
#include "test/support/expected.h"
#include "test/support/process.h"
#include "test/support/programs.h"
#include "test/support/stamps.h"

namespace {

using namespace test;
using testing::HasSubstr;

const char kImage[] = "localhost/vorn-test:latest";

// What a mount namespace of podman's own needs on this machine, then a wait
// for the test to end it:
// - On a hybrid cgroup layout (v1 controllers, and cgroup2 beside them under
//   /sys/fs/cgroup/unified), crun refuses to run anything while the cgroup2
//   part has controllers; without that part it sees a plain v1 layout.
// - Empty /run, /dev/shm and /var/lib keep podman's run-time state, its
//   locks, the network namespaces it makes, the addresses it hands out and
//   its cache of image layers apart from the machine's own podman, and gone
//   with the namespace.
const char kNamespaceSetUp[] = R"sh(set -e
if [ "$(stat -f -c %T /sys/fs/cgroup)" = tmpfs ] && mountpoint -q /sys/fs/cgroup/unified; then
  umount -l /sys/fs/cgroup/unified
fi
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /var/lib
echo ready >&2
exec sleep 3600
)sh";

class ContainerImage : public testing::Test {
 protected:
  void SetUp() override {
    podman_ = findProgram("podman");
    if (podman_.empty())
      GTEST_SKIP() << "podman is not installed (Debian package podman, which make test installs)";
    if (!isMachineRoot()) GTEST_SKIP() << "needs root: podman as root, and a mount namespace of its own";
    for (const char* tool : {"nsenter", "unshare", "ldd", "tar"})
      ASSERT_NE(findProgram(tool), "") << tool << " is missing (util-linux, libc-bin, tar)";
    namespace_ = std::make_unique<Child>(std::vector<std::string>{
        findProgram("unshare"), "-m", "--propagation", "private", "sh", "-c", kNamespaceSetUp});
    ASSERT_TRUE(namespace_->waitForErr("ready\n")) << namespace_->err();
    for (const char* dir : {"storage", "run", "libpod", "tmp"}) std::filesystem::create_directory(dir_ / dir);
    // build-image.sh and the test run every podman command through this.
    writeFile(dir_ / "podman", "#!/bin/sh\nexec " + findProgram("nsenter") + " -t " +
                                   std::to_string(namespace_->pid()) + " -m -- env TMPDIR=" + dir_ / "tmp" + " " +
                                   podman_ + " --root " + dir_ / "storage" + " --runroot " + dir_ / "run" +
                                   " --tmpdir " + dir_ / "libpod" +
                                   " --storage-driver vfs --cgroup-manager cgroupfs --events-backend file \"$@\"\n");
    std::filesystem::permissions(dir_ / "podman", std::filesystem::perms::owner_all);
  }

  void TearDown() override {
    if (!namespace_) return;
    podman({"rm", "--force", "--all"});
    podman({"volume", "rm", "--force", "--all"});
    podman({"rmi", "--force", "--all"});
    namespace_.reset();  // kills the namespace's last process
  }

  RunResult podman(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 60s) {
    std::vector<std::string> argv{dir_ / "podman"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.timeout = timeout;
    return run(argv, options);
  }

  ScratchDir dir_;
  std::string podman_;
  std::unique_ptr<Child> namespace_;
};

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

TEST_F(ContainerImage, ServesFromAVolumeAsItsOwnUserAndStoresEverythingAnsweredWhenStopped) {
  RunOptions build_options;
  build_options.env = {"PODMAN=" + dir_ / "podman"};
  // Building copies every layer (the vfs driver): about 20 s on a quiet
  // machine, and past 2 minutes on a pair of CPUs shared with many other
  // tests' sessions; the deploy tests get 10 minutes in CTest.
  build_options.timeout = 300s;
  RunResult built =
      run({std::string(VORN_SOURCE_DIR) + "/deploy/container/build-image.sh", "-t", kImage, vornBinary()},
          build_options);
  ASSERT_EQ(built.exit_status, 0) << built.out << built.err;

  RunResult config = podman({"image", "inspect", "--format",
                             "{{.Config.User}} {{.Config.WorkingDir}} {{.Config.StopSignal}} "
                             "{{json .Config.Volumes}} {{json .Config.Entrypoint}} {{json .Config.ExposedPorts}}",
                             kImage});
  ASSERT_EQ(config.exit_status, 0) << config.err;
  EXPECT_EQ(trimmed(config.out),
            R"(6969:6969 /var/lib/vorn SIGTERM {"/var/lib/vorn":{}} ["/usr/bin/vorn","--server"] {"6969/tcp":{}})");

  // The image holds the program, what ldd names for it, and the user's files.
  std::set<std::string> expected_files{"etc/group", "etc/passwd", "usr/bin/vorn"};
  RunResult ldd = run({findProgram("ldd"), vornBinary()});
  std::smatch match;
  const std::regex library(R"(^\s*(\S+ => )?/(\S+) \(0x[0-9a-f]+\)$)");
  std::istringstream ldd_lines(ldd.out);
  for (std::string line; std::getline(ldd_lines, line);)
    if (std::regex_match(line, match, library)) expected_files.insert(match[2]);
  ASSERT_EQ(podman({"create", "--name", "vorn-files", kImage}).exit_status, 0);
  ASSERT_EQ(podman({"export", "--output", dir_ / "files.tar", "vorn-files"}).exit_status, 0);
  RunResult listing = run({findProgram("tar"), "--list", "--verbose", "--numeric-owner", "--file", dir_ / "files.tar"});
  ASSERT_EQ(listing.exit_status, 0) << listing.err;
  std::set<std::string> files;
  std::string state_dir_line;
  std::istringstream entries(listing.out);
  for (std::string entry; std::getline(entries, entry);) {
    std::string name = entry.substr(entry.rfind(' ') + 1);
    if (entry[0] == '-') files.insert(name);
    if (name == "var/lib/vorn/") state_dir_line = entry;
  }
  EXPECT_EQ(files, expected_files) << listing.out;
  EXPECT_THAT(state_dir_line, testing::StartsWith("drwxr-xr-x 6969/6969 ")) << listing.out;

  // Within this process's hard descriptor limit: crun may not raise it.
  rlimit descriptors{};
  ::getrlimit(RLIMIT_NOFILE, &descriptors);
  std::string nofile = std::to_string(std::min<rlim_t>(descriptors.rlim_max, 1 << 20));
  RunResult started = podman({"run", "--detach", "--name", "vorn-test", "--log-driver", "k8s-file", "--ulimit",
                              "nofile=" + nofile + ":" + nofile,
                              "--ulimit", "nproc=4096:4096", "--publish", "127.0.0.1:6969:6969", "--volume",
                              "vorn-state:/var/lib/vorn", kImage});
  ASSERT_EQ(started.exit_status, 0) << started.err;
  // OPTIONS * stores nothing: the server answers it once it serves.
  ASSERT_TRUE(eventually(
      [] {
        return parseResponse(exchange("OPTIONS * HTTP/1.1\r\nHost: vorn\r\n\r\n", 1s)).status == 200;
      },
      30s))
      << podman({"logs", "vorn-test"}).err;

  constexpr int kConnections = 4, kPerConnection = 250;
  std::vector<std::thread> clients;
  std::vector<int> answered(kConnections, 0);
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&answered, c] {
      Connection connection;
      for (int m = 0; m < kPerConnection; ++m) {
        std::string body = R"({"username":"u)" + std::to_string(c) + R"(","message":"m)" + std::to_string(m) + R"("})";
        if (!connection.send(postMessage(body)) || parseResponse(connection.readResponse()).body != kSuccessReply)
          return;
        ++answered[c];
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered, std::vector<int>(kConnections, kPerConnection));

  auto stopping = std::chrono::steady_clock::now();
  RunResult stopped = podman({"stop", "--time", "20", "vorn-test"});
  double stop_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
  EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
  // 128 + SIGTERM: the server ended on the stop signal, not killed later.
  EXPECT_EQ(trimmed(podman({"inspect", "--format", "{{.State.ExitCode}}", "vorn-test"}).out), "143");
  RunResult logs = podman({"logs", "vorn-test"});
  EXPECT_THAT(withoutStamps(logs.out + logs.err), HasSubstr("Waiting for incoming messages...\n"));

  std::string volume = trimmed(podman({"volume", "inspect", "--format", "{{.Mountpoint}}", "vorn-state"}).out);
  ASSERT_NE(volume, "");
  std::multiset<std::string> stored;
  for (const std::string& line : storedLines(volume)) stored.insert(line);
  std::multiset<std::string> expected;
  for (int c = 0; c < kConnections; ++c)
    for (int m = 0; m < answered[c]; ++m)
      expected.insert("u" + std::to_string(c) + ".messages.log: m" + std::to_string(m));
  EXPECT_EQ(stored, expected);
  struct stat file {};
  EXPECT_EQ(::stat((volume + "/u0.messages.log").c_str(), &file), 0);
  EXPECT_EQ(file.st_uid, 6969u) << "stored as the image's user";
  std::printf("image %s built from %s (%zu files); %zu messages posted through the published port, %zu on the "
              "volume after podman stop (%.2f s, exit code 143)\n",
              kImage, vornBinary(), files.size(), expected.size(), stored.size(), stop_seconds);
}

}  // namespace
