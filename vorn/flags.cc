/*
 * Parses a command line into variables the caller registered, writing each value through its
 * pointer as soon as it is read. The targets must therefore outlive parsing, and flags read before
 * an error keep their new values. Parsing stops at the first argument that is not a flag; the rest
 * is handed back. parseOrExit builds on this by printing the error and the usage text, then ending
 * the process.
 */
#include "vorn/flags.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "vorn/quote_text.h"

namespace {

// Leaves `value` alone when no word matches. The comma expressions assign first and then return
// true, for the false words too.
bool parseBoolWord(const std::string& word, bool& value) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* w : kTrue)
    if (word == w) return value = true, true;
  for (const char* w : kFalse)
    if (word == w) return value = false, true;
  return false;
}

}  // namespace

// Exactly one of the two pointers is set, which is how parse and usage tell the kinds apart.
void FlagSet::addBool(std::string name, bool* target, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), target, nullptr});
}

void FlagSet::addString(std::string name, std::string* target, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), nullptr, target});
}

const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const Flag& flag : flags_)
    if (flag.name == name) return &flag;
  return nullptr;
}

FlagSet::Result FlagSet::parse(const std::vector<std::string>& args) {
  Result result;
  auto fail = [&](std::string message) {
    result.outcome = Outcome::kError;
    result.error = std::move(message);
    return result;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or an empty argument counts as a leftover, not a flag.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    // One dash or two mean the same; "---x" and "-=x" are errors.
    std::string rest = arg.substr(arg[1] == '-' ? 2 : 1);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;

    std::string name = rest;
    std::string value;
    bool has_value = false;
    // Splits at the first '=': "--msg=a=b" gives "a=b", and "--msg=" an empty value that does not
    // take the next argument.
    if (size_t eq = rest.find('=', 1); eq != std::string::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
      has_value = true;
    }

    const Flag* flag = find(name);
    if (!flag) {
      // Checked only after the lookup, so a registered "h" or "help" wins.
      if (name == "h" || name == "help") {
        result.outcome = Outcome::kHelp;
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A boolean never takes the next argument: in "-x false", "false" ends the flags and becomes a
    // leftover.
    if (flag->boolean) {
      bool on = true;
      if (has_value && !parseBoolWord(value, on))
        return fail("invalid boolean value " + quoteText(value) + " for -" + name +
                    ": parse error");
      *flag->boolean = on;
      continue;
    }
    if (!has_value) {
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      // Taken as it stands, even with a leading dash.
      value = args[i++];
    }
    *flag->text = value;
  }
  result.leftover.assign(args.begin() + static_cast<long>(i), args.end());
  return result;
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* flag : sorted) {
    out += "  -" + flag->name;
    if (flag->text) out += " string";
    out += "\n    \t" + flag->usage + "\n";
  }
  return out;
}

std::vector<std::string> FlagSet::parseOrExit(const std::vector<std::string>& args) {
  Result result = parse(args);
  if (result.outcome == Outcome::kParsed) return std::move(result.leftover);
  std::string text;
  if (result.outcome == Outcome::kError) text = result.error + "\n";
  text += usage();
  // One write, so the message and the usage text stay together.
  std::string_view rest = text;
  // write may take only part of the text, so the loop sends the remainder and gives up on an
  // error.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::exit(result.outcome == Outcome::kHelp ? 0 : 2);
}
