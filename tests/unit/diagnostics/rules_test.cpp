// Each rule just below and just above its thresholds, over small hand-built trace sets, and the
// engine's ordering, health score and summary.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "diagnostics/diagnostics.h"

namespace diagnostics {
namespace {

// Checks the diagnostic rules on contexts built in memory, with no database. Small builders start
// from a plain trace and set the fields a rule reads; context puts such traces in front of plain
// ones and fills the totals, so the two counts fix the share a rule sees. evaluate then runs one
// rule by name, and runCases compares its finding with a table of rows. The last tests feed the
// engine fixed findings to check order, score and summary, and check host extraction on its own.
TraceRecord trace(double ms, std::string uri = "/", std::string host = "shop.example.com") {
  TraceRecord t;
  t.Host = std::move(host);
  t.URI = std::move(uri);
  t.Method = "GET";
  t.Status = 200;
  t.DurationMs = ms;
  t.Level = "normal";
  return t;
}

// n plain traces of 100 ms, then each of special.
DiagContext context(int n, std::vector<TraceRecord> special = {}) {
  DiagContext ctx;
  ctx.Domain = "example.com";
  // Special traces go first because position stands for age: the first trace counts as the newest,
  // which decides the URI named for a memory peak.
  for (TraceRecord& t : special) ctx.Traces.push_back(std::move(t));
  for (int i = 0; i < n; i++) ctx.Traces.push_back(trace(100));
  FillTotals(ctx);
  return ctx;
}

std::vector<TraceRecord> times(int n, const std::function<TraceRecord()>& make) {
  std::vector<TraceRecord> v;
  for (int i = 0; i < n; i++) v.push_back(make());
  return v;
}

// Returns the finding of the rule with this name, or nothing when the rule is silent. An unknown
// name fails the test; otherwise a misspelt rule would pass the rows that expect silence.
std::optional<DiagFinding> evaluate(const std::string& rule, const DiagContext& ctx) {
  // One engine serves all calls, so a rule that kept state between contexts would make the results
  // depend on the order of the rows.
  static const DiagEngine engine = NewDiagEngine();
  for (const auto& r : engine.Rules()) {
    if (r->Name() != rule) continue;
    std::vector<DiagFinding> f = r->Evaluate(ctx);
    EXPECT_LE(f.size(), 1u);
    if (f.empty()) return std::nullopt;
    EXPECT_EQ(f[0].Rule, rule);
    return f[0];
  }
  ADD_FAILURE() << "no rule " << rule;
  return std::nullopt;
}

// One row of a rule's table. The context is a function, so it is built only when its row runs.
// Empty evidence means unchecked, not expected to be empty; a test that needs it empty must look
// at the finding itself, as MissingOpcache does.
struct Case {
  std::string name;
  std::function<DiagContext()> ctx;
  std::string severity;  // empty: no finding
  double score = 0;
  std::vector<std::string> evidence = {};  // checked when not empty
  std::string description_start = "";      // checked when not empty
};

void runCases(const std::string& rule, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(rule + ": " + c.name);
    auto f = evaluate(rule, c.ctx());
    if (c.severity.empty()) {
      // On success f holds nothing to read; gtest evaluates the streamed message only when the
      // assertion fails, and then f has a value.
      EXPECT_FALSE(f.has_value()) << f->Title;
      continue;
    }
    // Leaves runCases when the finding is absent, so f is not read while empty; the remaining rows
    // are then not run.
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->Severity, c.severity);
    EXPECT_EQ(f->Score, c.score);
    if (!c.evidence.empty()) {
      EXPECT_EQ(f->Evidence, c.evidence);
    }
    if (!c.description_start.empty()) {
      EXPECT_EQ(f->Description.substr(0, c.description_start.size()), c.description_start)
          << f->Description;
    }
  }
}

TraceRecord n1(std::string uri) {
  TraceRecord t = trace(100, std::move(uri));
  t.N1 = 1;
  return t;
}

