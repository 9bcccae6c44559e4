// FlagSet: parsing, error texts and the option list.
#include "base/flags.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/json_writer.h"
#include "base/quote.h"

namespace base {
namespace {

bool parseBool(const std::string& s, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    // The comma operator stores the value and then returns true. When no spelling matches, *out is
    // left untouched.
    if (s == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return *out = false, true;
  }
  return false;
}

// Integers in decimal, or with a 0x, 0o/0, or 0b prefix; an optional sign.
bool parseInt(const std::string& s, int64_t* out) {
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  // A bare leading zero means octal, so "010" is 8, while "0" alone stays decimal. The size checks
  // demand something after the prefix: "0x" falls through to octal and is refused because x is no
  // octal digit.
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16, v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B')) {
    base = 2, v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) {
    base = 8, v.remove_prefix(2);
  } else if (v.size() > 1 && v[0] == '0') {
    base = 8, v.remove_prefix(1);
  }
  if (v.empty()) return false;
  uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), u, base);
  // from_chars stops at the first character it cannot use, so the pointer check is what refuses
  // "12k". It takes no sign for an unsigned target, which also refuses "--5".
  if (ec != std::errc() || ptr != v.data() + v.size()) return false;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
  if (neg) {
    // Negative numbers reach one further than positive ones, so the magnitude 2^63 is valid only
    // here.
    if (u > kMaxPos + 1) return false;
    *out = static_cast<int64_t>(0 - u);
  } else {
    if (u > kMaxPos) return false;
    *out = static_cast<int64_t>(u);
  }
  return true;
}

bool parseFloat(const std::string& s, double* out) {
  if (s.empty()) return false;
  std::string_view v = s;
  // from_chars accepts a leading minus but not a plus.
  if (v[0] == '+') v.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), *out);
  return ec == std::errc() && ptr == v.data() + v.size();
}

}  // namespace

void FlagSet::add(Flag f) {
  flags_.push_back(std::move(f));
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  // The first match wins, so a second flag registered under the same name is never reached by
  // Parse.
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Tells a flag given on the command line from one left alone, even if the value given equals the
// default. An unregistered name counts as not set.
bool FlagSet::IsSet(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return f.seen;
  }
  return false;
}

void FlagSet::String(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  // The default is stored through p before def is moved into the entry. The setter keeps the raw
  // pointer, so the variable must outlive every later Parse. The two booleans are is_bool and
  // is_string.
  add({std::move(name), std::move(usage), std::move(def), "string", false, true,
       [p](const std::string& v) { return *p = v, true; }});
}

void FlagSet::Int(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  add({std::move(name), std::move(usage), std::to_string(def), "int", false, false,
       [p](const std::string& v) { return parseInt(v, p); }});
}

void FlagSet::Float(double* p, std::string name, double def, std::string usage) {
  *p = def;
  add({std::move(name), std::move(usage), FormatJSONFloat(def), "float", false, false,
       [p](const std::string& v) { return parseFloat(v, p); }});
}

void FlagSet::Bool(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  // With an empty type name, Usage shows no argument after the switch.
  add({std::move(name), std::move(usage), def ? "true" : "false", "", true, false,
       [p](const std::string& v) { return parseBool(v, p); }});
}

void FlagSet::DurationVar(Duration* p, std::string name, Duration def, std::string usage) {
  *p = def;
  add({std::move(name), std::move(usage), FormatDuration(def), "duration", false, false,
       [p](const std::string& v) {
         auto d = ParseDuration(v);
         // ParseDuration's own error text is dropped here; Parse reports a general parse error.
         // The variable changes only on success.
         if (!d) return false;
         *p = *d;
         return true;
       }});
}

// Works from left to right and stores each value at once, so flags before a bad argument keep
// their new values after kError. A repeated flag takes its last value. The message is written only
// for kError, and rest_ is filled only on kOk.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* message) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // "-" alone and non-options end the options
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // Refuses forms such as "---x" and "-=x", which have no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *message = "bad flag syntax: " + a;
      return Outcome::kError;
    }
    std::string value;
    bool has_value = false;
    // Splits at the first '=', so "-opt=a=b" gives opt the value "a=b". In "-opt=" the value is
    // empty but present, and the next argument is not consumed. The value is copied before the
    // name is cut short.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // Checked only after the lookup fails, so a program can register its own "h" or "help".
      if (name == "help" || name == "h") return Outcome::kHelp;
      *message = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    if (f->is_bool) {
      // A switch never takes the next argument. In "-v false", v becomes true and "false" ends the
      // options; turning it off needs "-v=false".
      if (!has_value) value = "true";
      if (!f->set(value)) {
        *message = "invalid boolean value " + Quote(value) + " for -" + name + ": parse error";
        return Outcome::kError;
      }
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) {
          *message = "flag needs an argument: -" + name;
          return Outcome::kError;
        }
        // Taken as it stands, even with a leading dash, so "-n -5" passes -5 to n. Advancing i
        // keeps the loop from reading it again as an option.
        value = args[++i];
      }
      if (!f->set(value)) {
        *message = "invalid value " + Quote(value) + " for flag -" + name + ": parse error";
        return Outcome::kError;
      }
    }
    // Reached only once the setter has accepted the value.
    f->seen = true;
  }
  // Here i is the first non-option, the argument after "--", or the end of args, which leaves
  // rest_ empty.
  rest_.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

// Returns only on success. Help exits with status 0 and a bad command line with 2, and both print
// the usage to stderr.
void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  std::string message;
  switch (Parse(args, &message)) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp:
      std::fputs(Usage().c_str(), stderr);
      std::exit(0);
    case Outcome::kError:
      std::fprintf(stderr, "%s\n%s", message.c_str(), Usage().c_str());
      std::exit(2);
  }
}

std::string FlagSet::Usage() const {
  // Sorting pointers gives an alphabetical list without disturbing the order of flags_, which a
  // const method could not change.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // Added before the length test below: "  -v" has 4 characters and stays on one line, while "
    // -n int" has 8 and wraps.
    if (!f->type_name.empty()) line += " " + f->type_name;
    // One-letter switches keep their text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f->usage;
    // The replacement is 6 characters long and begins with a newline itself. Stepping over it
    // keeps the search from finding that newline again and looping forever.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) {
      usage.replace(p, 1, "\n    \t");
    }
    line += usage;
    // Defaults that say nothing are left out. The comparison is on text, and "0s" is how
    // FormatDuration writes a zero duration.
    const bool zero = f->def_text.empty() || f->def_text == "0" || f->def_text == "false" ||
                      f->def_text == "0s";
    if (!zero) {
      // Quoting shows where a string default begins and ends, for instance when it contains
      // spaces.
      line += " (default " + (f->is_string ? Quote(f->def_text) : f->def_text) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace base
