// What an operator installs: the tree that `cmake --install` and `make
// install` put under a prefix, the man page, the systemd unit, and the Debian
// package that CPack makes of the same tree. Each test installs into a
// scratch directory from the build tree that the tests come from.

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

// The names of the sections of an ELF file, empty for a file that is not one
// of this machine's class.
std::vector<std::string> elfSections(const std::string& path) {
  std::string image = readFile(path);
  Elf64_Ehdr header;
  if (image.size() < sizeof header) return {};
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return {};
  auto section = [&](std::size_t i) {
    Elf64_Shdr entry;
    std::memcpy(&entry, image.data() + header.e_shoff + i * header.e_shentsize, sizeof entry);
    return entry;
  };
  if (header.e_shoff + std::size_t(header.e_shnum) * header.e_shentsize > image.size()) return {};
  Elf64_Shdr names = section(header.e_shstrndx);
  std::vector<std::string> found;
  for (std::size_t i = 0; i < header.e_shnum; ++i)
    found.emplace_back(image.c_str() + names.sh_offset + section(i).sh_name);
  return found;
}

// Stripped: no symbol table, no debugging sections. The dynamic symbols the
// loader needs are another table (.dynsym) and stay.
void expectStripped(const std::string& binary) {
  std::vector<std::string> sections = elfSections(binary);
  ASSERT_THAT(sections, testing::Contains(".text")) << binary;
  EXPECT_THAT(sections, testing::Not(testing::Contains(".symtab")));
  EXPECT_THAT(sections, testing::Not(testing::Contains(testing::StartsWith(".debug"))));
}

// The installed tree, relative to its prefix.
const std::vector<std::string> kInstalledFiles{
    "bin/vorn", "lib/systemd/system/vorn.service", "lib/systemd/system/vorn.socket",
    "share/bash-completion/completions/vorn",
    "share/doc/vorn/README.md", "share/doc/vorn/copyright", "share/doc/vorn/logrotate.example",
    "share/man/man1/vorn.1"};

std::vector<std::string> under(const std::string& prefix, const std::vector<std::string>& files) {
  std::vector<std::string> prefixed;
  for (const std::string& file : files) prefixed.push_back(prefix + file);
  return prefixed;
}

// `make` from the source tree, with the build tree the tests come from and
// without building it again (-o build).
RunResult make(const std::vector<std::string>& args) {
  RunOptions options;
  options.env = {"MAKEFLAGS", "MFLAGS", "MAKELEVEL"};  // not a part of the make that runs the tests
  options.timeout = 60s;
  std::vector<std::string> argv{findProgram("make"), "-s", "-C", VORN_SOURCE_DIR, "-o", "build",
                                std::string("RELEASE_BUILD=") + VORN_BUILD_DIR};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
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
  EXPECT_EQ(filesBelow(dir.path()), kInstalledFiles);
  expectWorkingProgram(dir / "bin/vorn");
  // The unit names the binary where this install put it.
  EXPECT_EQ(execStart(dir / "lib/systemd/system/vorn.service"), "ExecStart=" + (dir / "bin/vorn") + " --server");
  EXPECT_EQ(readFile(dir / "share/man/man1/vorn.1"), readFile(VORN_BUILD_DIR "/doc/vorn.1"));
}

