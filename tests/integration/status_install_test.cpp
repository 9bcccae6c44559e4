// status and top against an installation laid out as the package lays it out, under a temporary
// root (-root): configuration, secret.env, the admin token, the unit, the service's files, a fake
// systemctl on the search path and a stand-in collector API whose address the unit names. Each
// broken part changes what status says and makes it exit 1; top finds the address and the
// secret by itself.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "api/token.h"
#include "cli_env.h"
#include "fake_http_server.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FakeAnswer;
using testsupport::FakeHttpServer;

constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string tokenExpiringIn(int64_t seconds) {
  return *api::GenerateToken(kSecret, "admin", "admin", {}, now() + seconds, now() - 10);
}

const char kHealthy[] = R"({"auth_enabled": true,
  "cloud": {"enabled": false},
  "ingest": {"batches": 0, "traces": 0, "dropped": 0, "duplicates": 0, "rejected": 0},
  "input": {"mode": "auto", "shm_path": "/dev/shm/vembra",
            "jsonl_path": "/var/log/php/vembra.jsonl", "glob": false, "rings": null},
  "otlp": {"enabled": false}, "status": "ok", "traces": 10, "version": "0.15.8"})";

// The service runs as nobody when the tests run as root (the files are then given to it), else
// as the user running the tests, whose own files it can write unless their mode says otherwise.
struct Account {
  std::string user;
  uid_t uid = 0;
  gid_t gid = 0;
  Account() {
    const struct passwd* pw = ::geteuid() == 0 ? ::getpwnam("nobody") : ::getpwuid(::geteuid());
    if (pw != nullptr) user = pw->pw_name, uid = pw->pw_uid, gid = pw->pw_gid;
  }
};

struct FakeInstall {
  testsupport::TempDir dir;
  Account acct;
  FakeHttpServer api;
  FakeHttpServer releases;
  std::string root;

  std::string at(const std::string& path) const { return root + path; }
  void write(const std::string& path, const std::string& content, mode_t mode = 0644,
             bool service_owned = true) {
    fs::create_directories(fs::path(at(path)).parent_path());
    testsupport::WriteFile(at(path), content);
    ::chmod(at(path).c_str(), mode);
    if (service_owned && ::geteuid() == 0) (void)::chown(at(path).c_str(), acct.uid, acct.gid);
  }
  // As a PHP pool's user or a tool run as root would have left it.
  void giveToRoot(const std::string& path, mode_t mode) {
    ASSERT_EQ(::chown(at(path).c_str(), 0, 0), 0);
    ::chmod(at(path).c_str(), mode);
  }
  void systemctl(const std::string& active) {
    write("/bin/systemctl",
          "#!/bin/sh\nprintf 'ActiveState=" + active + "\\nSubState=running\\nUnitFileState=enabled\\n'\n",
          0755, false);
  }
  void config(const std::string& extra) {
    write("/etc/vembra/collector.toml",
          "[input]\nshm_path = \"/dev/shm/vembra\"\njsonl_path = \"/var/log/php/vembra.jsonl\"\n"
          "control_path = \"/dev/shm/vembra-control\"\n[storage]\n"
          "db_path = \"/var/lib/vembra/traces.db\"\n" + extra,
          0640, false);
  }

  FakeInstall() : root(dir.File("root")) {
    config("");
    write("/etc/vembra/secret.env", std::string("VEMBRA_JWT_SECRET=") + kSecret + "\n", 0640, false);
    write("/etc/vembra/dashboard-token", tokenExpiringIn(365 * 86400) + "\n", 0600, false);
    write("/lib/systemd/system/vembra-collector.service",
          "[Unit]\nDescription=collector\n[Service]\nExecStart=/usr/bin/vembra-collector serve -c "
          "/etc/vembra/collector.toml -addr " + api.Addr() + "\nUser=" + acct.user +
              "\nPrivateTmp=yes\n",
          0644, false);
    write("/var/lib/vembra/traces.db", "db");
    if (::geteuid() == 0) (void)::chown(at("/var/lib/vembra").c_str(), acct.uid, acct.gid);
    write("/dev/shm/vembra", "ring", 0600);
    write("/dev/shm/vembra-control", "table", 0644);
    write("/var/log/php/vembra.jsonl", "");
    systemctl("active");
    api.Set("/api/v1/health", FakeAnswer{200, kHealthy, "application/json"});
    api.Set("/api/v1/alerts/count", FakeAnswer{200, R"({"count":0})", "application/json"});
    api.Set("/api/v1/traces", FakeAnswer{200, R"({"traces":[]})", "application/json"});
    releases.Set("/LATEST", FakeAnswer{200, "v0.15.8\n"});
  }

