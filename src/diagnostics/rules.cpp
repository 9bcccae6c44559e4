// The nine rules of the engine, each a fixed test over the loaded traces with its thresholds,
// severity, score and texts.
#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "diagnostics/diagnostics.h"

namespace diagnostics {

namespace {

// Grades one set of traces by nine independent tests, each giving no finding or a single one.
// NewDiagEngine fixes the order in which DiagEngine::Analyze calls them. A rule typically counts
// the traces or queries over its threshold, returns empty when there are none, picks severity and
// score through finding(), and then fills in the texts and a few evidence lines. Shares are taken
// of ctx.TotalReqs, so FillTotals must have run on the same traces first. The rules keep no state
// between calls; their tallies are local to Evaluate.
struct kv {
  std::string k;
  int64_t v = 0;
};

// total must not be 0. The rules meet this by calling it after they have counted at least one
// trace. 3 of 40 gives 7.5.
double pctOf(int64_t count, int64_t total) {
  return static_cast<double>(count) / static_cast<double>(total) * 100;
}

// Counts per key, sorted by count, largest first (ties by key, so reports are reproducible).
std::vector<kv> countedDesc(const std::map<std::string, int64_t>& counts) {
  std::vector<kv> out;
  out.reserve(counts.size());
  for (const auto& [k, v] : counts) out.push_back({k, v});
  // The map delivers its keys in ascending order and the stable sort preserves that among equal
  // counts; an unstable sort would lose the tie order. Counts a=2, b=5, c=2 come out as b, a, c.
  std::stable_sort(out.begin(), out.end(), [](const kv& a, const kv& b) { return a.v > b.v; });
  return out;
}

std::string cutSample(const std::string& s) {
  if (s.size() <= 80) return s;
  // Lengths are in bytes: 81 bytes become 77 plus the three dots, so a result is at most 80 long.
  return s.substr(0, 77) + "...";
}

// Sets the fields that the grading decides. Title, Description, Impact, Fix and Evidence are left
// empty for the calling rule.
DiagFinding finding(std::string rule, std::string_view severity, double score) {
  DiagFinding f;
  f.Rule = std::move(rule);
  f.Severity = std::string(severity);
  f.Score = score;
  return f;
}

class RuleN1Queries final : public DiagRule {
 public:
  std::string Name() const override { return "n1_queries"; }
  std::vector<DiagFinding> Evaluate(const DiagContext& ctx) const override {
    if (ctx.N1Count == 0) return {};
    const double rate = pctOf(ctx.N1Count, ctx.TotalReqs);
    // The bounds are exclusive. Of 100 requests, 31 with the pattern are critical with score 35,
    // 30 are a warning with 20, and 10 are still info with 10.
    DiagFinding f = rate > 30   ? finding(Name(), kCritical, 35)
                    : rate > 10 ? finding(Name(), kWarning, 20)
                                : finding(Name(), kInfo, 10);
    std::map<std::string, int64_t> per;
    for (const TraceRecord& t : ctx.Traces) {
      // Host and URI together form the key, so the same path on two hosts is counted separately.
      // The test matches the one behind N1Count in FillTotals, which keeps evidence and rate
      // consistent.
      if (t.N1 == 1) per[t.Host + t.URI]++;
    }
    std::vector<kv> top = countedDesc(per);
    // Evidence is capped at five entries, while the rate and the description cover the whole set.
    for (size_t i = 0; i < top.size() && i < 5; i++) {
      f.Evidence.push_back(fmt::format("{}: {} N+1 requests", top[i].k, top[i].v));
    }
    f.Title = "N+1 Query Pattern Detected";
    f.Description = fmt::format(
        "{} out of {} requests ({:.1f}%) have N+1 query patterns. This means the same query is "
        "executed many times with different IDs, typically in a loop instead of a single batch "
        "query.",
        ctx.N1Count, ctx.TotalReqs, rate);
    f.Impact =
        "Each N+1 pattern adds 5-50ms of unnecessary database round-trips. Fixing the top "
        "offenders could reduce response times by 30-60%.";
    f.Fix =
        "Replace individual queries in loops with batch queries using IN() clauses. For "
        "WordPress, consider using wp_cache_get_multiple() or pre-fetching with get_posts().";
    return {std::move(f)};
  }
};

class RuleSlowQueries final : public DiagRule {
 public:
  std::string Name() const override { return "slow_queries"; }
  std::vector<DiagFinding> Evaluate(const DiagContext& ctx) const override {
    struct qStats {
      std::string fingerprint, sample;
      double totalMs = 0, maxMs = 0;
      int64_t count = 0;
      double avg() const { return totalMs / static_cast<double>(count); }
    };
    std::vector<qStats> groups;  // in order of first appearance
    std::unordered_map<std::string, size_t> index;
    for (const TraceRecord& t : ctx.Traces) {
      for (const QueryRecord& q : t.Queries) {
        // A query without a fingerprint is grouped by its exact text, so two such queries that
        // differ in one literal form two groups.
        const std::string& key = q.Fingerprint.empty() ? q.SQL : q.Fingerprint;
        // groups.size() is the position a new group is about to take, so the push_back must follow
        // directly when the key was added. The map holds positions rather than pointers because
        // growing the vector moves its elements.
        auto [it, added] = index.try_emplace(key, groups.size());
        // The sample stays the text of the first query seen for the key; later ones change just
        // the numbers.
        if (added) groups.push_back({key, q.SQL, 0, 0, 0});
        qStats& g = groups[it->second];
        g.totalMs += q.DurationMs;
        g.maxMs = std::max(g.maxMs, q.DurationMs);
        g.count++;
      }
    }
    std::vector<qStats> slow;
    for (qStats& g : groups) {
      // Either bound is enough. Nine runs of 10 ms and one of 600 ms average 69 ms, yet the
      // maximum above 500 ms keeps the group. The average is computed before the group is moved
      // out, and groups is not read afterwards.
      if (g.avg() > 100 || g.maxMs > 500) slow.push_back(std::move(g));
    }
    if (slow.empty()) return {};
    std::stable_sort(slow.begin(), slow.end(),
                     [](const qStats& a, const qStats& b) { return a.avg() > b.avg(); });
    // slow is sorted by average, so slow[0] is the group with the highest average, and its own
    // maximum sets the severity: 300 ms average with a 1200 ms maximum is critical with score 25.
    DiagFinding f = slow[0].maxMs > 1000 ? finding(Name(), kCritical, 25)
                                         : finding(Name(), kWarning, 15);
    for (size_t i = 0; i < slow.size() && i < 5; i++) {
      f.Evidence.push_back(fmt::format("{:.0f}ms avg, {:.0f}ms max, {}× — {}", slow[i].avg(),
                                       slow[i].maxMs, slow[i].count, cutSample(slow[i].sample)));
    }
    f.Title = fmt::format("{} Slow Query Pattern(s) Detected", slow.size());
    f.Description = fmt::format(
        "Found {} query fingerprints with average execution time >100ms or max >500ms.",
        slow.size());
    f.Impact =
        "Slow queries are often the #1 cause of slow page loads. Adding proper indexes can reduce "
        "query time by 10-100×.";
    f.Fix =
        "Run EXPLAIN on the slowest queries. Check for missing indexes, full table scans, or "
        "unnecessary joins. Consider query caching for repeated slow queries.";
    return {std::move(f)};
  }
};

class RuleExternalAPICalls final : public DiagRule {
 public:
  std::string Name() const override { return "slow_external_api"; }
  std::vector<DiagFinding> Evaluate(const DiagContext& ctx) const override {
    int64_t bottlenecked = 0;
    for (const TraceRecord& t : ctx.Traces) {
      // Both an absolute and a relative bound apply: 300 ms of HTTP in a 500 ms request counts
      // (0.6), 250 ms in 600 ms does not (0.42), and 150 ms never does. The check for a positive
      // duration protects the division.
      if (t.HTTPMs > 200 && t.DurationMs > 0 && t.HTTPMs / t.DurationMs > 0.5) bottlenecked++;
    }
    if (bottlenecked == 0) return {};
    struct httpStats {
      std::string url;  // the host
      double totalMs = 0, maxMs = 0;
      int64_t count = 0;
    };
    // Covers the calls of all loaded traces, not just the bottlenecked ones. Traces without child
    // rows add nothing here, so a finding can come without evidence.
    std::map<std::string, httpStats> per;
    for (const TraceRecord& t : ctx.Traces) {
      for (const HTTPRecord& h : t.HTTPCalls) {
        std::string host = extractHost(h.URL);
        httpStats& s = per[host];
        s.url = host;
        s.totalMs += h.DurationMs;
        s.maxMs = std::max(s.maxMs, h.DurationMs);
        s.count++;
      }
    }
    std::vector<httpStats> hosts;
    for (auto& [k, s] : per) hosts.push_back(std::move(s));
    // Ranked by total time, so 50 calls of 100 ms (5000 ms) stand before a single call of 2000 ms.
    std::stable_sort(hosts.begin(), hosts.end(),
                     [](const httpStats& a, const httpStats& b) { return a.totalMs > b.totalMs; });
    const double rate = pctOf(bottlenecked, ctx.TotalReqs);
    // The rate counts requests, not calls: 21 bottlenecked of 100 are critical, 20 a warning, 5
    // info.
    DiagFinding f = rate > 20  ? finding(Name(), kCritical, 25)
                    : rate > 5 ? finding(Name(), kWarning, 15)
                               : finding(Name(), kInfo, 8);
    for (size_t i = 0; i < hosts.size() && i < 3; i++) {
      f.Evidence.push_back(fmt::format("{}: {} calls, avg {:.0f}ms, max {:.0f}ms", hosts[i].url,
                                       hosts[i].count,
                                       hosts[i].totalMs / static_cast<double>(hosts[i].count),
                                       hosts[i].maxMs));
    }
    f.Title = "Slow External API Calls";
    f.Description = fmt::format(
        "{} requests ({:.1f}%) are bottlenecked by external HTTP calls. External APIs are adding "
        ">50% of total request time.",
        bottlenecked, rate);
    f.Impact =
        "External API calls can't be optimized on your end but can be mitigated with caching, "
        "async processing, or timeouts.";
    f.Fix =
        "Add transient caching (30s-5min) for API responses. Use curl_multi for parallel "
        "requests. Set reasonable timeouts (5s). Consider async processing with wp_cron for "
        "non-critical calls.";
    return {std::move(f)};
  }
};

class RuleHighMemory final : public DiagRule {
 public:
  std::string Name() const override { return "high_memory"; }
  std::vector<DiagFinding> Evaluate(const DiagContext& ctx) const override {
    double peak = 0;
    std::string peak_uri;
    int64_t high = 0;
    for (const TraceRecord& t : ctx.Traces) {
      // The strict comparison keeps the first trace on a tie, which is the newest one given the
      // order of ctx.Traces.
      if (t.MemoryMB > peak) {
        peak = t.MemoryMB;
        peak_uri = t.URI;
      }
      if (t.MemoryMB > 64) high++;
    }
    if (high > 0) {
      const double pct = pctOf(high, ctx.TotalReqs);
      // The condition is the whole "or" expression. One request of 200 at 150 MB is a share of
      // just 0.5%, but its peak above 128 makes the finding critical.
      DiagFinding f = pct > 20 || peak > 128 ? finding(Name(), kCritical, 25)
                                             : finding(Name(), kWarning, 15);
      f.Title = "High Memory Usage Detected";
      f.Description = fmt::format("{} requests ({:.1f}%) use >64MB of memory. Peak: {:.0f}MB on {}",
                                  high, pct, peak, peak_uri);
      f.Impact =
          "High memory usage increases the risk of hitting PHP memory_limit, causing fatal "
          "errors. It also reduces the number of concurrent requests the server can handle.";
      f.Fix =
          "Check for large database result sets (use LIMIT). Disable unnecessary WordPress "
          "plugins. Avoid loading entire files into memory (use streaming). Check for memory "
          "leaks in loops.";
      f.Evidence.push_back(fmt::format("Peak memory: {:.0f}MB on {}", peak, peak_uri));
      return {std::move(f)};
    }
    // Reached when no trace exceeded 64 MB, so the peak lies above 48 and at most at 64. The
    // milder finding therefore never appears together with the one above.
    if (peak > 48) {
      DiagFinding f = finding(Name(), kInfo, 5);
      f.Title = "Memory Usage Approaching Limits";
      f.Description = fmt::format(
          "Peak memory usage is {:.0f}MB (on {}). Default PHP memory_limit is 128MB.", peak,
          peak_uri);
      f.Impact = "Currently safe, but spikes could trigger memory_limit errors.";
      f.Fix = "Monitor and optimize if trending upward.";
      f.Evidence.push_back(fmt::format("Peak: {:.0f}MB on {}", peak, peak_uri));
      return {std::move(f)};
    }
    return {};
  }
};

class RuleHighErrorRate final : public DiagRule {
 public:
  std::string Name() const override { return "high_error_rate"; }
  std::vector<DiagFinding> Evaluate(const DiagContext& ctx) const override {
    if (ctx.ErrorCount == 0) return {};
    const double rate = pctOf(ctx.ErrorCount, ctx.TotalReqs);
    // 11 errors in 100 requests are critical with score 30, 10 are a warning with 18, and 2 are
    // info with 8.
    DiagFinding f = rate > 10  ? finding(Name(), kCritical, 30)
                    : rate > 2 ? finding(Name(), kWarning, 18)
                               : finding(Name(), kInfo, 8);
    std::map<int64_t, int64_t> per_status;
    std::map<std::string, int64_t> per_uri;
    for (const TraceRecord& t : ctx.Traces) {
      // Same bound as the "> 499" in FillTotals, so the counts per status add up to
      // ctx.ErrorCount.
      if (t.Status < 500) continue;
      per_status[t.Status]++;
      per_uri[t.Host + t.URI]++;
    }
    // Listed in ascending status order and without a cap, unlike the URIs below, which stop at
    // three.
    for (const auto& [status, n] : per_status) {
      f.Evidence.push_back(fmt::format("HTTP {}: {} requests", status, n));
    }
    std::vector<kv> top = countedDesc(per_uri);
    for (size_t i = 0; i < top.size() && i < 3; i++) {
      f.Evidence.push_back(fmt::format("URI {}: {} errors", top[i].k, top[i].v));
    }
    f.Title = "High Error Rate";
    f.Description = fmt::format("{} out of {} requests ({:.1f}%) returned 5xx errors.",
                                ctx.ErrorCount, ctx.TotalReqs, rate);
    f.Impact =
        "5xx errors mean broken user experience. Search engines may deindex pages with "
        "persistent errors.";
    f.Fix =
        "Check PHP error logs for the specific error. Common causes: database connection limits, "
        "memory exhaustion, plugin conflicts, uncaught exceptions.";
    return {std::move(f)};
  }
};

class RuleSlowResponses final : public DiagRule {
 public:
  std::string Name() const override { return "slow_responses"; }
  std::vector<DiagFinding> Evaluate(const DiagContext& ctx) const override {
    struct uriDur {
      std::string uri;
      double maxMs = 0;
      int64_t count = 0;
    };
    std::map<std::string, uriDur> per;
    int64_t slow = 0;
    for (const TraceRecord& t : ctx.Traces) {
      // Exactly 3000 ms does not count as slow, in line with the ">3s" in the title.
      if (t.DurationMs <= 3000) continue;
      slow++;
      std::string key = t.Host + t.URI;
      uriDur& u = per[key];
      u.uri = key;
      u.maxMs = std::max(u.maxMs, t.DurationMs);
      u.count++;
    }
    if (slow == 0) return {};
    std::vector<uriDur> list;
    for (auto& [k, u] : per) list.push_back(std::move(u));
    // Ordered by the worst single request, not by how often a URI was slow; ties keep the key
    // order of the map.
    std::stable_sort(list.begin(), list.end(),
                     [](const uriDur& a, const uriDur& b) { return a.maxMs > b.maxMs; });
    const double pct = pctOf(slow, ctx.TotalReqs);
    // There is no info grade: one slow request in 1000 already gives a warning with score 15, and
    // a share above 5% is critical with 25.
    DiagFinding f = pct > 5 ? finding(Name(), kCritical, 25) : finding(Name(), kWarning, 15);
    for (size_t i = 0; i < list.size() && i < 3; i++) {
      f.Evidence.push_back(
          fmt::format("{}: {}× very slow (max {:.0f}ms)", list[i].uri, list[i].count, list[i].maxMs));
    }
    f.Title = "Very Slow Responses (>3s)";
    f.Description =
        fmt::format("{} requests ({:.1f}%) took over 3 seconds. P95: {:.0f}ms, Max: {:.0f}ms.",
                    slow, pct, ctx.P95Duration, ctx.MaxDuration);
    f.Impact =
        "Requests >3s cause poor user experience and timeouts. Google considers page speed a "
        "ranking factor.";
    f.Fix =
        "Check the trace detail for these URIs to identify the bottleneck (DB, HTTP, PHP). Use "
        "caching (page cache, object cache) for repeated slow requests.";
    return {std::move(f)};
  }
};

// a and b must be given in lower case, because just sql is converted. Both have to occur, in
// either order.
bool containsLower(const std::string& sql, std::string_view a, std::string_view b) {
  std::string lower(sql);
  // The cast to unsigned char is required: tolower has undefined behaviour for negative values,
  // which bytes above 127 can be in a signed char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(a) != std::string::npos && lower.find(b) != std::string::npos;
}

class RuleWPAutoload final : public DiagRule {
 public:
  std::string Name() const override { return "wp_autoload_bloat"; }
  std::vector<DiagFinding> Evaluate(const DiagContext& ctx) const override {
    // One WordPress trace is enough to enable the rule; the loop below then looks at the queries
    // of all traces, whatever their WP value.
    if (std::none_of(ctx.Traces.begin(), ctx.Traces.end(),
                     [](const TraceRecord& t) { return t.WP == 1; })) {
      return {};
    }
    double sum = 0, max = 0;
    int64_t n = 0;
    for (const TraceRecord& t : ctx.Traces) {
      for (const QueryRecord& q : t.Queries) {
        if (!containsLower(q.SQL, "wp_options", "autoload")) continue;
        sum += q.DurationMs;
        max = std::max(max, q.DurationMs);
        n++;
      }
    }
    // No matching query means nothing to judge, and the return keeps the average from dividing by
    // zero.
    if (n == 0) return {};
    const double avg = sum / static_cast<double>(n);
    // Both values must be low to pass: an average of 5 ms with one run of 60 ms still goes on and
    // ends as a warning.
    if (avg < 10 && max < 50) return {};
    DiagFinding f = avg > 50 || max > 200 ? finding(Name(), kCritical, 25)
                                          : finding(Name(), kWarning, 15);
    f.Title = "WordPress wp_options Autoload Bloat";
    f.Description = fmt::format(
        "The wp_options autoload query takes {:.1f}ms on average (max {:.1f}ms). This runs on "
        "EVERY page load and loads all autoloaded options into memory.",
        avg, max);
    f.Impact =
        "Autoload bloat slows down every single page load. Each unnecessary autoloaded option "
        "adds memory usage and query time.";
    f.Fix =
        "Run: SELECT LENGTH(option_value) as size, option_name FROM wp_options WHERE "
        "autoload='yes' ORDER BY size DESC LIMIT 20. Remove or disable autoload for large "
        "transients and unused plugin options. Use: UPDATE wp_options SET autoload='no' WHERE "
        "option_name='...'";
    f.Evidence.push_back(
        fmt::format("Autoload query: avg {:.1f}ms, max {:.1f}ms, {}× observed", avg, max, n));
    return {std::move(f)};
  }
};

class RuleMissingOpcache final : public DiagRule {
 public:
  std::string Name() const override { return "missing_opcache"; }
  std::vector<DiagFinding> Evaluate(const DiagContext& ctx) const override {
    int64_t n = 0;
    for (const TraceRecord& t : ctx.Traces) {
      // Skips fast requests and also ensures a non-zero divisor for the share below.
      if (t.DurationMs < 500) continue;
      // What remains after the measured parts is taken as PHP time: 1000 ms with 100 ms DB and 50
      // ms HTTP leaves 850, a share of 0.85, which counts. The remainder turns negative when the
      // parts add up to more than the duration, hence the test for php > 0.
      const double php = t.DurationMs - t.DBMs - t.HTTPMs - t.FileMs - t.RedisMs;
      if (php > 0 && php / t.DurationMs > 0.8) n++;
    }
    // Two hurdles keep a few odd requests from raising the finding: at least three must match, and
    // they must make up 5% or more. Three of 50 (6%) pass, three of 100 (3%) do not.
    if (n <= 2) return {};
    const double pct = pctOf(n, ctx.TotalReqs);
    if (pct < 5) return {};
    DiagFinding f = finding(Name(), kInfo, 10);
    f.Title = "PHP Processing Bottleneck — Check OPcache";
    f.Description = fmt::format(
        "{} requests ({:.1f}%) are slow (>500ms) with >80% time in PHP processing (not "
        "DB/HTTP/file). This could indicate OPcache is disabled or needs tuning.",
        n, pct);
    f.Impact = "Without OPcache, PHP recompiles scripts on every request, adding 10-50ms overhead.";
    f.Fix =
        "Verify OPcache is enabled: php -i | grep opcache.enable. Tune: "
        "opcache.memory_consumption=256, opcache.max_accelerated_files=20000, "
        "opcache.revalidate_freq=60.";
    return {std::move(f)};
  }
};

// Reads one decimal integer (optional sign) from the front of s; false when there is none or
// it does not fit.
bool scanInt(std::string_view& s, int64_t* v) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Remembers where the digits begin, so that a lone sign is recognised as no number. s and v are
  // written on success alone.
  const size_t digits = i;
  int64_t x = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    const int d = s[i] - '0';
    // Tests before multiplying, so x * 10 + d cannot overflow. With x = 922337203685477580 a digit
    // 7 still fits and an 8 is rejected.
    if (x > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
    x = x * 10 + d;
    i++;
  }
  if (i == digits) return false;
  *v = neg ? -x : x;
  s.remove_prefix(i);
  return true;
}

// Major and minor read as "%d.%d" from the start; what cannot be read stays 0.
std::pair<int64_t, int64_t> majorMinor(std::string_view ver) {
  int64_t major = 0, minor = 0;
  // scanInt removes what it has read, so ver then starts at the dot. "8.1.27" gives 8 and 1, and
  // "8" gives 8 and 0.
  if (scanInt(ver, &major) && ver.starts_with('.')) {
    ver.remove_prefix(1);
    (void)scanInt(ver, &minor);
  }
  return {major, minor};
}

class RulePhpVersion final : public DiagRule {
 public:
  std::string Name() const override { return "php_version_check"; }
  std::vector<DiagFinding> Evaluate(const DiagContext& ctx) const override {
    struct verInfo {
      int64_t requests = 0;
      std::map<std::string, int64_t> domains;
    };
    std::map<std::string, verInfo> versions;  // sorted as text
    for (const TraceRecord& t : ctx.Traces) {
      if (t.PhpVer.empty()) continue;
      // Keyed by the full version text, so 8.2.1 and 8.2.9 are two entries and count as different
      // versions in the size checks below.
      verInfo& v = versions[t.PhpVer];
      v.requests++;
      // A trace without a host still counts in requests, so the numbers per host can add up to
      // less than the total of the version.
      if (!t.Host.empty()) v.domains[t.Host]++;
    }
    if (versions.empty()) return {};
    bool eol = false, security = false;
    std::vector<std::string> evidence;
    for (const auto& [ver, info] : versions) {
      std::vector<std::string> hosts;
      for (const auto& [host, n] : info.domains) hosts.push_back(fmt::format("{} ({} reqs)", host, n));
      std::sort(hosts.begin(), hosts.end());
      std::string list;
      for (const std::string& h : hosts) {
        if (!list.empty()) list += ", ";
        list += h;
      }
      const auto [major, minor] = majorMinor(ver);
      std::string_view mark;
      // 7.4 and 8.0 land here, 8.1 in the next branch, and 8.2 or 9.0 in the last. These limits
      // are constants that do not follow the date, and the texts below name the same versions, so
      // the two must be changed together.
      if (major < 8 || (major == 8 && minor == 0)) {
        eol = true;
        mark = "[⛔ EOL]";
      } else if (major == 8 && minor == 1) {
        security = true;
        mark = "[⚠️ security-only]";
      } else {
        mark = "[✅ supported]";
      }
      evidence.push_back(fmt::format("PHP {}: {} requests — {} {}", ver, info.requests, list, mark));
    }
    // Appended after the loop, so this line follows the list of versions in the evidence.
    if (versions.size() > 1) {
      evidence.push_back(
          fmt::format("⚡ {} different PHP versions detected across domains", versions.size()));
    }
    DiagFinding f;
    // The worst state wins, as the rule returns a single finding. With 7.4 and 8.1 both in use,
    // both flags are set and the end-of-life finding is chosen, while its evidence still lists
    // both versions.
    if (eol) {
      f = finding(Name(), kCritical, 30);
      f.Title = "End-of-Life PHP Version Detected";
      f.Description =
          "One or more domains are running PHP versions that have reached end-of-life and no "
          "longer receive security patches. PHP 8.0 reached EOL in November 2023. PHP 7.x has "
          "been EOL since November 2022.";
      f.Impact =
          "EOL PHP versions receive no security updates, leaving the server vulnerable to known "
          "exploits. They also miss significant performance improvements in PHP 8.2+.";
      f.Fix =
          "Upgrade to PHP 8.2 or newer. PHP 8.2 introduced readonly classes, DNF types, and "
          "significant performance improvements (up to 5-10% faster for WordPress). PHP 8.4 is "
          "the latest stable release (as of 2026). Test compatibility with php -l and your test "
          "suite before switching.";
    } else if (security) {
      f = finding(Name(), kWarning, 15);
      f.Title = "PHP Version Nearing End-of-Life";
      f.Description =
          "One or more domains are running PHP 8.1, which is in security-only support (no bug "
          "fixes, only critical security patches). Active support ended November 2024.";
      f.Impact =
          "PHP 8.1 still receives security patches but misses performance improvements and new "
          "features from PHP 8.2/8.3/8.4. Upgrade soon before EOL.";
      f.Fix =
          "Upgrade to PHP 8.2 or 8.3 for active support with bug fixes and performance gains. "
          "PHP 8.2 has significant performance improvements for WordPress workloads.";
    } else if (versions.size() > 1) {
      f = finding(Name(), kInfo, 3);
      f.Title = "Multiple PHP Versions in Use";
      f.Description = fmt::format(
          "{} different PHP versions detected across domains. All versions are actively "
          "supported.",
          versions.size());
      f.Impact =
          "Running different PHP versions increases maintenance complexity. Consider "
          "standardizing.";
      f.Fix = "Align all domains to the same PHP version where possible for simpler maintenance.";
    } else {
      // A single supported version is no finding, and the evidence collected so far is discarded.
      return {};
    }
    f.Evidence = std::move(evidence);
    return {std::move(f)};
  }
};

}  // namespace

// The order here shows in reports: Analyze sorts stably by score, so of two findings with score 25
// the rule added earlier comes first. A new rule has to be added to this list to be run.
DiagEngine NewDiagEngine() {
  std::vector<std::unique_ptr<DiagRule>> rules;
  rules.push_back(std::make_unique<RuleN1Queries>());
  rules.push_back(std::make_unique<RuleSlowQueries>());
  rules.push_back(std::make_unique<RuleExternalAPICalls>());
  rules.push_back(std::make_unique<RuleHighMemory>());
  rules.push_back(std::make_unique<RuleHighErrorRate>());
  rules.push_back(std::make_unique<RuleSlowResponses>());
  rules.push_back(std::make_unique<RuleWPAutoload>());
  rules.push_back(std::make_unique<RuleMissingOpcache>());
  rules.push_back(std::make_unique<RulePhpVersion>());
  return DiagEngine(std::move(rules));
}

}  // namespace diagnostics