TEST(Rules, N1Queries) {
  // The total stays at of, so with of = 100 the first number is the percentage. The inner lambda
  // copies both numbers because it is called after flagged has returned.
  auto flagged = [](int n, int of) {
    return [=] { return context(of - n, times(n, [] { return n1("/list"); })); };
  };
  runCases("n1_queries",
           {
               {"none flagged", flagged(0, 100), ""},
               {"10% is info", flagged(10, 100), "info", 10},
               {"12% is a warning", flagged(12, 100), "warning", 20, {"shop.example.com/list: 12 N+1 requests"},
                "12 out of 100 requests (12.0%) have N+1 query patterns."},
               {"30% is still a warning", flagged(30, 100), "warning", 20},
               {"31% is critical", flagged(31, 100), "critical", 35},
           });
  // Evidence: host and URI together, most frequent first, at most five.
  std::vector<TraceRecord> mixed;
  // Pages are added from the rarest to the most frequent, so evidence in order of insertion would
  // fail. /u1, seen once, is the sixth group and drops out.
  for (int u = 1; u <= 6; u++) {
    for (int i = 0; i < u; i++) mixed.push_back(n1("/u" + std::to_string(u)));
  }
  auto f = evaluate("n1_queries", context(0, mixed));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Evidence, (std::vector<std::string>{
                             "shop.example.com/u6: 6 N+1 requests", "shop.example.com/u5: 5 N+1 requests",
                             "shop.example.com/u4: 4 N+1 requests", "shop.example.com/u3: 3 N+1 requests",
                             "shop.example.com/u2: 2 N+1 requests"}));
}

// By default the queries share one fingerprint and form one group; with an empty fp the rule
// groups them by SQL text.
TraceRecord withQueries(std::vector<std::pair<std::string, double>> qs, std::string fp = "fp") {
  TraceRecord t = trace(1000);
  for (auto& [sql, ms] : qs) t.Queries.push_back({sql, fp, ms, 0});
  return t;
}

TEST(Rules, SlowQueries) {
  const std::string q = "SELECT * FROM wp_posts WHERE ID = 1";
  // Puts all times on one statement, so a row sets the average and maximum of a single group. The
  // row with 500 and nineteen times 1 averages 25.95 ms and so tests the maximum alone.
  auto one = [&](std::vector<double> ms) {
    return [=] {
      std::vector<std::pair<std::string, double>> qs;
      for (double m : ms) qs.emplace_back(q, m);
      return context(0, {withQueries(qs)});
    };
  };
  runCases("slow_queries",
           {
               {"avg exactly 100", one({100, 100}), ""},
               {"max exactly 500", one({500, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}), ""},
               {"avg just over 100", one({100, 101}), "warning", 15},
               {"90, 95 and 600 ms: slow by its maximum", one({90, 95, 600}), "warning", 15,
                {"262ms avg, 600ms max, 3× — " + q}, "Found 1 query fingerprints"},
               {"max 1000 stays a warning", one({1000}), "warning", 15},
               {"max 1001 is critical", one({1001}), "critical", 25},
           });
  // Samples are cut at 80 bytes; groups fall back to the SQL text without a fingerprint; the
  // severity follows the highest-average group.
  const std::string s80(80, 'a'), s81 = std::string(81, 'b');
  DiagContext ctx = context(0, {withQueries({{s80, 150}}, ""), withQueries({{s81, 600}}, ""),
                                withQueries({{"x", 2000}, {"x", 1}}, "")});
  auto f = evaluate("slow_queries", ctx);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Title, "3 Slow Query Pattern(s) Detected");
  EXPECT_EQ(f->Severity, "critical");
  // x averages (2000 + 1) / 2 = 1000.5, shown as 1000, as rounding halves to even gives; 261.67 in
  // the table above is shown as 262. The 81-byte sample keeps 77 bytes plus three dots, 80 in all.
  EXPECT_EQ(f->Evidence, (std::vector<std::string>{"1000ms avg, 2000ms max, 2× — x",
                                                    "600ms avg, 600ms max, 1× — " + std::string(77, 'b') + "...",
                                                    "150ms avg, 150ms max, 1× — " + s80}));
}

TraceRecord httpTrace(double total, double http, std::string url = "https://api.pay.test:8443/v1?x=1") {
  TraceRecord t = trace(total);
  t.HTTPMs = http;
  t.HTTPCount = 1;
  t.HTTPCalls.push_back({std::move(url), http, 200});
  return t;
}