// `make install`: the prefix goes into the unit, DESTDIR only in front of
// where the files land; the program is stripped. `make uninstall` takes away
// exactly what it wrote.
TEST(Install, MakeInstallHonoursPrefixAndDestdirAndUninstallUndoesIt) {
  if (findProgram("make").empty()) GTEST_SKIP() << "make is not installed";
  ScratchDir dir;
  std::string manifest = "INSTALL_MANIFEST=" + (dir / "installed_files.txt");
  std::string stage = dir / "stage";
  RunResult r = make({"install", "PREFIX=/opt/vorn", "DESTDIR=" + stage, manifest});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(filesBelow(stage), under("opt/vorn/", kInstalledFiles));
  EXPECT_EQ(execStart(stage + "/opt/vorn/lib/systemd/system/vorn.service"), "ExecStart=/opt/vorn/bin/vorn --server");
  expectStripped(stage + "/opt/vorn/bin/vorn");
  // The manifest names each file by its installed path, without DESTDIR.
  std::vector<std::string> listed;
  std::istringstream manifest_lines(readFile(dir / "installed_files.txt"));
  for (std::string line; std::getline(manifest_lines, line);) listed.push_back(line);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, under("/opt/vorn/", kInstalledFiles));

  // What was there before stays, in vorn's directories and beside them.
  writeFile(stage + "/opt/vorn/bin/other", "");
  writeFile(stage + "/opt/vorn/share/man/man1/other.1", "");
  RunResult removed = make({"uninstall", "PREFIX=/opt/vorn", "DESTDIR=" + stage, manifest});
  ASSERT_EQ(removed.exit_status, 0) << removed.out << removed.err;
  EXPECT_THAT(filesBelow(stage), testing::ElementsAre("opt/vorn/bin/other", "opt/vorn/share/man/man1/other.1"));
  EXPECT_FALSE(std::filesystem::exists(stage + "/opt/vorn/share/doc/vorn"));
  EXPECT_FALSE(fileExists(dir / "installed_files.txt"));
  // A second uninstall has nothing to go by and says so.
  RunResult again = make({"uninstall", manifest});
  EXPECT_NE(again.exit_status, 0);
  EXPECT_THAT(again.err, HasSubstr("nothing to uninstall"));
}