  testsupport::RunResult run(const std::string& command, std::vector<std::string> args = {}) {
    testsupport::RunOptions o = clitest::UtcOptions(dir.path());
    o.env["PATH"] = at("/bin") + ":/usr/bin:/bin";
    o.env["VEMBRA_RELEASE_BASE"] = releases.Base();
    o.env["VEMBRA_JWT_SECRET"] = std::nullopt;
    args.insert(args.begin(), {command, "-root", root});
    return testsupport::Run(clitest::kBinary, args, o, std::chrono::seconds(30));
  }
};

TEST(StatusInstallation, EachBrokenPartIsReported) {
  struct Case {
    const char* name;
    std::function<void(FakeInstall&)> breakIt;
    std::vector<std::string> want;  // texts the report contains
    bool root_only = false;         // needs files of another user
  };
  const std::vector<Case> cases = {
      {"healthy", [](FakeInstall&) {},
       {"  service vembra-collector.service          active (running), enabled\n",
        "  config ROOT/etc/vembra/collector.toml", "  ring buffer /dev/shm/vembra               ok  \n",
        "  secret ROOT/etc/vembra/secret.env ", "  dashboard token ROOT/etc/vembra/dashboard-token ok",
        "  http://ADDR/  ok   (HTTP 200, 10 traces stored)\n", "\nNothing needs attention.\n"}},
      {"service stopped", [](FakeInstall& f) { f.systemctl("failed"); },
       {"  - the service vembra-collector.service is failed (running), enabled\n"}},
      {"no configuration", [](FakeInstall& f) { fs::remove(f.at("/etc/vembra/collector.toml")); },
       {" MISSING (open ROOT/etc/vembra/collector.toml: no such file or directory)\n",
        "  - the configuration ROOT/etc/vembra/collector.toml is missing\n"}},
      {"database missing while something answers",
       [](FakeInstall& f) { fs::remove(f.at("/var/lib/vembra/traces.db")); },
       {"  database /var/lib/vembra/traces.db        not created yet\n",
        "  NOT THIS INSTALLATION? the collector on ADDR does not match it:\n"
        "    - this installation's database /var/lib/vembra/traces.db does not exist\n",
        "  - the collector answering on ADDR is not this installation's\n"}},
      {"database left by root",
       [](FakeInstall& f) { f.giveToRoot("/var/lib/vembra/traces.db", 0644); },
       {"    NOT WRITABLE by nobody (ROOT/var/lib/vembra/traces.db is root:root, mode 0644) - "
        "chown nobody ROOT/var/lib/vembra/traces.db\n",
        "  - the service cannot write its database /var/lib/vembra/traces.db\n"},
       true},
      {"database read-only", [](FakeInstall& f) { ::chmod(f.at("/var/lib/vembra/traces.db").c_str(), 0444); },
       {"    NOT WRITABLE by ", "  - the service cannot write its database"}},
      {"ring of a PHP pool's user",
       [](FakeInstall& f) { f.giveToRoot("/dev/shm/vembra", 0644); },
       {"  ring buffer /dev/shm/vembra               NOT READABLE by nobody (root:root, mode "
        "0644) - add the group root to SupplementaryGroups= of vembra-collector.service "
        "(systemctl edit vembra-collector.service), and have PHP create its rings group "
        "read-write (mode 0660: UMask=0007 for the PHP-FPM service)\n",
        "  - the service cannot open the ring /dev/shm/vembra\n"},
       true},
      {"ring without write permission", [](FakeInstall& f) { ::chmod(f.at("/dev/shm/vembra").c_str(), 0400); },
       {"NOT READABLE by nobody (nobody:", ", mode 0400) - chmod u+rw ROOT/dev/shm/vembra\n",
        "  - the service cannot open the ring /dev/shm/vembra\n"}},
      {"JSONL fallback hidden by the private /tmp",
       [](FakeInstall& f) {
         fs::remove(f.at("/dev/shm/vembra"));
         f.config("[input]\njsonl_path = \"/tmp/vembra.jsonl\"\n");
       },
       {"    the service has a /tmp of its own (PrivateTmp=yes) and cannot see this file - set "
        "input.jsonl_path outside /tmp, where PHP can write it\n",
        "  - the service cannot see the JSONL file /tmp/vembra.jsonl\n"}},
      {"control table not writable",
       [](FakeInstall& f) { ::chmod(f.at("/dev/shm/vembra-control").c_str(), 0444); },
       {"  control table /dev/shm/vembra-control     NOT WRITABLE by ",
        "  - the service cannot write the control table /dev/shm/vembra-control\n"}},
      {"degraded",
       [](FakeInstall& f) {
         std::string body = kHealthy;
         body.replace(body.find(R"("status": "ok")"), 14,
                      R"("status": "degraded", "reason": "input /dev/shm/vembra cannot be read: permission denied; ring drops rose", "reasons": ["input /dev/shm/vembra cannot be read: permission denied", {"code": "drops", "message": "ring drops rose"}])");
         body.replace(body.find(R"("rings": null)"), 13,
                      R"("rings": null, "unreadable": [{"path": "/dev/shm/vembra", "error": "permission denied", "fix": "add www-data to SupplementaryGroups="}])");
         f.api.Set("/api/v1/health", FakeAnswer{200, body});
       },
       {"  collector status: degraded\n"
        "    - input /dev/shm/vembra cannot be read: permission denied\n"
        "    - drops: ring drops rose\n"
        "    fix for /dev/shm/vembra: add www-data to SupplementaryGroups=\n",
        "  - the collector reports \"degraded\": input /dev/shm/vembra cannot be read: permission "
        "denied\n"}},
      {"another collector's input",
       [](FakeInstall& f) {
         f.api.Set("/api/v1/health",
                   FakeAnswer{200, R"({"auth_enabled": true, "status": "ok", "traces": 17352,
                     "input": {"mode": "jsonl", "shm_path": "/dev/shm/other",
                               "jsonl_path": "/var/log/php/vembra.jsonl"}})"});
       },
       {"    - it reads the ring /dev/shm/other, this installation's config names /dev/shm/vembra\n"}},
      {"another collector's secret",
       [](FakeInstall& f) { f.api.Set("/api/v1/alerts/count", FakeAnswer{401, R"({"error":"invalid signature"})"}); },
       {"    - it refuses tokens signed with the secret from ROOT/etc/vembra/secret.env\n"}},
      {"collector without the secret",
       [](FakeInstall& f) {
         std::string body = kHealthy;
         body.replace(body.find("\"auth_enabled\": true"), 20, "\"auth_enabled\": false");
         f.api.Set("/api/v1/health", FakeAnswer{200, body});
       },
       {"    - it takes no tokens, though ROOT/etc/vembra/secret.env holds a secret\n"}},
      {"token expiring",
       [](FakeInstall& f) { f.write("/etc/vembra/dashboard-token", tokenExpiringIn(10 * 86400 + 60), 0600, false); },
       {" EXPIRES on ", "(in 10 days) - make a new one: set -a; . ROOT/etc/vembra/secret.env; "
                        "vembra-collector token -sub admin -role admin -exp 8760h > "
                        "ROOT/etc/vembra/dashboard-token\n",
        "  - the dashboard token expires on "}},
      {"token expired",
       [](FakeInstall& f) { f.write("/etc/vembra/dashboard-token", tokenExpiringIn(-60), 0600, false); },
       {" EXPIRED on ", "  - the dashboard token expired on "}},
      {"cloud configured, not shipping", [](FakeInstall& f) { f.config("[cloud]\nenabled = true\nserver_key = \"k\"\n"); },
       {"  configured in ROOT/etc/vembra/collector.toml but the collector does not ship - restart "
        "vembra-collector\n"}},
      {"cloud key rejected",
       [](FakeInstall& f) {
         std::string body = kHealthy;
         body.replace(body.find(R"("cloud": {"enabled": false})"), 27,
                      R"("cloud": {"enabled": true, "endpoint": "https://c.example", "auth_failed": true, "last_status": 401})");
         f.api.Set("/api/v1/health", FakeAnswer{200, body});
       },
       {"  - the cloud service rejected the server key\n"}},
      {"OTLP failing",
       [](FakeInstall& f) {
         std::string body = kHealthy;
         body.replace(body.find(R"("otlp": {"enabled": false})"), 26,
                      R"("otlp": {"enabled": true, "endpoint": "http://otel:4318/v1/traces", "last_error": "HTTP 503"})");
         f.api.Set("/api/v1/health", FakeAnswer{200, body});
       },
       {"  last error: HTTP 503\n", "  - OTLP delivery is failing\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only != (::geteuid() == 0) && c.root_only) continue;
    FakeInstall f;
    c.breakIt(f);
    auto r = f.run("status");
    EXPECT_FALSE(r.timed_out);
    const bool healthy = std::string(c.name) == "healthy";
    EXPECT_EQ(r.exit_code, healthy ? 0 : 1) << r.out;
    std::string out = r.out;
    for (auto [from, to] : {std::pair{f.api.Addr(), std::string("ADDR")}, {f.root, "ROOT"}}) {
      for (size_t p = 0; (p = out.find(from, p)) != std::string::npos;) out.replace(p, from.size(), to);
    }
    for (std::string want : c.want) {
      if (::geteuid() != 0) {
        // Not root: the service is this user, not nobody.
        for (size_t p = 0; (p = want.find("nobody", p)) != std::string::npos;) want.replace(p, 6, f.acct.user);
      }
      EXPECT_NE(out.find(want), std::string::npos) << "missing: " << want << "\n" << out;
    }
    if (!healthy) {
      EXPECT_NE(out.find("\nNeeds attention ("), std::string::npos) << out;
    }
  }
}

TEST(StatusInstallation, CollectorNotAnswering) {
  FakeInstall f;
  std::string addr = f.api.Addr();
  f.api.Set("/api/v1/health", FakeAnswer{200, "", "text/plain", FakeAnswer::Mode::kHang});
  auto r = f.run("status");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("  - the collector is not answering on " + addr + "\n"), std::string::npos)
      << r.out;
}

// top signs its token with the installation's secret and asks the address the unit names; with
// no secret to be found it says why and exits 1 instead of showing a screen it cannot fill.
TEST(TopInstallation, FindsAddressAndSecret) {
  FakeInstall f;
  auto r = f.run("top", {"-once"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  bool signed_request = false;
  for (const auto& req : f.api.Requests()) {
    if (req.target.rfind("/api/v1/traces", 0) != 0) continue;
    auto auth = req.headers.find("authorization");
    ASSERT_NE(auth, req.headers.end());
    signed_request = api::VerifyToken(kSecret, auth->second.substr(7)).Ok();
  }
  EXPECT_TRUE(signed_request);

  fs::remove(f.at("/etc/vembra/secret.env"));
  r = f.run("top", {"-once"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("the token could not be signed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("No secret found in " + f.at("/etc/vembra/collector.toml") +
                       " (auth.secret), $VEMBRA_JWT_SECRET or " + f.at("/etc/vembra/secret.env")),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
