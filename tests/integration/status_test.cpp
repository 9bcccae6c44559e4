// status against a configuration in a temporary directory, a stub php on the search path, a
// fake collector API and a fake release site on loopback ports.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cli_env.h"
#include "fake_http_server.h"
#include "golden.h"

namespace {

using testsupport::FakeAnswer;
using testsupport::FakeHttpServer;

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
}

void writeExecutable(const std::string& path, const std::string& script) {
  testsupport::WriteFile(path, script);
  ::chmod(path.c_str(), 0755);
}

// An installation: configuration with relative paths (the command runs in the directory), two
// rings matching the pattern, a JSONL file, a database of 5,300,000 bytes, and PHP binaries on
// the search path: one loading the extension, one without it, one failing.
struct Installation {
  testsupport::TempDir dir;
  FakeHttpServer releases;
  Installation() {
    ::mkdir(dir.File("bin").c_str(), 0755);
    ::mkdir(dir.File("bin2").c_str(), 0755);
    ::mkdir(dir.File("bin3").c_str(), 0755);
    writeExecutable(dir.File("bin/php"), "#!/bin/sh\n[ \"$1\" = -r ] || exit 3\necho '8.2.7 0.15.8'\n");
    testsupport::WriteFile(dir.File("collector.toml"),
                           "[input]\nshm_path = \"ring-*\"\njsonl_path = \"vembra.jsonl\"\n"
                           "[storage]\ndb_path = \"traces.db\"\n");
    testsupport::WriteFile(dir.File("ring-www"), "");
    testsupport::WriteFile(dir.File("ring-shop"), "");
    testsupport::WriteFile(dir.File("vembra.jsonl"), "");
    testsupport::WriteFile(dir.File("traces.db"), std::string(5'300'000, '\0'));
    releases.Set("/LATEST", FakeAnswer{200, "v0.15.8\n"});
  }
  testsupport::RunResult Status(const std::vector<std::string>& args,
                                const std::string& path_dirs = "bin") {
    testsupport::RunOptions o = clitest::UtcOptions(dir.path());
    std::string path;
    for (size_t start = 0; start <= path_dirs.size();) {
      const size_t comma = path_dirs.find(',', start);
      // Relative entries, so the listed paths do not depend on where the directory is.
      path += path_dirs.substr(start, comma - start) + ":";
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    o.env["PATH"] = path + "/usr/bin:/bin";
    o.env["VEMBRA_RELEASE_BASE"] = releases.Base();
    // The installation's own files (secret.env, the unit) are looked for under the directory,
    // never on the machine running the test.
    std::vector<std::string> all = {"status", "-root", dir.path()};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::Run(clitest::kBinary, all, o, std::chrono::seconds(30));
  }
};

bool machineHasPHP() {
  for (const char* p : {"/usr/bin/php8.1", "/usr/bin/php8.2", "/usr/bin/php8.3", "/usr/bin/php"}) {
    struct stat st {};
    if (::stat(p, &st) == 0) return true;
  }
  return false;
}

const std::string kHealthyAnswer = R"({
  "auth_enabled": true,
  "cloud": {"enabled": true, "endpoint": "https://cloud.example/api", "connected": true,
            "auth_failed": false, "plan_exhausted": false, "last_status": 202,
            "sent_traces": 1234, "dropped_traces": 5, "dropped_quota": 0},
  "ingest": {"batches": 12, "traces": 340, "dropped": 2, "duplicates": 1, "rejected": 3},
  "input": {"mode": "ring", "shm_path": "ring-*", "jsonl_path": "vembra.jsonl",
            "glob": true, "rings": [
              {"path": "/dev/shm/vembra-www", "version": 3, "records": 1000, "drops": 0, "fill_pct": 12.5},
              {"path": "/dev/shm/vembra-\u001b[2Jshop", "version": 2, "records": 7, "drops": 1, "fill_pct": 99.6}]},
  "status": "ok",
  "traces": 4321,
  "version": "0.15.8"
})";

TEST(StatusTest, HealthyInstallation) {
  if (machineHasPHP()) GTEST_SKIP() << "real PHP binaries on this machine change the PHP list";
  Installation inst;
  FakeHttpServer api;
  api.Set("/api/v1/health", FakeAnswer{200, kHealthyAnswer, "application/json"});
  auto r = inst.Status({"-c", "collector.toml", "-addr", api.Addr(), "ignored", "-x"});
  EXPECT_EQ(r.exit_code, 0);
  std::string out = r.out;
  replaceAll(out, api.Addr(), "ADDR");
  replaceAll(out, inst.dir.path(), "TMP");
  EXPECT_TRUE(testsupport::MatchesGolden(clitest::kGolden, "status_healthy.txt", out));
}