TEST(ManPage, GroffFindsNothingToWarnAbout) {
  std::string groff = findProgram("groff");
  if (groff.empty()) GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
  RunResult r = run({groff, "-ww", "-z", "-man", VORN_BUILD_DIR "/doc/vorn.1"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

// The page is made when the build is configured: it names the host this
// build's sender posts to and the version, and has the sections a reader
// looks for.
TEST(ManPage, NamesThisBuildsHostAndVersion) {
  std::string page = readFile(VORN_BUILD_DIR "/doc/vorn.1");
  EXPECT_THAT(page, testing::StartsWith(".TH VORN 1 \"December 2026\" \"vorn " VORN_VERSION "\""));
  EXPECT_THAT(page, HasSubstr(".BR http://" VORN_SERVER_HOST_BUILT ":6969/msg ,\n"));
  EXPECT_THAT(page, HasSubstr("this build posts to\n.BR " VORN_SERVER_HOST_BUILT " .\n"));
  for (const char* section : {"SOCKET ACTIVATION", "EXAMPLES", "SEE ALSO"})
    EXPECT_THAT(page, HasSubstr(std::string("\n.SH ") + section + "\n"));
  EXPECT_EQ(page.find('@'), std::string::npos) << "a placeholder left unfilled";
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

// A build for another server host, configured from scratch (configuring
// alone: what it makes of the host is settled then): the package's version
// and description and the manual page tell it apart from the plain build.
TEST(SiteBuild, NamesItsHostInVersionDescriptionAndManPage) {
  ScratchDir dir;
  RunOptions options;
  options.timeout = 240s;
  RunResult configured = run({VORN_CMAKE_COMMAND, "-S", VORN_SOURCE_DIR, "-B", dir / "build", "-G", "Ninja",
                              "-DVORN_BUILD_TESTS=OFF", "-DVORN_SERVER_HOST=msg-1.example.org"},
                             options);
  ASSERT_EQ(configured.exit_status, 0) << configured.out << configured.err;
  std::string config = readFile(dir / "build/CPackConfig.cmake");
  EXPECT_THAT(config, HasSubstr("set(CPACK_PACKAGE_VERSION \"" VORN_VERSION "+msg.1.example.org\")"));
  EXPECT_THAT(config, HasSubstr("The sender posts to msg-1.example.org.\")"));
  std::string page = readFile(dir / "build/doc/vorn.1");
  EXPECT_THAT(page, HasSubstr(".BR http://msg-1.example.org:6969/msg ,\n"));
  EXPECT_THAT(page, HasSubstr("this build posts to\n.BR msg-1.example.org .\n"));
}

// Making the package (cpack) and running lintian on it take about 95 s of a
// busy CPU pair alone, and four times that beside three other tests in a
// session that the machine's other sessions hold to a third of the pair (a
// cpack was killed at a bound of 4 minutes so). Each step gets 7 minutes; the
// two together stay inside the package tests' limit in CTest (15 minutes).
constexpr auto kPackageStepBound = 420s;

class Package : public testing::Test {
 protected:
  void SetUp() override {
    if (findProgram("dpkg-deb").empty() || findProgram("dpkg-shlibdeps").empty() || findProgram("file").empty())
      GTEST_SKIP() << "needs dpkg-deb, dpkg-shlibdeps and file (Debian packages dpkg-dev and file)";
    RunOptions options;
    options.timeout = kPackageStepBound;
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
                                   "usr/share/doc/vorn/logrotate.example", "usr/share/lintian/overrides/vorn",
                                   "usr/share/man/man1/vorn.1.gz"));
  expectWorkingProgram(root + "/usr/bin/vorn");
  expectStripped(root + "/usr/bin/vorn");
  EXPECT_THAT(elfSections(root + "/usr/bin/vorn"), testing::Not(testing::Contains(".comment")));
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
  if (std::string(VORN_SERVER_HOST_BUILT) == "localhost")
    EXPECT_EQ(field("Version"), VORN_VERSION);
  else
    EXPECT_THAT(field("Version"), testing::StartsWith(VORN_VERSION "+"));
  EXPECT_THAT(field("Description"), HasSubstr("\n The sender posts to " VORN_SERVER_HOST_BUILT "."));
  RunResult arch = run({findProgram("dpkg"), "--print-architecture"});
  EXPECT_EQ(field("Architecture") + "\n", arch.out);
  EXPECT_THAT(field("Maintainer"), testing::MatchesRegex(".+ <.+@.+>"));
  EXPECT_EQ(field("Section"), "net");
  // dpkg-shlibdeps's, from the shared objects the program loads: a lowest
  // version of each, and no highest, so that a later Debian release takes
  // the package. (A sanitizer build needs the sanitizers' libraries too.)
  std::string depends = field("Depends");
  EXPECT_THAT(depends, testing::ContainsRegex("(^|, )libc6 \\(>= [0-9.]+\\)(,|$)")) << depends;
  EXPECT_THAT(depends, testing::ContainsRegex("(^|, )zlib1g \\(>= [0-9:.]+\\)(,|$)")) << depends;
  EXPECT_THAT(depends, testing::Not(HasSubstr("<<"))) << depends;
}

// Debian's own checks of a binary package: no error and no warning.
TEST_F(Package, LintianFindsNoErrorOrWarning) {
  std::string lintian = findProgram("lintian");
  if (lintian.empty()) GTEST_SKIP() << "lintian is not installed (Debian package lintian)";
  RunOptions options;
  options.timeout = kPackageStepBound;
  RunResult r = run({lintian, "--fail-on", "error,warning", deb_}, options);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

// Every file in the package carries the time of the sources, the last
// commit's (or SOURCE_DATE_EPOCH where the builder sets it), not that of
// the build: two builds of one commit give the same package.
TEST_F(Package, FilesCarryTheTimeOfTheSourcesNotOfTheBuild) {
  std::string epoch;
  if (const char* given = std::getenv("SOURCE_DATE_EPOCH")) {
    epoch = given;
  } else {
    std::string git = findProgram("git");
    if (git.empty()) GTEST_SKIP() << "git is not installed";
    RunResult last = run({git, "-C", VORN_SOURCE_DIR, "log", "-1", "--format=%ct"});
    if (last.exit_status != 0) GTEST_SKIP() << "the sources are not a git clone";
    epoch = last.out.substr(0, last.out.find('\n'));
  }
  std::string root = dir_ / "root";
  ASSERT_EQ(run({findProgram("dpkg"), "-x", deb_, root}).exit_status, 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat info{};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(std::to_string(info.st_mtime), epoch) << entry.path();
  }
  // The compressed pages carry no time or name of their own either: a gzip
  // header's flags (byte 3) without FNAME, and its MTIME (bytes 4 to 7) 0.
  for (const char* compressed : {"/usr/share/doc/vorn/changelog.gz", "/usr/share/man/man1/vorn.1.gz"}) {
    std::string header = readFile(root + compressed).substr(0, 8);
    ASSERT_EQ(header.size(), 8u) << compressed;
    EXPECT_EQ(header[3] & 0x08, 0) << compressed;
    EXPECT_EQ(header.substr(4), std::string(4, '\0')) << compressed;
  }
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
