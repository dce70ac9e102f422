#pragma once

#include <string>
#include <vector>

// The command-line parser: named boolean and text options, given with one or
// two dashes, a value attached with "=" or, for text options, taken from the
// next argument. Parsing stops at the first argument that is no option, or
// after "--".
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each option writes straight into `target` when it is parsed.
  void addBool(std::string name, bool* target, std::string usage);
  void addString(std::string name, std::string* target, std::string usage);

  enum class Outcome { kParsed, kHelp, kError };
  struct Result {
    Outcome outcome = Outcome::kParsed;
    std::string error;                  // kError: the message, no newline
    std::vector<std::string> leftover;  // kParsed: arguments after the options
  };
  // Parses the arguments after the program path.
  Result parse(const std::vector<std::string>& args);

  // "Usage of PROGRAM:\n" and two lines per option, in byte order of names.
  std::string usage() const;

  // The process-wide form: on a help request writes the usage text to
  // standard error and exits 0; on an error writes the message, a newline and
  // the usage text, and exits 2. Returns only after a successful parse.
  std::vector<std::string> parseOrExit(const std::vector<std::string>& args);

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool* boolean = nullptr;
    std::string* text = nullptr;
  };
  const Flag* find(const std::string& name) const;

  std::string program_;
  std::vector<Flag> flags_;  // in the order of registration
};