// ":port", the listen flags' form for every interface, reaches the collector on this machine.
TEST(StatusTest, AddressWithoutHostMeansThisMachine) {
  Installation inst;
  FakeHttpServer api;
  api.Set("/api/v1/health", FakeAnswer{200, kHealthyAnswer, "application/json"});
  const std::string port_only = api.Addr().substr(api.Addr().rfind(':'));
  auto r = inst.Status({"-addr", port_only, "-c", "collector.toml"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("  http://" + port_only + "/  ok   (HTTP 200, 4321 traces stored)\n"),
            std::string::npos)
      << r.out;
}

// Every way the API can fail to give a usable answer: the report says so, goes on or stops as
// it must, never hangs, and exits 1 when the operator has something to do.
TEST(StatusTest, CollectorAPIOutcomes) {
  struct Case {
    const char* name;
    FakeAnswer health;
    bool running;
    std::vector<std::string> want;     // lines the report contains
    std::vector<std::string> unwanted;  // texts it must not contain
    int exit = 1;                       // 0 when nothing needs the operator
  };
  const std::vector<Case> cases = {
      {"garbage", FakeAnswer{200, "<html>not json"}, true,
       {"  http://ADDR/  ok   (HTTP 200, 0 traces stored)",
        "  ingest http://ADDR/api/v1/ingest  ready (no batches yet; loopback clients only)",
        "Cloud",
        "  off  - add [cloud] with your server key to collector.toml and restart vembra-collector"},
       {"auth is on"}, 0},
      {"auth required", FakeAnswer{401, R"({"error":"missing token"})"}, true,
       {"  http://ADDR/  ok   (HTTP 401, 0 traces stored)",
        "  auth is on: open the dashboard with the token from /etc/vembra/dashboard-token"},
       {}},
      {"cloud key rejected and trace_count preferred",
       FakeAnswer{200, R"({"trace_count": 9, "traces": 4, "cloud": {"enabled": true,
         "endpoint": "https://c.example", "auth_failed": true, "connected": true,
         "last_status": 401}, "ingest": {"rejected": 1}})"},
       true,
       {"  http://ADDR/  ok   (HTTP 200, 9 traces stored)",
        "  ingest http://ADDR/api/v1/ingest  ok   (0 batches, 0 traces, 0 records dropped, 1 "
        "requests rejected; loopback clients only)",
        "  https://c.example  KEY REJECTED (HTTP 401) - check server_key"},
       {"ring buffers open"}},
      {"cloud waiting",
       FakeAnswer{200, R"({"cloud": {"enabled": true, "endpoint": "https://c.example",
         "last_status": 0}})"},
       true, {"  https://c.example  configured, waiting for the first send (last status 0)"}, {}, 0},
      // An endpoint's credentials are not shown, even when a collector's answer holds them.
      {"otlp export failing",
       FakeAnswer{200, R"({"otlp": {"enabled": true,
         "endpoint": "http://u:s3cret@otel:4318/v1/traces?api_key=s3cret",
         "protocol": "http/protobuf", "exported_traces": 12, "exported_spans": 140,
         "dropped_traces": 3, "skipped_traces": 0, "buffered_files": 2, "last_status": 503,
         "last_error": "HTTP 503: \u001b[31mbusy"}})"},
       true,
       {"OTLP export",
        "  http://otel:4318/v1/traces?api_key=REDACTED  http/protobuf - exported 12 traces (140 "
        "spans), dropped 3, skipped 0, 2 batches buffered",
        "  last error: HTTP 503: \\x1b[31mbusy"},
       {"s3cret"}},
      {"otlp off", FakeAnswer{200, R"({"otlp": {"enabled": false}})"}, true, {"Cloud"}, {"OTLP"}, 0},
      {"hanging", FakeAnswer{200, "", "text/plain", FakeAnswer::Mode::kHang}, true,
       {"  start it:  systemctl enable --now vembra-collector"}, {"Cloud", "ingest"}},
      {"not running", FakeAnswer{}, false,
       {"  start it:  systemctl enable --now vembra-collector"}, {"Cloud", "ingest"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    std::string addr;
    std::string out;
    {
      FakeHttpServer api;
      api.Set("/api/v1/health", c.health);
      addr = api.Addr();
      if (c.running) {
        auto r = inst.Status({"-addr", addr, "-c", "collector.toml"});
        EXPECT_EQ(r.exit_code, c.exit);
        EXPECT_FALSE(r.timed_out);
        out = r.out;
      }
    }
    if (!c.running) {
      // The port was just released; nothing listens on it any more.
      auto r = inst.Status({"-addr", addr, "-c", "collector.toml"});
      EXPECT_EQ(r.exit_code, 1);
      out = r.out;
    }
    replaceAll(out, addr, "ADDR");
    for (const std::string& line : c.want) {
      EXPECT_NE(out.find(line + "\n"), std::string::npos) << "missing: " << line << "\n" << out;
    }
    for (const std::string& text : c.unwanted) {
      EXPECT_EQ(out.find(text), std::string::npos) << "unexpected: " << text << "\n" << out;
    }
    if (std::string(c.name) == "hanging" || std::string(c.name) == "not running") {
      EXPECT_NE(out.find("\nDashboard / API\n  http://ADDR/  not answering ("), std::string::npos)
          << out;
    }
  }
}

