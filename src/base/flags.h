// The command-line option parser every command uses: -name value, -name=value, --name,
// boolean switches, parsing stops at the first argument that is not an option.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace base {

class FlagSet {
 public:
  // name appears in "Usage of NAME:".
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each registration binds an option to a caller-owned variable, sets it to def, and keeps
  // the pointer: *p must outlive Parse.
  void String(std::string* p, std::string name, std::string def, std::string usage);
  void Int(int64_t* p, std::string name, int64_t def, std::string usage);
  void Float(double* p, std::string name, double def, std::string usage);
  void Bool(bool* p, std::string name, bool def, std::string usage);
  void DurationVar(Duration* p, std::string name, Duration def, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses args (without the command name). On kError, *message holds the error line; on
  // kOk the arguments after the options are in Args().
  Outcome Parse(const std::vector<std::string>& args, std::string* message);

  // Parse, and on an error write it and the option list to standard error and exit 2; on
  // -h/-help write the option list to standard error and exit 0.
  void ParseOrExit(const std::vector<std::string>& args);

  // "Usage of NAME:\n" followed by one entry per option, sorted by name.
  std::string Usage() const;
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the option was given on the command line.
  bool IsSet(const std::string& name) const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def_text;
    std::string type_name;  // shown after the name; empty for booleans
    bool is_bool = false;
    bool is_string = false;
    std::function<bool(const std::string&)> set;  // false when the value does not parse
    bool seen = false;
  };
  void add(Flag f);
  Flag* find(const std::string& name);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace base
