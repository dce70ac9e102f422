// What an operator installs: the tree that `cmake --install` and `make
// install` put under a prefix, the man page, the systemd unit, and the Debian
// package that CPack makes of the same tree. Each test installs into a
// scratch directory from the build tree that the tests come from.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/expected.h"
#include "test/support/process.h"
#include "test/support/programs.h"

namespace {

using namespace test;
using testing::HasSubstr;

// The regular files below `root`, as paths relative to it, sorted.
std::vector<std::string> filesBelow(const std::string& root) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (!entry.is_directory()) files.push_back(std::filesystem::relative(entry.path(), root));
  std::sort(files.begin(), files.end());
  return files;
}

bool isExecutable(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) == 0111;
}

// The ExecStart= line of a unit file, or "".
std::string execStart(const std::string& unit) {
  std::istringstream lines(readFile(unit));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("ExecStart=")) return line;
  return "";
}

RunResult installInto(const std::string& prefix) {
  return run({VORN_CMAKE_COMMAND, "--install", VORN_BUILD_DIR, "--prefix", prefix});
}

// The installed program runs from where it was put and says who it is.
void expectWorkingProgram(const std::string& binary) {
  ASSERT_TRUE(isExecutable(binary)) << binary;
  RunResult help = run({binary, "-h"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.err, usageFor(binary));
}

TEST(Install, PutsEveryFileUnderThePrefix) {
  ScratchDir dir;
  RunResult r = installInto(dir.path());
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_THAT(filesBelow(dir.path()),
              testing::ElementsAre("bin/vorn", "lib/systemd/system/vorn.service", "lib/systemd/system/vorn.socket",
                                   "share/bash-completion/completions/vorn", "share/doc/vorn/README.md",
                                   "share/doc/vorn/copyright", "share/man/man1/vorn.1"));
  expectWorkingProgram(dir / "bin/vorn");
  // The unit names the binary where this install put it.
  EXPECT_EQ(execStart(dir / "lib/systemd/system/vorn.service"), "ExecStart=" + (dir / "bin/vorn") + " --server");
  EXPECT_EQ(readFile(dir / "share/man/man1/vorn.1"), readFile(VORN_SOURCE_DIR "/doc/vorn.1"));
}

// `make install` without building again (-o build): the prefix goes into the
// unit, DESTDIR only in front of where the files land.
TEST(Install, MakeInstallHonoursPrefixAndDestdir) {
  std::string make = findProgram("make");
  if (make.empty()) GTEST_SKIP() << "make is not installed";
  ScratchDir dir;
  RunOptions options;
  options.env = {"MAKEFLAGS", "MFLAGS", "MAKELEVEL"};  // not a part of the make that runs the tests
  RunResult r = run({make, "-s", "-C", VORN_SOURCE_DIR, "-o", "build", "install",
                     std::string("RELEASE_BUILD=") + VORN_BUILD_DIR, "PREFIX=/opt/vorn", "DESTDIR=" + dir.path()},
                    options);
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_THAT(filesBelow(dir.path()),
              testing::ElementsAre("opt/vorn/bin/vorn", "opt/vorn/lib/systemd/system/vorn.service",
                                   "opt/vorn/lib/systemd/system/vorn.socket",
                                   "opt/vorn/share/bash-completion/completions/vorn",
                                   "opt/vorn/share/doc/vorn/README.md", "opt/vorn/share/doc/vorn/copyright",
                                   "opt/vorn/share/man/man1/vorn.1"));
  EXPECT_EQ(execStart(dir / "opt/vorn/lib/systemd/system/vorn.service"), "ExecStart=/opt/vorn/bin/vorn --server");
}

TEST(ManPage, GroffFindsNothingToWarnAbout) {
  std::string groff = findProgram("groff");
  if (groff.empty()) GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
  RunResult r = run({groff, "-ww", "-z", "-man", VORN_SOURCE_DIR "/doc/vorn.1"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

// systemd-analyze verify reads a unit as systemd would: every setting
// known and valid, the binary there and executable, and the manual page of
// Documentation= found among the installed pages.
class ServiceUnit : public testing::Test {
 protected:
  void SetUp() override {
    analyze_ = findProgram("systemd-analyze");
    if (analyze_.empty()) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    ASSERT_EQ(installInto(dir_.path()).exit_status, 0);
  }

  RunResult verify(const std::vector<std::string>& units) {
    RunOptions options;
    options.env = {"MANPATH=" + (dir_ / "share/man")};
    std::vector<std::string> verify{analyze_, "verify"};
    if (findProgram("man").empty()) verify.push_back("--man=no");  // no man-db to look the page up
    for (const std::string& unit : units) verify.push_back(dir_ / ("lib/systemd/system/" + unit));
    return run(verify, options);
  }

  std::string analyze_;
  ScratchDir dir_;
};

TEST_F(ServiceUnit, PassesSystemdAnalyzeVerify) {
  RunResult r = verify({"vorn.service"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // The sandbox that the unit asks for, as systemd rates its exposure: the
  // unit shows 1.2 of 10, and the threshold is counted in tenths.
  RunResult security =
      run({analyze_, "security", "--offline=yes", "--threshold=20", dir_ / "lib/systemd/system/vorn.service"});
  EXPECT_EQ(security.exit_status, 0) << security.out << security.err;
}

// The socket unit alone and with the service it starts, which is found
// beside it by its name.
TEST_F(ServiceUnit, SocketUnitPassesSystemdAnalyzeVerify) {
  for (const auto& units : {std::vector<std::string>{"vorn.socket"}, {"vorn.socket", "vorn.service"}}) {
    RunResult r = verify(units);
    EXPECT_EQ(r.exit_status, 0) << units.size() << " units: " << r.err;
    EXPECT_EQ(r.err, "") << units.size() << " units";
  }
}

class Package : public testing::Test {
 protected:
  void SetUp() override {
    if (findProgram("dpkg-deb").empty() || findProgram("dpkg-shlibdeps").empty() || findProgram("file").empty())
      GTEST_SKIP() << "needs dpkg-deb, dpkg-shlibdeps and file (Debian packages dpkg-dev and file)";
    RunOptions options;
    options.timeout = 120s;
    RunResult made =
        run({VORN_CPACK_COMMAND, "--config", VORN_BUILD_DIR "/CPackConfig.cmake", "-B", dir_ / "out"}, options);
    ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "out"))
      if (entry.path().extension() == ".deb") deb_ = entry.path();
    ASSERT_NE(deb_, "") << made.out;
  }

  std::string field(const std::string& name) {
    RunResult r = run({findProgram("dpkg-deb"), "--field", deb_, name});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
  }

  ScratchDir dir_;
  std::string deb_;
};

// dpkg -x unpacks the files alone, as dpkg -i would place them.
TEST_F(Package, HoldsTheInstalledTreeUnderUsr) {
  std::string root = dir_ / "root";
  RunResult unpacked = run({findProgram("dpkg"), "-x", deb_, root});
  ASSERT_EQ(unpacked.exit_status, 0) << unpacked.err;
  EXPECT_THAT(filesBelow(root),
              testing::ElementsAre("usr/bin/vorn", "usr/lib/systemd/system/vorn.service",
                                   "usr/lib/systemd/system/vorn.socket",
                                   "usr/share/bash-completion/completions/vorn", "usr/share/doc/vorn/README.md",
                                   "usr/share/doc/vorn/changelog.gz", "usr/share/doc/vorn/copyright",
                                   "usr/share/man/man1/vorn.1.gz"));
  expectWorkingProgram(root + "/usr/bin/vorn");
  EXPECT_EQ(execStart(root + "/usr/lib/systemd/system/vorn.service"), "ExecStart=/usr/bin/vorn --server");
  // Debian's manual pages are compressed; this one must still read cleanly.
  std::string groff = findProgram("groff");
  if (!groff.empty()) {
    RunResult page = run({"/bin/sh", "-c", "gzip -dc \"$1\" | \"$2\" -ww -z -man", "sh",
                          root + "/usr/share/man/man1/vorn.1.gz", groff});
    EXPECT_EQ(page.exit_status, 0);
    EXPECT_EQ(page.err, "");
  }
  // The changelog's latest entry is this version's.
  RunResult changelog = run({"/bin/sh", "-c", "gzip -dc \"$1\" | head -n 1", "sh",
                             root + "/usr/share/doc/vorn/changelog.gz"});
  EXPECT_THAT(changelog.out, testing::StartsWith("vorn (" + field("Version") + ") "));
  // Everything belongs to root, as dpkg installs it.
  RunResult listing = run({findProgram("dpkg-deb"), "--contents", deb_});
  std::istringstream entries(listing.out);
  for (std::string entry; std::getline(entries, entry);) EXPECT_THAT(entry, HasSubstr(" root/root ")) << entry;
}

TEST_F(Package, ControlFieldsNameTheProgramAndWhatItNeeds) {
  EXPECT_EQ(field("Package"), "vorn");
  EXPECT_THAT(field("Version"), testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
  RunResult arch = run({findProgram("dpkg"), "--print-architecture"});
  EXPECT_EQ(field("Architecture") + "\n", arch.out);
  EXPECT_THAT(field("Maintainer"), testing::MatchesRegex(".+ <.+@.+>"));
  EXPECT_EQ(field("Section"), "net");
  // A dynamic build needs the C library through its shared objects; the
  // static one through the NSS modules its host lookups load.
  EXPECT_THAT(field("Depends"), HasSubstr("libc6 ("));
}

// The maintainer scripts are in the package, executable and valid sh; dpkg -x
// runs none of them.
TEST_F(Package, MaintainerScriptsAreExecutableShell) {
  std::string control = dir_ / "control";
  ASSERT_EQ(run({findProgram("dpkg-deb"), "--control", deb_, control}).exit_status, 0);
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    std::string path = control + "/" + script;
    EXPECT_TRUE(isExecutable(path)) << script;
    RunResult syntax = run({"/bin/sh", "-n", path});
    EXPECT_EQ(syntax.exit_status, 0) << script << ": " << syntax.err;
  }
}

}  // namespace