TEST(Rules, ExternalAPICalls) {
  auto with = [](int plain, std::vector<TraceRecord> special) {
    return [=] { return context(plain, special); };
  };
  // A request is bottlenecked when HTTP takes over 200 ms and over half of its time: 210 ms with
  // 200 in HTTP fails the first condition, 1000 with 500 the second, 300 with 250 meets both. The
  // share of such requests sets the severity: 1 of 20 is info, 2 of 20 a warning, 1 of 4 critical.
  runCases("slow_external_api",
           {
               {"1000 ms with 600 in HTTP", with(99, {httpTrace(1000, 600)}), "info", 8,
                {"api.pay.test:8443: 1 calls, avg 600ms, max 600ms"},
                "1 requests (1.0%) are bottlenecked by external HTTP calls."},
               {"300 ms with 250 in HTTP", with(99, {httpTrace(300, 250)}), "info", 8},
               {"150 ms of HTTP is never enough", with(0, {httpTrace(160, 150)}), ""},
               {"HTTP exactly 200 ms", with(0, {httpTrace(210, 200)}), ""},
               {"exactly half the time", with(0, {httpTrace(1000, 500)}), ""},
               {"HTTP calls alone", with(0, {httpTrace(10000, 300)}), ""},
               {"5% is info", with(19, {httpTrace(1000, 600)}), "info", 8},
               {"10% is a warning", with(18, {httpTrace(1000, 600), httpTrace(1000, 600)}), "warning", 15},
               {"25% is critical", with(3, {httpTrace(1000, 600)}), "critical", 25},
           });
  // Hosts by total time, at most three; every loaded call counts, bottlenecked or not.
  DiagContext ctx = context(0, {httpTrace(1000, 900, "http://a.test/x"), httpTrace(5000, 400, "https://b.test?q"),
                                httpTrace(5000, 300, "https://b.test/y"), httpTrace(5000, 100, "c.test/z"),
                                httpTrace(5000, 50, "/local?x")});
  // Only the first trace is bottlenecked, with 900 of 1000 ms; the others spend 8% or less in HTTP
  // but still appear in the evidence. b.test adds up to 400 + 300 = 700 ms and ranks second;
  // /local, with 50 ms, is fourth and left out.
  auto f = evaluate("slow_external_api", ctx);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Evidence, (std::vector<std::string>{"a.test: 1 calls, avg 900ms, max 900ms",
                                                    "b.test: 2 calls, avg 350ms, max 400ms",
                                                    "c.test: 1 calls, avg 100ms, max 100ms"}));
}

TraceRecord mem(double mb, std::string uri = "/big") {
  TraceRecord t = trace(100, std::move(uri));
  t.MemoryMB = mb;
  return t;
}

TEST(Rules, HighMemory) {
  auto with = [](int plain, std::vector<TraceRecord> special) {
    return [=] { return context(plain, special); };
  };
  // Above 48 MB the peak is worth an info, and above 64 MB a request counts as high. That is a
  // warning until the peak passes 128 MB or the share passes 20%: 1 of 5 is exactly 20% and stays
  // a warning, 1 of 4 is critical.
  runCases("high_memory",
           {
               {"48 MB", with(10, {mem(48)}), ""},
               {"49 MB approaches the limit", with(10, {mem(49)}), "info", 5, {"Peak: 49MB on /big"},
                "Peak memory usage is 49MB (on /big)."},
               {"64 MB is not high", with(10, {mem(64)}), "info", 5},
               {"65 MB in 1% of requests", with(99, {mem(65)}), "warning", 15, {"Peak memory: 65MB on /big"},
                "1 requests (1.0%) use >64MB of memory. Peak: 65MB on /big"},
               {"peak over 128 MB", with(99, {mem(129)}), "critical", 25},
               {"20% high", with(4, {mem(70)}), "warning", 15},
               {"over 20% high", with(3, {mem(70)}), "critical", 25},
           });
  // The URI is the newest trace's that reaches the peak.
  auto f = evaluate("high_memory", context(0, {mem(90, "/newest"), mem(90, "/older")}));
  ASSERT_TRUE(f);
  // Both traces reach 90 MB, so a later equal value must not replace the first.
  EXPECT_EQ(f->Evidence[0], "Peak memory: 90MB on /newest");
}

TraceRecord status(int64_t code, std::string uri = "/checkout") {
  TraceRecord t = trace(100, std::move(uri));
  t.Status = code;
  return t;
}