TEST(StatusTest, ConfigurationAndFilesMissing) {
  Installation inst;
  // Single ring path that does not exist, no JSONL file, no database.
  testsupport::WriteFile(inst.dir.File("single.toml"),
                         "[input]\nshm_path = \"no-ring\"\njsonl_path = \"none.jsonl\"\n"
                         "[storage]\ndb_path = \"none.db\"\n");
  testsupport::WriteFile(inst.dir.File("empty-glob.toml"), "input.shm_path = \"pool-*\"\n");
  FakeHttpServer api;  // answers 404 on every path
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  auto pad = [](std::string s, size_t width) { return s + std::string(width - s.size(), ' '); };
  const std::vector<Case> cases = {
      {{"-c", "single.toml"},
       {"  config " + pad("single.toml", 34) + " ok",
        "  ring buffer " + pad("no-ring", 29) + " MISSING",
        "  jsonl " + pad("none.jsonl", 35) + " MISSING",
        "  database " + pad("none.db", 32) + " not created yet"}},
      {{"-c", "empty-glob.toml"},
       {"  ring buffers " + pad("pool-*", 28) + " 0 found",
        "    none yet - a pool creates its ring on the first PHP request"}},
      {{"-c", "absent.toml"},
       {"  config " + pad("absent.toml", 34) +
            " MISSING (open absent.toml: no such file or directory)",
        "Dashboard / API"}},
      // "-c" with no value after it keeps the path given before.
      {{"-c", "single.toml", "-c"}, {"  config " + pad("single.toml", 34) + " ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"-addr", api.Addr()});
    auto r = inst.Status(args);
    EXPECT_EQ(r.exit_code, 1);  // the API answers 404, among what else is missing
    for (const std::string& line : c.want) {
      EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << "missing: " << line << "\n" << r.out;
    }
  }
}

TEST(StatusTest, PHPBinariesAndReleaseNotice) {
  Installation inst;
  // bin2/php is a link to bin/php: listed once, under the first name found.
  ASSERT_EQ(::symlink(inst.dir.File("bin/php").c_str(), inst.dir.File("bin2/php").c_str()), 0);
  writeExecutable(inst.dir.File("bin3/php"), "#!/bin/sh\necho '8.1.2 -'\n");
  FakeHttpServer api;
  struct Case {
    const char* name;
    std::string path_dirs;
    FakeAnswer latest;
    std::string first_line;
    std::string php_lines;
  };
  const std::string loaded = "  bin/php                                  PHP 8.2.7    vembra 0.15.8\n";
  const std::string not_loaded = "  bin3/php                                 PHP 8.1.2    not loaded\n";
  const std::string none =
      "  no PHP binary loads vembra.so - run the installer or check zz-vembra.ini / a PHP-FPM "
      "reload\n";
  const std::vector<Case> cases = {
      {"newer release", "bin", FakeAnswer{200, "v0.16.0\n"},
       "vembra-collector v0.15.8  —  jest nowsze wydanie v0.16.0, zainstaluj: vembra-collector "
       "update",
       loaded},
      {"same release", "bin,bin2", FakeAnswer{200, "v0.15.8"}, "vembra-collector v0.15.8", loaded},
      {"malformed tag", "bin3", FakeAnswer{200, "0.16.0"}, "vembra-collector v0.15.8",
       not_loaded + none},
      {"release site missing", "bin2", FakeAnswer{404, ""}, "vembra-collector v0.15.8", loaded},
      {"release site hangs", "nowhere", FakeAnswer{200, "", "text/plain", FakeAnswer::Mode::kHang},
       "vembra-collector v0.15.8", none},
  };
  if (machineHasPHP()) GTEST_SKIP() << "real PHP binaries on this machine change the PHP list";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inst.releases.Set("/LATEST", c.latest);
    auto r = inst.Status({"-addr", api.Addr(), "-c", "collector.toml"}, c.path_dirs);
    std::string out = r.out;
    replaceAll(out, inst.dir.path(), "TMP");
    std::string php = c.php_lines;
    if (c.path_dirs == "bin2") replaceAll(php, "bin/php ", "bin2/php");
    EXPECT_EQ(out.substr(0, out.find("\nCollector\n")),
              c.first_line + "\n\nPHP extension\n" + php) << out;
  }
}

}  // namespace
