// The bash completion of packaging/vorn.bash-completion, run in a bash of its
// own: what it offers after each part of a command line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/process.h"
#include "test/support/programs.h"
#include "test/support/shown.h"

namespace {

using namespace test;

const char kCompletion[] = VORN_SOURCE_DIR "/packaging/vorn.bash-completion";

// Sets the COMP_ variables as bash does for the line with the cursor at its
// end: words split at blanks and, while "=" is in COMP_WORDBREAKS (as it is
// by default), at an "=" that is its own word; not inside quotes or after a
// backslash, and quotes stay in the words. Then it calls the completion and
// prints the words offered, one a line.
const char kComplete[] = R"(
source "$1"
line=$2
[[ -n $3 ]] && COMP_WORDBREAKS=$3
COMP_LINE=$line COMP_POINT=${#line}
COMP_WORDS=() word='' quote='' started=0
for ((i = 0; i < ${#line}; i++)); do
  c=${line:i:1}
  if [[ -n $quote ]]; then
    word+=$c; [[ $c == "$quote" ]] && quote=''
  elif [[ $c == '\' ]]; then
    word+=$c${line:i+1:1}; ((i++)); started=1
  elif [[ $c == [\"\'] ]]; then
    word+=$c; quote=$c; started=1
  elif [[ $c == ' ' ]]; then
    ((started)) && COMP_WORDS+=("$word"); word='' started=0
  elif [[ $c == = && $COMP_WORDBREAKS == *=* ]]; then
    ((started)) && COMP_WORDS+=("$word"); COMP_WORDS+=(=); word='' started=0
  else
    word+=$c; started=1
  fi
done
((started)) && COMP_WORDS+=("$word")
[[ $line == *' ' ]] && COMP_WORDS+=('')
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_vorn
printf '%s\n' "${COMPREPLY[@]}"
)";

std::string bash() { return findProgram("bash"); }

// The words offered at the end of `line`.
std::vector<std::string> offered(const std::string& line, const std::string& word_breaks = "") {
  RunResult r = run({bash(), "--norc", "--noprofile", "-c", kComplete, "complete", kCompletion, line, word_breaks});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> words;
  std::istringstream lines(r.out);
  for (std::string word; std::getline(lines, word);)
    if (!word.empty()) words.push_back(word);
  return words;
}

TEST(Completion, IsRegisteredForVorn) {
  if (bash().empty()) GTEST_SKIP() << "bash is not installed";
  RunResult r = run({bash(), "--norc", "--noprofile", "-c", "source \"$1\" && complete -p vorn", "bash", kCompletion});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "complete -F _vorn vorn\n");
}

TEST(Completion, OffersTheOptionsAndTheirValueForms) {
  if (bash().empty()) GTEST_SKIP() << "bash is not installed";
  using Words = std::vector<std::string>;
  const Words kAllLong = {"--help", "--msg", "--server", "--username"};
  struct Case {
    std::string line;
    Words words;
  } const kCases[] = {
      {"vorn ", kAllLong},
      {"vorn --", kAllLong},
      {"vorn -", {"-h", "-help", "-msg", "-server", "-username"}},
      {"vorn -m", {"-msg"}},
      {"vorn --ser", {"--server"}},
      {"vorn --server=", {"true", "false"}},  // the boolean words
      {"vorn -server=f", {"false"}},
      {"vorn --server=T", {"True", "TRUE"}},
      {"vorn --server ", kAllLong},           // a bare --server takes no value
      {"vorn --msg ", {}},                    // the next word is the text, whatever it is
      {"vorn --msg -", {}},
      {"vorn --msg=", {}},
      {"vorn --username=jo", {}},
      {"vorn --msg hi --u", {"--username"}},
      {"vorn --msg=hi --u", {"--username"}},
      {"vorn --msg \"a b\" --s", {"--server"}},
      {"vorn --msg=\"a=b\" -s", {"-server"}},
      {"vorn hello --", {}},                  // options end at the first non-option
      {"vorn - --", {}},
      {"vorn -- --", {}},
      {"vorn --msg -- --s", {"--server"}},    // here -- was the text of --msg
  };
  for (const Case& c : kCases) EXPECT_EQ(offered(c.line), c.words) << shownBytes(c.line);
}

// Without "=" among the word breaks, bash replaces the whole word, so the
// value comes with its option.
TEST(Completion, OffersWholeWordsWhenEqualsSplitsNoWords) {
  if (bash().empty()) GTEST_SKIP() << "bash is not installed";
  EXPECT_EQ(offered("vorn --server=t", " \t\n\"'><;|&(:"), std::vector<std::string>{"--server=true"});
  EXPECT_EQ(offered("vorn -server=", " \t\n\"'><;|&(:"),
            (std::vector<std::string>{"-server=true", "-server=false"}));
}

}  // namespace
