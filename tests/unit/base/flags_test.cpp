/*
 * Checks command-line parsing through one sample flag set: the accepted spellings, defaults, error
 * texts, help and the usage listing. Each test binds a fresh Opts to the set, parses, then reads
 * the results from the struct.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Opts {
  std::string f;
  int64_t n = 0;
  double min = 0;
  bool follow = false;
  Duration ttl{};
};

// The set keeps pointers into o, so o must outlive it. The defaults given here differ from the
// struct's own initial values, which lets a test see that they were applied.
FlagSet makeSet(Opts& o) {
  FlagSet fs("tail");
  fs.String(&o.f, "f", "/tmp/vembra.jsonl", "JSONL file path");
  fs.Int(&o.n, "n", 20, "Number of results");
  fs.Float(&o.min, "min", 0, "Minimum duration (ms)");
  fs.Bool(&o.follow, "F", true, "follow the file");
  fs.DurationVar(&o.ttl, "ttl", std::chrono::seconds(600), "time to live");
  return fs;
}

TEST(Flags, ParsesForms) {
  Opts o;
  FlagSet fs = makeSet(o);
  std::string msg;
  // One or two dashes are equal, and a value follows after = or as the next argument. Parsing ends
  // at the first plain word, so the later -n 9 stays an argument and n remains 5.
  ASSERT_EQ(fs.Parse({"-f", "a.jsonl", "--n=5", "-min", "2.5", "-F=false", "--ttl", "1m30s",
                      "rest", "-n", "9"},
                     &msg),
            FlagSet::Outcome::kOk)
      << msg;
  EXPECT_EQ(o.f, "a.jsonl");
  EXPECT_EQ(o.n, 5);
  EXPECT_EQ(o.min, 2.5);
  EXPECT_FALSE(o.follow);
  EXPECT_EQ(o.ttl, std::chrono::seconds(90));
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "-n", "9"}));
  EXPECT_TRUE(fs.IsSet("n"));
}

TEST(Flags, DefaultsAndTerminator) {
  Opts o;
  FlagSet fs = makeSet(o);
  std::string msg;
  // A boolean flag without a value becomes true. The -- ends the flags and is itself dropped, so
  // -n lands in Args and does not count as set.
  ASSERT_EQ(fs.Parse({"-F", "--", "-n"}, &msg), FlagSet::Outcome::kOk);
  EXPECT_TRUE(o.follow);
  EXPECT_EQ(o.n, 20);
  EXPECT_EQ(o.f, "/tmp/vembra.jsonl");
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"-n"});
  EXPECT_FALSE(fs.IsSet("n"));
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    const char* msg;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-F=maybe"}, "invalid boolean value \"maybe\" for -F: parse error"},
      {{"-ttl", "5"}, "invalid value \"5\" for flag -ttl: parse error"},
      {{"---n"}, "bad flag syntax: ---n"},
  };
  for (const auto& c : cases) {
    Opts o;
    FlagSet fs = makeSet(o);
    std::string msg;
    EXPECT_EQ(fs.Parse(c.args, &msg), FlagSet::Outcome::kError);
    EXPECT_EQ(msg, c.msg);
  }
  Opts o;
  FlagSet fs = makeSet(o);
  std::string msg;
  // Help has its own outcome, so a caller can tell it from a mistake.
  EXPECT_EQ(fs.Parse({"-h"}, &msg), FlagSet::Outcome::kHelp);
  EXPECT_EQ(fs.Parse({"--help"}, &msg), FlagSet::Outcome::kHelp);
}

TEST(Flags, UsageList) {
  Opts o;
  FlagSet fs = makeSet(o);
  // Flags are sorted by byte value, F before f, and the zero default of min is not shown.
  EXPECT_EQ(fs.Usage(),
            "Usage of tail:\n"
            "  -F\tfollow the file (default true)\n"
            "  -f string\n    \tJSONL file path (default \"/tmp/vembra.jsonl\")\n"
            "  -min float\n    \tMinimum duration (ms)\n"
            "  -n int\n    \tNumber of results (default 20)\n"
            "  -ttl duration\n    \ttime to live (default 10m0s)\n");
}

}  // namespace
}  // namespace base