TEST(Rules, HighErrorRate) {
  auto with = [](int plain, std::vector<TraceRecord> special) {
    return [=] { return context(plain, special); };
  };
  // The plain traces set the share: 1 of 50 is 2% and info, 1 of 40 is 2.5% and a warning, 1 of 10
  // is still a warning, and 1 of 9, about 11%, is critical.
  runCases("high_error_rate",
           {
               {"499 is not an error", with(10, {status(499)}), ""},
               {"2% is info", with(49, {status(500)}), "info", 8},
               {"1 in 40 with 502", with(39, {status(502)}), "warning", 18,
                {"HTTP 502: 1 requests", "URI shop.example.com/checkout: 1 errors"},
                "1 out of 40 requests (2.5%) returned 5xx errors."},
               {"10% is a warning", with(9, {status(503)}), "warning", 18},
               {"over 10% is critical", with(8, {status(503)}), "critical", 30},
           });
  auto f = evaluate("high_error_rate",
                    context(0, {status(500, "/a"), status(502, "/b"), status(502, "/b"), status(500, "/c"),
                                status(504, "/c"), status(504, "/c"), status(500, "/d")}));
  ASSERT_TRUE(f);
  // Status codes and URIs are counted separately, most frequent first. 502 and 504 tie at two and
  // appear in rising order; /a and /d tie at one for the third and last URI place, which goes to
  // /a.
  EXPECT_EQ(f->Evidence, (std::vector<std::string>{"HTTP 500: 3 requests", "HTTP 502: 2 requests",
                                                    "HTTP 504: 2 requests", "URI shop.example.com/c: 3 errors",
                                                    "URI shop.example.com/b: 2 errors",
                                                    "URI shop.example.com/a: 1 errors"}));
}

TEST(Rules, SlowResponses) {
  auto with = [](int plain, std::vector<TraceRecord> special) {
    return [=] { return context(plain, special); };
  };
  // The limit of 3000 ms is strict. P95 stays at 100 ms in the second row because a single slow
  // trace in a hundred lies above it.
  runCases("slow_responses",
           {
               {"3000 ms exactly", with(10, {trace(3000)}), ""},
               {"3001 ms", with(99, {trace(3001, "/slow")}), "warning", 15,
                {"shop.example.com/slow: 1× very slow (max 3001ms)"},
                "1 requests (1.0%) took over 3 seconds. P95: 100ms, Max: 3001ms."},
               {"5% is a warning", with(19, {trace(4000)}), "warning", 15},
               {"over 5% is critical", with(18, {trace(4000), trace(4000)}), "critical", 25},
           });
  auto f = evaluate("slow_responses", context(0, {trace(4000, "/a"), trace(9000, "/b"), trace(5000, "/a"),
                                                  trace(3500, "/c"), trace(3100, "/d")}));
  ASSERT_TRUE(f);
  // Pages rank by their slowest request, not by their count: /b with one of 9000 ms comes before
  // /a with two, the slower 5000. /d is fourth and left out.
  EXPECT_EQ(f->Evidence, (std::vector<std::string>{"shop.example.com/b: 1× very slow (max 9000ms)",
                                                    "shop.example.com/a: 2× very slow (max 5000ms)",
                                                    "shop.example.com/c: 1× very slow (max 3500ms)"}));
}

TEST(Rules, WPAutoload) {
  // The mixed case makes the rule find the table and column without regard to case.
  const std::string sql = "SELECT option_name, option_value FROM WP_OPTIONS WHERE AutoLoad = 'yes'";
  auto with = [&](bool wp, std::vector<double> ms) {
    return [=] {
      TraceRecord t = trace(100);
      t.WP = wp ? 1 : 0;
      for (double m : ms) t.Queries.push_back({sql, "fp", m, 0});
      // Reads wp_options but is not the autoload query. If the rule counted its 900 ms, the
      // averages and maxima in the rows would be far off.
      t.Queries.push_back({"SELECT * FROM wp_options WHERE option_name = 'x'", "fp2", 900, 0});
      return context(1, {t});
    };
  };
  // An average of exactly 10 ms is already a warning, while 49 and five times 1 average 54 / 6 = 9
  // and stay silent. The critical limits are strict: 200, 0, 0, 0 has an average of 50 and a
  // maximum of 200 and remains a warning.
  runCases("wp_autoload_bloat",
           {
               {"not WordPress", with(false, {60}), ""},
               {"avg 9 max 49", with(true, {49, 1, 1, 1, 1, 1}), ""},
               {"avg under 10, max 49", with(true, {1, 1, 1, 1, 1, 1, 1, 1, 49}), ""},
               {"max 50", with(true, {1, 50}), "warning", 15, {"Autoload query: avg 25.5ms, max 50.0ms, 2× observed"},
                "The wp_options autoload query takes 25.5ms on average (max 50.0ms)."},
               {"avg 10", with(true, {10}), "warning", 15},
               {"avg 50, max 200", with(true, {200, 0, 0, 0}), "warning", 15},
               {"avg over 50", with(true, {51}), "critical", 25},
               {"max over 200", with(true, {1, 201}), "critical", 25},
           });
}

