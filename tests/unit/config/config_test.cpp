/*
 * Tests the way from a settings file or command-line options to the values the daemon runs with.
 * loadText() writes a text to a temporary file and passes it to LoadConfig, which applies its
 * lines in order on top of the defaults. ToDaemonConfig or DaemonConfigFromOptions turns the
 * settings into a DaemonConfig, and ValidateDaemonConfig comes last: it refuses bad values and
 * rewrites oversized limits in place. Some tests change the environment or the working directory
 * of the whole process, so they undo that before they end.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "config/config_internal.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace config {
namespace {

using namespace std::chrono_literals;

// Each call writes a file of its own, so the cases of a table cannot see each other's settings.
base::Result<Config> loadText(const std::string& text) {
  testsupport::TempDir dir;
  const std::string path = dir.File("collector.toml");
  testsupport::WriteFile(path, text);
  return LoadConfig(path);
}

TEST(LoadConfig, DefaultsMatchTheDocumentedTable) {
  auto c = loadText("# nothing but comments\n\n   \n\t# indented comment\n");
  ASSERT_TRUE(c.Ok()) << c.Err().Message();
  EXPECT_EQ(*c, DefaultConfig());

  // The comparison above would still pass if a default changed on both sides. These literal values
  // pin the defaults themselves, so changing one in the code means changing it here too.
  EXPECT_EQ(c->Input.JSONLPath, "/tmp/vembra.jsonl");
  EXPECT_EQ(c->Input.SHMPath, "/dev/shm/vembra");
  EXPECT_EQ(c->Input.ControlPath, "/dev/shm/vembra-control");
  EXPECT_EQ(c->Storage.DBPath, "/var/lib/vembra/traces.db");
  EXPECT_EQ(c->Storage.Synchronous, "normal");
  EXPECT_EQ(c->Storage.RouteLimit, 500);
  EXPECT_EQ(c->Collector.PollIntervalMs, 100);
  EXPECT_EQ(c->Collector.FlushIntervalS, 5);
  EXPECT_EQ(c->Collector.BatchSize, 50);
  EXPECT_EQ(c->Collector.AggIntervalS, 60);
  EXPECT_EQ(c->Collector.Mode, "auto");
  EXPECT_EQ(c->Retention.Days, 30);
  EXPECT_EQ(c->Retention.MaxMB, 4096);
  EXPECT_EQ(c->Logging.Level, "info");
  EXPECT_FALSE(c->Logging.Quiet);
  EXPECT_FALSE(c->Auth.Enabled);
  EXPECT_EQ(c->Auth.Secret, "");
  EXPECT_EQ(c->Server.DADataPath, "");
  EXPECT_FALSE(c->Cloud.Enabled);
  EXPECT_TRUE(c->Cloud.Endpoint.starts_with("https://"));
  EXPECT_EQ(c->Cloud.ServerKey, "");
  EXPECT_EQ(c->Cloud.BufferMaxMB, 32);
  EXPECT_EQ(c->Cloud.BufferDir, "");
  EXPECT_EQ(c->Cloud.TraceSampleRate, 100);
  EXPECT_FALSE(c->Cloud.MaskHost);
  // The cloud periods are durations already, whereas the collector's are plain integers until
  // ToDaemonConfig converts them.
  EXPECT_EQ(c->Cloud.AggInterval, 60s);
  EXPECT_EQ(c->Cloud.TraceInterval, 5s);
  EXPECT_TRUE(c->Cloud.ControlEnabled);
}

// Every key at its default but the JSONL path, which the service (with a /tmp of its own)
// reads from a directory the package makes.
TEST(LoadConfig, ShippedExampleReadsBackToTheDefaults) {
  // Reads the example from the source tree. A key that LoadConfig does not know fails the load,
  // and a value that differs from its default fails the comparison, so the example has to change
  // together with the defaults.
  auto c = LoadConfig(VEMBRA_SOURCE_DIR "/config/collector.toml.example");
  ASSERT_TRUE(c.Ok()) << c.Err().Message();
  Config want = DefaultConfig();
  want.Input.JSONLPath = "/var/log/vembra/vembra.jsonl";
  EXPECT_EQ(*c, want);
}

TEST(LoadConfig, EmptyFileAndFileWithoutFinalNewline) {
  auto empty = loadText("");
  ASSERT_TRUE(empty.Ok());
  EXPECT_EQ(*empty, DefaultConfig());

  // The last line counts even when no newline ends it.
  auto last = loadText("[retention]\ndays = 7");
  ASSERT_TRUE(last.Ok()) << last.Err().Message();
  EXPECT_EQ(last->Retention.Days, 7);
}

// check runs only after the text has loaded without error, so a case needs to look at no more than
// the fields it is about.
struct ValueCase {
  const char* name;
  const char* text;
  std::function<void(const Config&)> check;
};

TEST(LoadConfig, Values) {
  // The cases fix how raw text becomes a value. yes, true and 1 mean true, while Yes and on mean
  // false, so "control = on" turns off a setting whose default is true. A surrounding pair of
  // double quotes is removed, but a backslash inside it stays: "a\"#b" is stored as a\"#b, five
  // characters.
  const ValueCase cases[] = {
      {"boolean yes under a section", "[cloud]\nenabled = yes\n",
       [](const Config& c) { EXPECT_TRUE(c.Cloud.Enabled); }},
      {"boolean is case-sensitive", "[cloud]\nenabled = Yes\n",
       [](const Config& c) { EXPECT_FALSE(c.Cloud.Enabled); }},
      {"boolean 1 and true", "logging.quiet = 1\nauth.enabled = true\n",
       [](const Config& c) {
         // A dotted key works without a section header: logging.quiet at the top is the same
         // setting as quiet under [logging].
         EXPECT_TRUE(c.Logging.Quiet);
         EXPECT_TRUE(c.Auth.Enabled);
       }},
      {"boolean anything else is false", "[cloud]\ncontrol = on\n",
       [](const Config& c) { EXPECT_FALSE(c.Cloud.ControlEnabled); }},
      {"inline comment after a bare value", "[logging]\nlevel = abc # a note\n",
       [](const Config& c) { EXPECT_EQ(c.Logging.Level, "abc"); }},
      {"number sign inside quotes is kept, quotes go", "[auth]\nsecret = \"a#b\" # note\n",
       [](const Config& c) { EXPECT_EQ(c.Auth.Secret, "a#b"); }},
      {"escaped quote keeps the quoted state", "[auth]\nsecret = \"a\\\"#b\"\n",
       [](const Config& c) { EXPECT_EQ(c.Auth.Secret, "a\\\"#b"); }},
      {"single quotes are ordinary", "[auth]\nsecret = 'x'\n",
       [](const Config& c) { EXPECT_EQ(c.Auth.Secret, "'x'"); }},
      {"a lone double quote stays", "[auth]\nsecret = \"\n",
       [](const Config& c) { EXPECT_EQ(c.Auth.Secret, "\""); }},
      {"empty quotes give empty text", "[cloud]\nendpoint = \"\"\n",
       [](const Config& c) { EXPECT_EQ(c.Cloud.Endpoint, ""); }},
      {"value keeps inner spaces and later equals signs", "storage.db_path =  /a b/c=d.db  \n",
       [](const Config& c) { EXPECT_EQ(c.Storage.DBPath, "/a b/c=d.db"); }},

      {"integer with sign", "[retention]\ndays = -3\nmax_mb = +12\n",
       [](const Config& c) {
         // Loading accepts negative numbers as they are; what they mean is decided later, by
         // validation and by the daemon.
         EXPECT_EQ(c.Retention.Days, -3);
         EXPECT_EQ(c.Retention.MaxMB, 12);
       }},

      {"dotted section name", "[cloud.buffer]\ndir = /x\nmax_mb = 8\n",
       [](const Config& c) {
         // The section name and the key are joined with a dot, so this sets cloud.buffer.dir, the
         // same field that the alias cloud.buffer_dir sets below.
         EXPECT_EQ(c.Cloud.BufferDir, "/x");
         EXPECT_EQ(c.Cloud.BufferMaxMB, 8);
       }},
      {"later line wins across aliases",
       "[cloud.traces]\nsample_rate = 10\n[]\ncloud.traces_sample_rate = 20\n",
       [](const Config& c) { EXPECT_EQ(c.Cloud.TraceSampleRate, 20); }},
      {"aliases of the cloud keys",
       "cloud.buffer_max_mb = 5\ncloud.buffer_dir = /b\ncloud.privacy.mask_host = yes\n",
       [](const Config& c) {
         // In the case before this one, the empty header [] ends the section. Without it the next
         // line would be read as cloud.traces.cloud.traces_sample_rate instead of the alias, and
         // 10 would not be replaced by 20.
         EXPECT_EQ(c.Cloud.BufferMaxMB, 5);
         EXPECT_EQ(c.Cloud.BufferDir, "/b");
         EXPECT_TRUE(c.Cloud.MaskHost);
       }},
      {"section header: spaces trimmed, text after the bracket ignored",
       "[  collector  ] trailing words\nmode = jsonl\n",
       [](const Config& c) { EXPECT_EQ(c.Collector.Mode, "jsonl"); }},
      {"CRLF line ends", "[input]\r\nshm_path = /run/vembra/ring-*\r\n",
       [](const Config& c) { EXPECT_EQ(c.Input.SHMPath, "/run/vembra/ring-*"); }},
      {"every remaining key",
       "input.jsonl_path=/j\ninput.control_path=/c\ncollector.poll_interval_ms=7\n"
       "collector.flush_interval_s=8\ncollector.agg_interval_s=9\nlogging.level=debug\n"
       "server.da_data_path=/usr/local/directadmin/data\ncloud.endpoint=https://e\n"
       "cloud.server_key=k\ncloud.mask_host=true\n"
       "server.allowed_hosts=collector.lan, stats.example\nserver.max_conns_per_ip=16\n"
       "server.body_memory_mb=32\nstorage.route_limit=40\n",
       [](const Config& c) {
         // These lines have no spaces around the equals sign, which must make no difference.
         EXPECT_EQ(c.Input.JSONLPath, "/j");
         EXPECT_EQ(c.Input.ControlPath, "/c");
         EXPECT_EQ(c.Collector.PollIntervalMs, 7);
         EXPECT_EQ(c.Collector.FlushIntervalS, 8);
         EXPECT_EQ(c.Collector.AggIntervalS, 9);
         EXPECT_EQ(c.Logging.Level, "debug");
         EXPECT_EQ(c.Server.DADataPath, "/usr/local/directadmin/data");
         // The host list is kept as one text, comma and space included; loading does not split it.
         EXPECT_EQ(c.Server.AllowedHosts, "collector.lan, stats.example");
         EXPECT_EQ(c.Server.MaxConnsPerIP, 16);
         EXPECT_EQ(c.Server.BodyMemoryMB, 32);
         EXPECT_EQ(c.Storage.RouteLimit, 40);
         EXPECT_EQ(c.Cloud.Endpoint, "https://e");
         EXPECT_EQ(c.Cloud.ServerKey, "k");
         EXPECT_TRUE(c.Cloud.MaskHost);
       }},
  };
  for (const ValueCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = loadText(tc.text);
    ASSERT_TRUE(c.Ok()) << c.Err().Message();
    tc.check(*c);
  }
}

TEST(LoadConfig, Failures) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"# ok\n[cloud\nenabled = true\n", "line 2: unclosed section bracket"},
      {"[input]\njsonl_path /tmp/x\n", "line 2: expected key = value"},
      {"\n\n[input]\nx = 1\n", "line 4: unknown config key: input.x"},
      {"Cloud.Enabled = true\n", "line 1: unknown config key: Cloud.Enabled"},
      {"= 5\n", "line 1: unknown config key: "},
      // Loading stops at the first problem even when later lines are fine or also wrong.
      {"nonsense\n[unclosed\n", "line 1: expected key = value"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto c = loadText(tc.text);
    ASSERT_FALSE(c.Ok());
    EXPECT_EQ(c.Err().Message(), tc.error);
  }
}

TEST(LoadConfig, LineLengthLimit) {
  const std::string prefix = "auth.secret = ";
  // The prefix has 14 characters, so 65522 more fill the line to exactly 65536. The newline does
  // not count towards the limit.
  const std::string fits = prefix + std::string(64 * 1024 - prefix.size(), 's');
  auto ok = loadText(fits + "\n");
  ASSERT_TRUE(ok.Ok()) << ok.Err().Message();
  EXPECT_EQ(ok->Auth.Secret.size(), 64 * 1024 - prefix.size());

  // One more character makes 65537. Under [auth] the key would read auth.auth.secret, yet the
  // message is about the length, so the limit is checked before the key is looked up.
  auto too_long = loadText("[auth]\n" + fits + "s\nenabled = true\n");
  ASSERT_FALSE(too_long.Ok());
  EXPECT_EQ(too_long.Err().Message(), "line 2: longer than 65536 bytes");
}

TEST(LoadConfig, MissingFileReturnsTheOpenError) {
  auto c = LoadConfig("/nonexistent/dir/collector.toml");
  ASSERT_FALSE(c.Ok());
  // The error keeps its kind as well as its text, so a caller can tell a missing file from a
  // broken one.
  EXPECT_TRUE(base::IsNotExist(c.Err()));
  EXPECT_EQ(c.Err().Message(), "open /nonexistent/dir/collector.toml: no such file or directory");
}

TEST(StripInlineComment, Cases) {
  // A number sign outside double quotes cuts the text together with the spaces before it. Text
  // without a comment comes back untouched, outer spaces included, so trimming has to happen
  // elsewhere. A quote that is never closed protects everything up to the end of the line.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc # note", "abc"},
      {"abc#note", "abc"},
      {"# all comment", ""},
      {"\"a#b\"", "\"a#b\""},
      {"\"a#b\"  # c", "\"a#b\""},
      {"\"a\\\"#b\" # c", "\"a\\\"#b\""},
      {"a\\#b", "a\\"},  // a backslash outside quotes escapes nothing
      {"  no comment here  ", "  no comment here  "},
      {"\"unclosed # still quoted", "\"unclosed # still quoted"},
      {"", ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(stripInlineComment(tc.in), tc.out) << tc.in;
  }
}

TEST(ToDaemonConfig, PathsBesideTheDatabase) {
  // The state file and the cloud buffer go into the directory part of the database path. A bare
  // name has no such part, so the name without its extension serves as the directory: t.db gives
  // t/collector.state. A database in the root gives /collector.state, with a single slash.
  const struct {
    const char* db;
    const char* state;
    const char* buffer;
  } cases[] = {
      {"/data/t.db", "/data/collector.state", "/data/cloud-buffer"},
      {"t.db", "t/collector.state", "t/cloud-buffer"},
      {"traces", "traces/collector.state", "traces/cloud-buffer"},
      {"./x/y.sqlite", "./x/collector.state", "./x/cloud-buffer"},
      {"/t.db", "/collector.state", "/cloud-buffer"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.db);
    Config c = DefaultConfig();
    c.Storage.DBPath = tc.db;
    DaemonConfig d = ToDaemonConfig(c);
    EXPECT_EQ(d.StateFile, tc.state);
    EXPECT_EQ(d.Cloud.BufferDir, tc.buffer);
  }

  // A buffer directory set in the file wins over the one derived from the database path.
  Config c = DefaultConfig();
  c.Cloud.BufferDir = "/var/spool/vembra";
  EXPECT_EQ(ToDaemonConfig(c).Cloud.BufferDir, "/var/spool/vembra");
}

TEST(ToDaemonConfig, CopiesAndConverts) {
  auto loaded = loadText(
      "[input]\njsonl_path=/j\nshm_path=/s*\ncontrol_path=/c\n[storage]\ndb_path=/d/x.db\n"
      "wal_max_mb=48\nroute_limit=7\n[collector]\npoll_interval_ms=7\nflush_interval_s=3\nbatch_size=9\n"
      "backlog_mb=24\nagg_interval_s=30\n"
      "mode=\n[retention]\ndays=0\nmax_mb=-1\n[logging]\nlevel=warn\nquiet=yes\n"
      "[cloud]\nenabled=true\nserver_key=k\n");
  ASSERT_TRUE(loaded.Ok()) << loaded.Err().Message();
  const DaemonConfig d = ToDaemonConfig(*loaded);

  // The expected value is built field by field and compared as a whole. A field that the
  // conversion sets but this list leaves out therefore fails the test, unless it happens to hold
  // its default.
  DaemonConfig want;
  want.JSONLPath = "/j";
  want.SHMPath = "/s*";
  want.DBPath = "/d/x.db";
  want.Synchronous = "normal";
  want.PollIntervalMs = 7;
  want.FlushInterval = 3s;
  want.BatchSize = 9;
  want.BacklogMB = 24;
  want.AggInterval = 30s;
  // Zero and negative limits are copied as they stand; the conversion gives them no meaning of its
  // own.
  want.RetentionDays = 0;
  want.RetentionMaxMB = -1;
  want.WALMaxMB = 48;
  want.RouteLimit = 7;
  want.StateFile = "/d/collector.state";
  want.LogLevel = "warn";
  want.Quiet = true;
  want.Verbose = false;
  want.Mode = "auto";  // empty in the file
  // The cloud settings are taken over whole, and only the empty buffer directory is filled in from
  // the database's directory, /d.
  want.Cloud = loaded->Cloud;
  want.Cloud.BufferDir = "/d/cloud-buffer";
  want.ControlPath = "/c";
  // The OTLP settings are resolved against that same directory.
  want.Otlp = ResolveOtlpSettings(loaded->Otlp, "/d");
  EXPECT_EQ(d, want);
  EXPECT_TRUE(d.Cloud.Enabled);
  EXPECT_EQ(d.Cloud.ServerKey, "k");
}

TEST(ToDaemonConfig, NonPositiveAndHugePeriodsAreCarriedNotRejected) {
  Config c = DefaultConfig();
  // The conversion has no way to report an error, so it passes these on for the later steps to
  // judge.
  c.Collector.FlushIntervalS = 0;
  c.Collector.AggIntervalS = -5;
  DaemonConfig d = ToDaemonConfig(c);
  EXPECT_EQ(d.FlushInterval, 0s);
  EXPECT_EQ(d.AggInterval, -5s);

  // Far beyond what nanoseconds hold: saturates instead of wrapping to a negative period.
  c.Collector.FlushIntervalS = INT64_MAX;
  // INT64_MAX seconds times a billion does not fit in 64 bits. The largest nanosecond count is
  // about 2.5 million hours, so a saturated value clears this bound easily while a wrapped one
  // could be negative.
  EXPECT_GT(ToDaemonConfig(c).FlushInterval, 100'000h);
}

TEST(DaemonConfigFromOptions, OptionDefaults) {
  const DaemonConfig d = DaemonConfigFromOptions(DaemonOptions{});
  EXPECT_EQ(d.JSONLPath, "/tmp/vembra.jsonl");
  EXPECT_EQ(d.SHMPath, "/dev/shm/vembra");
  EXPECT_EQ(d.DBPath, "/var/lib/vembra/traces.db");
  // Here the state file is the database path with .state appended, whereas ToDaemonConfig puts a
  // collector.state beside the database. The two ways of starting thus keep their read positions
  // in different files, even for the same database.
  EXPECT_EQ(d.StateFile, "/var/lib/vembra/traces.db.state");
  EXPECT_EQ(d.PollIntervalMs, 100);
  EXPECT_EQ(d.FlushInterval, 5s);
  EXPECT_EQ(d.BatchSize, 50);
  EXPECT_EQ(d.AggInterval, 60s);
  EXPECT_EQ(d.RetentionDays, 30);
  EXPECT_EQ(d.RetentionMaxMB, 4096);
  EXPECT_EQ(d.RouteLimit, 500);
  EXPECT_EQ(d.LogLevel, "info");
  EXPECT_EQ(d.Mode, "auto");
  EXPECT_FALSE(d.Quiet);
  EXPECT_FALSE(d.Verbose);
  EXPECT_EQ(d.ControlPath, "");
  EXPECT_EQ(d.Cloud, CloudConfig{});  // shipping off

  DaemonOptions o;
  o.DBPath = "./t.db";
  o.FlushIntervalS = 2;
  o.Verbose = true;
  o.Mode = "jsonl";
  const DaemonConfig d2 = DaemonConfigFromOptions(o);
  // The suffix is added to the path as text, so the leading ./ stays.
  EXPECT_EQ(d2.StateFile, "./t.db.state");
  EXPECT_EQ(d2.FlushInterval, 2s);
  EXPECT_TRUE(d2.Verbose);
  EXPECT_EQ(d2.Mode, "jsonl");
}

TEST(ResolveAuthSecret, FileThenEnvironment) {
  Config c = DefaultConfig();
  ::unsetenv("VEMBRA_JWT_SECRET");
  // The variable is cleared first, because one inherited from the shell would decide this result.
  // It is cleared again at the end so that later tests in the process do not see it.
  EXPECT_EQ(ResolveAuthSecret(c), "");
  ::setenv("VEMBRA_JWT_SECRET", "from-env", 1);
  EXPECT_EQ(ResolveAuthSecret(c), "from-env");
  c.Auth.Secret = "from-file";
  // The variable is still set here, which shows that the file wins.
  EXPECT_EQ(ResolveAuthSecret(c), "from-file");
  ::unsetenv("VEMBRA_JWT_SECRET");
}

// Reading such a value as 0 turned the size cap or the age limit off without a word.
TEST(LoadConfig, IntegerThatDoesNotParseKeepsItsValueWithAWarning) {
  struct Case {
    const char* text;
    std::function<int64_t(const Config&)> field;
    int64_t want;
    const char* warning;
  };
  // The whole value has to be a number: 4GB and 10ms are not read as 4 and 10, and twenty nines do
  // not fit in 64 bits. What is kept is the value in force before the line, so the last case keeps
  // the 7 from its first line and not the default 50.
  const Case cases[] = {
      {"[retention]\ndays = ten\n", [](const Config& c) { return c.Retention.Days; }, 30,
       "Config warning: line 2: retention.days = \"ten\" is not a whole number; keeping 30"},
      {"[retention]\nmax_mb = 4GB\n", [](const Config& c) { return c.Retention.MaxMB; }, 4096,
       "Config warning: line 2: retention.max_mb = \"4GB\" is not a whole number; keeping 4096"},
      {"collector.batch_size = 99999999999999999999\n",
       [](const Config& c) { return c.Collector.BatchSize; }, 50,
       "Config warning: line 1: collector.batch_size = \"99999999999999999999\" is not a whole "
       "number; keeping 50"},
      {"collector.batch_size = 7\ncollector.batch_size = 10ms\n",
       [](const Config& c) { return c.Collector.BatchSize; }, 7,
       "Config warning: line 2: collector.batch_size = \"10ms\" is not a whole number; keeping 7"},
  };
  for (const Case& tc : cases) {
    // The capture has to exist before the load, since the warning is logged while the file is
    // read. A new one for each case keeps the lines of earlier cases out of the comparison.
    testsupport::LogCapture log;
    auto c = loadText(tc.text);
    ASSERT_TRUE(c.Ok()) << c.Err().Message();
    EXPECT_EQ(tc.field(*c), tc.want) << tc.text;
    EXPECT_EQ(log.Lines(), std::vector<std::string>{tc.warning}) << tc.text;
  }
}

TEST(ValidateDaemonConfig, RefusesValuesBeyondTheirBounds) {
  struct Case {
    // Each case starts from a valid default configuration and changes one field, so the error can
    // come from nowhere else.
    std::function<void(DaemonConfig&)> set;
    // The source decides how the message names the setting: -batch for options,
    // collector.batch_size for the file.
    SettingsSource source;
    const char* error;  // nullptr: accepted
  };
  // The upper bounds are inclusive: a batch of 100000 passes. Periods are reported in seconds
  // whatever unit they were set in, so 100000h appears as 360000000, and 2^43 appears as
  // 8796093022208.
  const Case cases[] = {
      {[](DaemonConfig& d) { d.BatchSize = 100000000; }, SettingsSource::kOptions,
       "-batch 100000000 is out of range (at most 100000)"},
      {[](DaemonConfig& d) { d.BatchSize = 100000000; }, SettingsSource::kFile,
       "collector.batch_size = 100000000 is out of range (at most 100000)"},
      {[](DaemonConfig& d) { d.BatchSize = 100000; }, SettingsSource::kOptions, nullptr},
      // 0 or less stores every trace at once, as before.
      {[](DaemonConfig& d) { d.BatchSize = -1; }, SettingsSource::kOptions, nullptr},
      {[](DaemonConfig& d) { d.PollIntervalMs = INT64_MAX; }, SettingsSource::kOptions,
       "-poll 9223372036854775807 is out of range (at most 60000)"},
      {[](DaemonConfig& d) { d.FlushInterval = 86401s; }, SettingsSource::kFile,
       "collector.flush_interval_s = 86401 is out of range (at most 86400)"},
      {[](DaemonConfig& d) { d.AggInterval = 100000h; }, SettingsSource::kFile,
       "collector.agg_interval_s = 360000000 is out of range (at most 86400)"},
      // Non-positive periods are corrected by the daemon.
      {[](DaemonConfig& d) { d.FlushInterval = -5s; }, SettingsSource::kFile, nullptr},
      {[](DaemonConfig& d) { d.Cloud.BufferMaxMB = int64_t{1} << 43; }, SettingsSource::kFile,
       "cloud.buffer.max_mb = 8796093022208 is out of range (at most 1048576)"},
  };
  for (const Case& tc : cases) {
    DaemonConfig d = ToDaemonConfig(DefaultConfig());
    tc.set(d);
    // Validation may rewrite the configuration it is given, so this copy proves that an accepted
    // value, even a negative one, is left as it was.
    const DaemonConfig before = d;
    auto s = ValidateDaemonConfig(d, tc.source);
    if (tc.error == nullptr) {
      EXPECT_TRUE(s.Ok()) << s.Err().Message();
      EXPECT_EQ(d, before);
    } else {
      ASSERT_FALSE(s.Ok()) << tc.error;
      EXPECT_EQ(s.Err().Message(), tc.error);
    }
  }
}

// A "keep forever" such as 999999 days once overflowed and purged every trace; a cap of 2^43
// MiB or more became negative and purged at every run.
TEST(ValidateDaemonConfig, LimitsBeyondAnyUseMeanNoLimit) {
  struct Case {
    int64_t days, max_mb;
    int64_t want_days, want_max_mb;
    std::vector<std::string> log;
  };
  // Both limits are inclusive: 36500 days, a hundred years of 365 days, and 2^40 stay as they are,
  // and one more turns into 0, which means no limit. Each replaced limit logs one line, days
  // first. The -1 values are neither changed nor logged.
  const Case cases[] = {
      {36500, int64_t{1} << 40, 36500, int64_t{1} << 40, {}},
      {36501, 4096, 0, 4096,
       {"Config: retention.days = 36501 is beyond a century; traces are kept without an age "
        "limit"}},
      {999999, (int64_t{1} << 40) + 1, 0, 0,
       {"Config: retention.days = 999999 is beyond a century; traces are kept without an age "
        "limit",
        "Config: retention.max_mb = 1099511627777 is beyond any disk; the database has no size "
        "cap"}},
      {INT64_MAX, INT64_MAX, 0, 0,
       {"Config: retention.days = 9223372036854775807 is beyond a century; traces are kept "
        "without an age limit",
        "Config: retention.max_mb = 9223372036854775807 is beyond any disk; the database has no "
        "size cap"}},
      {-1, -1, -1, -1, {}},
  };
  for (const Case& tc : cases) {
    DaemonConfig d = ToDaemonConfig(DefaultConfig());
    d.RetentionDays = tc.days;
    d.RetentionMaxMB = tc.max_mb;
    testsupport::LogCapture log;
    // Such a limit is no error: validation succeeds and the replacement shows in d itself.
    ASSERT_TRUE(ValidateDaemonConfig(d, SettingsSource::kFile).Ok());
    EXPECT_EQ(d.RetentionDays, tc.want_days) << tc.days;
    EXPECT_EQ(d.RetentionMaxMB, tc.want_max_mb) << tc.max_mb;
    EXPECT_EQ(log.Lines(), tc.log);
  }
}

// Paths that would run on no database or write the collector's files straight into "/". An
// empty control path means "no control table" and stays allowed.
TEST(ValidateDaemonConfig, RefusesPathsThatNameNoFileOrTheRoot) {
  struct Case {
    const char* name;
    // A function and not a ready value, because the cases build their configuration along
    // different routes: from file settings, from options, or by hand.
    std::function<DaemonConfig()> make;
    SettingsSource source;
    const char* error;  // nullptr: accepted
  };
  // set is captured by value because the returned lambda runs later, in the loop, when the
  // argument passed here is long gone.
  auto fromFile = [](std::function<void(Config&)> set) {
    return [set] {
      Config c = DefaultConfig();
      // Set before the case's own change, so that a case can replace it and the rest derive their
      // state and buffer paths from a known directory.
      c.Storage.DBPath = "/var/lib/vembra/traces.db";
      set(c);
      return ToDaemonConfig(c);
    };
  };
  auto fromOptions = [](std::string db) {
    return [db] {
      DaemonOptions o;
      o.DBPath = db;
      return DaemonConfigFromOptions(o);
    };
  };
  const Case cases[] = {
      {"defaults", fromFile([](Config&) {}), SettingsSource::kFile, nullptr},
      {"empty control path means none",
       fromFile([](Config& c) { c.Input.ControlPath.clear(); }), SettingsSource::kFile, nullptr},
      {"empty db_path", fromFile([](Config& c) { c.Storage.DBPath.clear(); }),
       SettingsSource::kFile, "storage.db_path = \"\" names no database file"},
      {"empty -s", fromOptions(""), SettingsSource::kOptions, "-s \"\" names no database file"},
      {"database in the root", fromFile([](Config& c) { c.Storage.DBPath = "/traces.db"; }),
       SettingsSource::kFile,
       "storage.db_path = \"/traces.db\" would put the database in the filesystem root"},
      {"root reached through dots",
       fromFile([](Config& c) { c.Storage.DBPath = "/var/../traces.db"; }), SettingsSource::kFile,
       "storage.db_path = \"/var/../traces.db\" would put the database in the filesystem root"},
      {"-s in the root", fromOptions("/t.db"), SettingsSource::kOptions,
       "-s \"/t.db\" would put the database in the filesystem root"},
      {"-s beside the root is fine", fromOptions("/data/t.db"), SettingsSource::kOptions, nullptr},
      {"state in the root",
       [] {
         // The state path is derived from the database path, so this case sets it by hand. The
         // message still names storage.db_path, the setting a user would have to change, and adds
         // the state path in brackets.
         DaemonConfig d = ToDaemonConfig(DefaultConfig());
         d.StateFile = "/collector.state";
         return d;
       },
       SettingsSource::kFile,
       "storage.db_path = \"/var/lib/vembra/traces.db\" would put the read-position state in the "
       "filesystem root (/collector.state)"},
      {"buffer in the root",
       fromFile([](Config& c) {
         // The buffer is checked only while the cloud is enabled. "/./" is the root once the dot
         // is resolved, though the message quotes it as written.
         c.Cloud.Enabled = true;
         c.Cloud.BufferDir = "/./";
       }),
       SettingsSource::kFile, "cloud.buffer.dir = \"/./\" would put the cloud buffer in the filesystem root"},
      {"buffer directory under the root is fine",
       fromFile([](Config& c) {
         c.Cloud.Enabled = true;
         // The files go inside this directory, so the root itself holds nothing but the directory.
         c.Cloud.BufferDir = "/cloud-buffer";
       }),
       SettingsSource::kFile, nullptr},
      {"unused buffer setting is not checked",
       fromFile([](Config& c) { c.Cloud.BufferDir = "/"; }), SettingsSource::kFile, nullptr},
      {"OTLP buffer in the root",
       fromFile([](Config& c) {
         // Setting an endpoint is enough to bring the OTLP buffer into the checks; these cases set
         // no separate switch.
         c.Otlp.Endpoint = "http://127.0.0.1:4318/v1/traces";
         c.Otlp.BufferDir = "/";
       }),
       SettingsSource::kFile, "otlp.buffer_dir = \"/\" would put the OTLP buffer in the filesystem root"},
      {"OTLP and cloud share a buffer directory",
       fromFile([](Config& c) {
         c.Cloud.Enabled = true;
         c.Cloud.BufferDir = "/var/lib/vembra/buffer";
         c.Otlp.Endpoint = "http://127.0.0.1:4318/v1/traces";
         // Paths are compared after dots and trailing slashes are resolved, so this is the same
         // directory as the cloud's although the texts differ.
         c.Otlp.BufferDir = "/var/lib/vembra/./buffer/";
       }),
       SettingsSource::kFile,
       "otlp.buffer_dir = \"/var/lib/vembra/./buffer/\" and cloud.buffer.dir = "
       "\"/var/lib/vembra/buffer\" must be separate directories, neither inside the other"},
      {"OTLP buffer inside the cloud's",
       fromFile([](Config& c) {
         c.Cloud.Enabled = true;
         c.Cloud.BufferDir = "/var/lib/vembra/buffer";
         c.Otlp.Endpoint = "http://127.0.0.1:4318/v1/traces";
         // Sharing part of a tree is refused as well, not just the identical directory.
         c.Otlp.BufferDir = "/var/lib/vembra/buffer/rejected";
       }),
       SettingsSource::kFile,
       "otlp.buffer_dir = \"/var/lib/vembra/buffer/rejected\" and cloud.buffer.dir = "
       "\"/var/lib/vembra/buffer\" must be separate directories, neither inside the other"},
      {"default buffers of both side by side",
       fromFile([](Config& c) {
         // Both directories are left to their defaults, which must not collide when both exports
         // are on.
         c.Cloud.Enabled = true;
         c.Otlp.Endpoint = "http://127.0.0.1:4318/v1/traces";
       }),
       SettingsSource::kFile, nullptr},
      {"a name that only begins like the other's",
       fromFile([](Config& c) {
         c.Cloud.Enabled = true;
         c.Cloud.BufferDir = "/var/lib/vembra/buffer";
         c.Otlp.Endpoint = "http://127.0.0.1:4318/v1/traces";
         // The comparison goes by whole path components. A plain text prefix test would take
         // buffer-otlp for something inside buffer.
         c.Otlp.BufferDir = "/var/lib/vembra/buffer-otlp";
       }),
       SettingsSource::kFile, nullptr},
      {"the same directory with the cloud off",
       fromFile([](Config& c) {
         // With the cloud off its directory is not in use, so sharing it is no conflict.
         c.Cloud.BufferDir = "/var/lib/vembra/buffer";
         c.Otlp.Endpoint = "http://127.0.0.1:4318/v1/traces";
         c.Otlp.BufferDir = "/var/lib/vembra/buffer";
       }),
       SettingsSource::kFile, nullptr},
      {"commits synced in full", fromFile([](Config& c) { c.Storage.Synchronous = "full"; }),
       SettingsSource::kFile, nullptr},
      {"a sync mode SQLite has but the collector does not offer",
       fromFile([](Config& c) { c.Storage.Synchronous = "off"; }), SettingsSource::kFile,
       "storage.synchronous = \"off\" must be normal or full"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    DaemonConfig d = tc.make();
    auto s = ValidateDaemonConfig(d, tc.source);
    if (tc.error == nullptr) {
      EXPECT_TRUE(s.Ok()) << s.Err().Message();
    } else {
      // ASSERT rather than EXPECT, because reading the error of a result that succeeded would make
      // no sense.
      ASSERT_FALSE(s.Ok());
      EXPECT_EQ(s.Err().Message(), tc.error);
    }
  }
}

// A relative database path in a service started from "/" would land in the root as well.
TEST(ValidateDaemonConfig, RelativePathsAreTakenFromTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process. Both validations have to run while it is
  // "/", since that is when a relative path is resolved.
  ASSERT_EQ(::chdir("/"), 0);
  DaemonOptions o;
  o.DBPath = "traces.db";
  DaemonConfig d = DaemonConfigFromOptions(o);
  auto rooted = ValidateDaemonConfig(d, SettingsSource::kOptions);
  Config c = DefaultConfig();
  // Resolved from "/" this is /data/traces.db, one level below the root and therefore allowed.
  c.Storage.DBPath = "data/traces.db";
  DaemonConfig nested = ToDaemonConfig(c);
  auto below = ValidateDaemonConfig(nested, SettingsSource::kFile);
  // Goes back before the results are checked: a failing ASSERT leaves the function at once, and
  // later tests would then run in "/".
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(rooted.Ok());
  EXPECT_EQ(rooted.Err().Message(), "-s \"traces.db\" would put the database in the filesystem root");
  EXPECT_TRUE(below.Ok()) << below.Err().Message();
}

TEST(ParseInputMode, KnownModesAndAutoForTheRest) {
  // The match is exact, so RING and shm select kAuto without an error, as does the empty text.
  const std::pair<const char*, InputMode> cases[] = {
      {"ring", InputMode::kRing}, {"jsonl", InputMode::kJSONL}, {"auto", InputMode::kAuto},
      {"", InputMode::kAuto},     {"RING", InputMode::kAuto},   {"shm", InputMode::kAuto},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseInputMode(text), want) << text;
}

}  // namespace
}  // namespace config
