// The command-line option parser: a small set of named text options. One or
// two leading dashes name an option; its value follows "=" or is the whole
// next argument; "--" ends parsing and is dropped; a lone "-" or the first
// argument that is not an option ends parsing and stays. "h" and "help" ask for the option listing;
// an action option (such as "version") asks for its action in the same way.
//
// The parser does no I/O: it reports what happened and the caller prints and
// exits, so every outcome can be tested as data.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class FlagSet {
 public:
  // `program` is shown in the listing's first line ("Usage of PROGRAM:").
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines an option that takes a text value. `target` is set to the default
  // now and to each value given on the command line (the last one counts); it
  // must outlive the parse.
  void String(std::string name, std::string* target, std::string defaultValue, std::string help);

  // Defines an option that takes no value and, like -h, ends parsing when it
  // comes before the command word: Parse gives Outcome::kAction and ActionName()
  // names it. As with -h, "=" and a value after the name mean the same.
  void Action(std::string name, std::string help);

  enum class Outcome {
    kOk,      // parsed; Args() holds the remaining arguments
    kHelp,    // -h or -help was given: print Usage(), exit 0
    kAction,  // an action option was given: ActionName() names it
    kError,   // Message() holds the error: print it, a newline and Usage(), exit 2
  };

  // Parses `args` (the arguments after the program name).
  Outcome Parse(std::span<const std::string> args);

  // Whether the command line gave the option `name` a value.
  bool Given(std::string_view name) const;

  // The arguments left after parsing: the first non-option and all after it.
  const std::vector<std::string>& Args() const { return rest_; }
  // The action option of an Outcome::kAction.
  const std::string& ActionName() const { return action_; }
  // The error text of an Outcome::kError, without a newline.
  const std::string& Message() const { return message_; }

  // The option listing: "Usage of PROGRAM:\n" and two lines per option, with
  // the built-in default (not the parsed value).
  std::string Usage() const;

 private:
  struct Flag {
    std::string* target;  // nullptr for an action option
    std::string defaultValue;
    std::string help;
    bool given = false;
  };
  // Parses the argument at the front of `args`. Returns false when parsing
  // ends (normally, on help or on error).
  bool ParseOne(std::span<const std::string>& args, Outcome& outcome);

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;  // sorted: the listing's order
  std::vector<std::string> rest_;
  std::string message_;
  std::string action_;
};

}  // namespace base