TraceRecord phpBound(double total, double db) {
  TraceRecord t = trace(total);
  t.DBMs = db;
  return t;
}

TEST(Rules, MissingOpcache) {
  auto with = [](int plain, int n, double total, double db) {
    return [=] { return context(plain, times(n, [=] { return phpBound(total, db); })); };
  };
  // The finding needs at least three such requests (two of ten are too few, though 20%) and at
  // least 5% of the total (three of a hundred are not enough). A request qualifies from 500 ms on
  // with over 80% of it outside the database; 1000 ms with 200 in queries is exactly 80% and does
  // not.
  runCases("missing_opcache",
           {
               {"two of ten", with(8, 2, 1000, 100), ""},
               {"three of a hundred", with(97, 3, 1000, 100), ""},
               {"three of sixty is 5%", with(57, 3, 1000, 100), "info", 10, {},
                "3 requests (5.0%) are slow (>500ms) with >80% time in PHP processing"},
               {"exactly 80% in PHP", with(0, 3, 1000, 200), ""},
               {"under 500 ms", with(0, 3, 499, 0), ""},
               {"500 ms counts", with(0, 3, 500, 0), "info", 10},
           });
  // The table cannot state that evidence must be empty, so this is checked on the finding itself.
  auto f = evaluate("missing_opcache", with(0, 3, 600, 0)());
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Evidence.empty());
}

TraceRecord php(std::string ver, std::string host = "shop.example.com") {
  TraceRecord t = trace(100, "/", std::move(host));
  t.PhpVer = std::move(ver);
  return t;
}

TEST(Rules, PhpVersion) {
  auto with = [](std::vector<TraceRecord> ts) { return [=] { return context(0, ts); }; };
  // The oldest version sets the severity: 7.4 beside 8.2 is critical. Two supported versions still
  // give an info, for being different. The minor is read as a number, so 8.10 is not taken for
  // 8.1, yet the evidence is sorted as text, with 8.10.0 before 8.2.0. Hosts with equal counts
  // come by name: b.test is added first, but a.test is listed first.
  runCases("php_version_check",
           {
               {"no version", with({trace(100)}), ""},
               {"8.3 alone", with({php("8.3.1"), php("8.3.1")}), ""},
               {"7.4 and 8.2", with({php("7.4.33", "a.test"), php("8.2.1", "b.test"), php("8.2.1", "a.test")}),
                "critical", 30,
                {"PHP 7.4.33: 1 requests — a.test (1 reqs) [⛔ EOL]",
                 "PHP 8.2.1: 2 requests — a.test (1 reqs), b.test (1 reqs) [✅ supported]",
                 "⚡ 2 different PHP versions detected across domains"}},
               {"8.2 and 8.3", with({php("8.2"), php("8.3")}), "info", 3, {},
                "2 different PHP versions detected across domains."},
               {"8.1", with({php("8.1.2")}), "warning", 15, {"PHP 8.1.2: 1 requests — shop.example.com (1 reqs) [⚠️ security-only]"}},
               {"a bare 8 reads as 8.0", with({php("8")}), "critical", 30},
               {"not a number reads as 0.0", with({php("php8.3", "")}), "critical", 30,
                {"PHP php8.3: 1 requests —  [⛔ EOL]"}},
               {"8.10 is supported and sorts before 8.2", with({php("8.2.0"), php("8.10.0")}), "info", 3,
                {"PHP 8.10.0: 1 requests — shop.example.com (1 reqs) [✅ supported]",
                 "PHP 8.2.0: 1 requests — shop.example.com (1 reqs) [✅ supported]",
                 "⚡ 2 different PHP versions detected across domains"}},
           });
}

