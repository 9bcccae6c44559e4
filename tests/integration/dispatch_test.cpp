// The front door: command names, version, usage text, exit statuses, option errors.
#include <gtest/gtest.h>

#include "cli_env.h"
#include "golden.h"
#include "temp_dir.h"

namespace clitest {
namespace {

// Runs the command line with good and bad first words and options, and checks which stream gets
// the text and which status comes back. Status 1 stands for a missing or unknown command, 2 for an
// option that cannot be parsed, and 0 for the version and for requested help. Usage and option
// lists are compared with golden files, and the same option list must appear after an error and
// after a help request.
TEST(Dispatch, NoArgumentsPrintsUsageOnStderr) {
  auto r = RunCli({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(testsupport::MatchesGolden(kGolden, "usage.txt", r.err));
}

TEST(Dispatch, VersionWordsIgnoreWhatFollows) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-v"},
                                               {"-v", "anything", "-x"},
                                               {"version"},
                                               {"--version", "tail"}}) {
    auto r = RunCli(args);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.out, "vembra-collector v0.15.8\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Dispatch, UnknownCommandsGetTheirNameAndUsage) {
  const std::string usage = testsupport::ReadFile(kGolden + "/usage.txt");
  // Stops here with one clear failure; otherwise the loop would report the same empty golden file
  // once per word.
  ASSERT_FALSE(usage.empty());
  // Case-sensitive, no prefixes, and no help command.
  for (const char* word : {"Daemon", "help", "-h", "--help", "tai", "tail2", ""}) {
    auto r = RunCli({word, "-f", "/dev/null"});
    EXPECT_EQ(r.exit_code, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, std::string("Unknown command: ") + word + "\n" + usage) << word;
  }
}

// The message names the option with one dash even when it was typed with two, as the --min case
// shows.
TEST(Dispatch, BadOptionExitsTwoWithTheOptionList) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"tail", "-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"tail", "--min", "abc"}, "invalid value \"abc\" for flag -min: parse error\n"},
      {{"tail", "-F=maybe"}, "invalid boolean value \"maybe\" for -F: parse error\n"},
      {{"tail", "-f"}, "flag needs an argument: -f\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args.back());
    auto r = RunCli(tc.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(std::string(tc.error) + "Usage of tail:\n")) << r.err;
    // Cuts off the error line by its length, so that what follows can be compared with the list
    // that tail -h prints.
    EXPECT_TRUE(testsupport::MatchesGolden(kGolden, "tail_options.txt",
                                           r.err.substr(std::string(tc.error).size())));
  }
}

// Requested help goes to stderr as well, although the status is 0.
TEST(Dispatch, HelpOptionListsOptionsAndExitsZero) {
  for (const char* h : {"-h", "-help", "--help"}) {
    auto r = RunCli({"tail", h});
    EXPECT_EQ(r.exit_code, 0) << h;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(testsupport::MatchesGolden(kGolden, "tail_options.txt", r.err));
  }
}

}  // namespace
}  // namespace clitest