TEST(Engine, OrderScoreAndSummary) {
  // The lists are matched by index, so severities needs an entry for each score.
  auto report = [](std::vector<double> scores, std::vector<std::string> severities) {
    DiagReport r;
    r.Domain = "example.com";
    r.TraceCount = 10;
    for (size_t i = 0; i < scores.size(); i++) {
      DiagFinding f;
      f.Score = scores[i];
      f.Severity = severities[i];
      r.Findings.push_back(f);
    }
    return r;
  };
  // The engine is fed findings through rules of its own.
  class Fixed final : public DiagRule {
   public:
    Fixed(std::string name, DiagFinding f) : name_(std::move(name)), f_(std::move(f)) {}
    std::string Name() const override { return name_; }
    // Ignores the context, so score and severity reach the engine just as the row gives them.
    std::vector<DiagFinding> Evaluate(const DiagContext&) const override { return {f_}; }

   private:
    std::string name_;
    DiagFinding f_;
  };
  // Health is not 100 less the plain sum: 15, 35 and 25 add up to 75, yet 41 is left. The rows fit
  // a falling weight on the findings sorted by score, the second divided by 1.5, the third by 2
  // and so on: 35 + 25 / 1.5 + 15 / 2 = 59.2. A total over 100 leaves 0, and an unknown severity
  // counts as an optimization.
  const struct {
    std::vector<double> scores;
    std::vector<std::string> severities;
    int64_t health;
    std::string summary;
  } cases[] = {
      {{}, {}, 100, "example.com looks healthy! No issues detected in 10 requests."},
      {{35}, {"critical"}, 65, "example.com: 1 critical issue(s) found in 10 requests. Health score: 65/100."},
      {{15, 35, 25}, {"warning", "critical", "critical"}, 41,
       "example.com: 2 critical issue(s), 1 warning(s) found in 10 requests. Health score: 41/100."},
      {{10, 3}, {"info", "bogus"}, 88, "example.com: 2 optimization(s) found in 10 requests. Health score: 88/100."},
      {{35, 35, 30, 30, 25, 25, 25, 25, 10}, {"critical", "critical", "critical", "critical", "critical",
                                             "critical", "critical", "critical", "info"},
       0, "example.com: 8 critical issue(s), 1 optimization(s) found in 10 requests. Health score: 0/100."},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<DiagRule>> rules;
    // Only the findings are used from this report; the domain and trace count checked below come
    // from ctx.
    DiagReport in = report(c.scores, c.severities);
    for (size_t i = 0; i < in.Findings.size(); i++) {
      rules.push_back(std::make_unique<Fixed>("r" + std::to_string(i), in.Findings[i]));
    }
    DiagEngine engine(std::move(rules));
    DiagContext ctx = context(10);
    DiagReport out = engine.Analyze(ctx);
    EXPECT_EQ(out.HealthScore, c.health);
    EXPECT_EQ(out.Summary, c.summary);
    EXPECT_EQ(out.TraceCount, 10);
    EXPECT_EQ(out.Domain, "example.com");
    // Compares neighbours, so equal scores may stand in either order and a report with fewer than
    // two findings has nothing to compare.
    for (size_t i = 1; i < out.Findings.size(); i++) {
      EXPECT_GE(out.Findings[i - 1].Score, out.Findings[i].Score);
    }
  }
  // No traces: every real rule is silent.
  DiagContext empty;
  // With no traces, a share of the requests would divide by zero, so the rules must stay silent on
  // an empty context. The empty domain reads as "All domains" in the summary.
  DiagReport r = NewDiagEngine().Analyze(empty);
  EXPECT_TRUE(r.Findings.empty());
  EXPECT_EQ(r.HealthScore, 100);
  EXPECT_EQ(r.Summary, "All domains looks healthy! No issues detected in 0 requests.");
}

TEST(Engine, ExtractHost) {
  // The rows fit dropping the scheme, then cutting at the first slash and at the first question
  // mark, each ignored when it is the first character: "/path/only?q=1" loses just its query and
  // "?x" comes back whole. A port stays, so two ports of one host are different hosts in the
  // evidence.
  const std::pair<std::string, std::string> cases[] = {
      {"https://h:8443/v1?x=1", "h:8443"},
      {"http://h?x=1", "h"},
      {"http://h", "h"},
      {"/path/only?q=1", "/path/only"},
      {"h/a?b", "h"},
      {"https://", ""},
      {"?x", "?x"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(extractHost(url), host) << url;
}

}  // namespace
}  // namespace diagnostics
