// The window answers (overview, time series, PHP versions, users, components) from the
// summaries of the recent minutes, with the statements over the traces for longer windows.
// Counts, sums and maxima are merged from the summaries; percentiles are selected exactly from
// their sorted duration lists. Sums of durations are added per minute and host first, so an
// average may differ from the statement's in its last digit.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include "base/text.h"
#include "storage/storage.h"
#include "storage/storage_internal.h"

namespace storage {

namespace {

// Tries each offset of host in turn, so the cost grows with the product of both lengths. The bound
// adds to i rather than subtracting the sizes, so the unsigned arithmetic cannot wrap below zero.
bool containsFoldAscii(std::string_view host, std::string_view text) {
  if (text.size() > host.size()) return false;
  for (size_t i = 0; i + text.size() <= host.size(); i++) {
    if (base::EqualFoldAscii(host.substr(i, text.size()), text)) return true;
  }
  return false;
}

// The first whole minute at or after ts.
int64_t minuteCeil(int64_t ts) {
  // A cutoff of 125 lies in the minute starting at 120 and gives 180; a cutoff of 120 is itself a
  // minute's start and stays 120.
  const int64_t m = MinuteOf(ts);
  return m == ts ? m : m + 60;
}

// Appends to out in the order the rows come. The range is half open, so two reads that meet at a
// minute's start do not both take the traces of that second.
base::Status readFacts(Db& db, int64_t from, int64_t to, std::vector<TraceFacts>* out) {
  std::string sql = fmt::format("SELECT {} FROM traces WHERE timestamp >= ?", kFactColumns);
  std::vector<SqlValue> args{from};
  // The largest int64 stands for no upper end: the clause is left out, and with it its argument,
  // so placeholders and arguments stay equal in number.
  if (to != std::numeric_limits<int64_t>::max()) {
    sql += " AND timestamp < ?";
    args.emplace_back(to);
  }
  return EachRow(db, sql, args, [&](const Stmt& row) { out->push_back(FactsFromRow(row)); });
}

// The p-th duration of the summaries' lists: the value at ascending index k(n) of their union.
template <class IndexOf>
double selectDuration(const std::vector<const HostMinute*>& parts, IndexOf index_of) {
  // Only pointers to the duration lists are gathered, nothing is copied; the summaries must stay
  // in place and unchanged until the selection returns.
  std::vector<const std::vector<double>*> lists;
  int64_t n = 0;
  for (const HostMinute* h : parts) {
    if (h->durations.empty()) continue;
    lists.push_back(&h->durations);
    n += static_cast<int64_t>(h->durations.size());
  }
  // Must come before index_of is called: for n = 0 both index functions below give -1, which is no
  // position in any list.
  if (n == 0) return 0;
  return KthSmallest(lists, index_of(n));
}

// Offset floor(0.05 n) from the slowest.
int64_t overviewIndex(int64_t n) {
  // For n = 100 this is 100 - 1 - 5 = 94, the sixth slowest, the same row that OFFSET 5 reaches in
  // descending order. Below 20 durations the offset is 0 and the slowest one is taken.
  return n - 1 - static_cast<int64_t>(std::floor(0.05 * static_cast<double>(n)));
}

// Index floor(0.95 n) of the ascending list, at most its last.
int64_t seriesIndex(int64_t n) {
  // Not the same rank as overviewIndex: for n = 20 this gives 19, the slowest, where overviewIndex
  // gives 18. Each matches the statement path of its own answer, so the two must not be merged
  // into one.
  return std::min(static_cast<int64_t>(std::floor(static_cast<double>(n) * 0.95)), n - 1);
}

// Folds the per-minute, per-host summaries into one total. The percentile cannot be added up like
// the counts, so the non-empty summaries are remembered in parts and their lists searched together
// at the end.
OverviewTotals overviewOf(const std::vector<MinuteHost>& view) {
  OverviewTotals o;
  double sum = 0;
  bool any = false;
  // A host comes once for each of its minutes, so the set counts it once. It holds views into the
  // strings the view points to, which must outlive this call.
  std::set<std::string_view> hosts;
  std::vector<const HostMinute*> parts;
  for (const MinuteHost& mh : view) {
    const HostMinute& h = *mh.summary;
    // A summary without traces has no last duration, so it has to be passed over before
    // durations.back() is read below.
    if (h.count == 0) continue;
    parts.push_back(&h);
    o.Requests += h.count;
    sum += h.sum_ms;
    // The last duration of a sorted list is its maximum. The first summary sets the value outright
    // instead of being compared with the initial one.
    o.MaxMs = any ? std::max(o.MaxMs, h.durations.back()) : h.durations.back();
    any = true;
    o.Errors += h.errors;
    o.N1 += h.n1;
    o.Queries += h.queries;
    o.HTTPCalls += h.http;
    hosts.insert(*mh.host);
    for (const auto& [level, n] : h.levels) o.Levels[level] += n;
  }
  if (o.Requests == 0) return OverviewTotals{};
  // Dividing the summed durations by the summed counts weights each minute by its traffic: one
  // request of 100 ms and three adding up to 60 ms give 160 / 4 = 40, not the mean of 100 and 20.
  o.AvgMs = sum / static_cast<double>(o.Requests);
  o.Domains = static_cast<int64_t>(hosts.size());
  o.P95Ms = selectDuration(parts, overviewIndex);
  return o;
}

// Groups the summaries by time bucket. A summary is assigned whole, by the start of its minute, so
// bucket has to be a positive multiple of 60; GetSeries checks this before it takes this path.
Series seriesOf(const std::vector<MinuteHost>& view, int64_t bucket) {
  struct Bucket {
    SeriesPoint point;
    double sum_ms = 0;
    std::vector<const HostMinute*> parts;
  };
  // The ordered map yields the points in ascending time, as ORDER BY does in the statement. A
  // bucket without requests gets no entry and therefore no point.
  std::map<int64_t, Bucket> buckets;
  for (const MinuteHost& mh : view) {
    const HostMinute& h = *mh.summary;
    if (h.count == 0) continue;
    // Integer division drops the remainder: minute 7260 with a bucket of 300 gives 24 * 300 =
    // 7200.
    const int64_t t = mh.minute / bucket * bucket;
    auto [it, fresh] = buckets.try_emplace(t);
    SeriesPoint& p = it->second.point;
    p.T = t;
    p.MaxMs = fresh ? h.durations.back() : std::max(p.MaxMs, h.durations.back());
    p.Requests += h.count;
    p.Errors += h.errors;
    p.N1 += h.n1;
    p.Queries += h.queries;
    p.HTTPCalls += h.http;
    it->second.sum_ms += h.sum_ms;
    it->second.parts.push_back(&h);
  }
  Series out;
  out.WithP95 = !buckets.empty();  // as the statements: an empty series has no percentile
  for (auto& [t, b] : buckets) {
    // Requests is above zero here, since a bucket is made only for a summary with a non-zero
    // count.
    b.point.AvgMs = b.sum_ms / static_cast<double>(b.point.Requests);
    b.point.P95Ms = selectDuration(b.parts, seriesIndex);
    out.Points.push_back(b.point);
  }
  return out;
}

std::vector<std::pair<std::string, int64_t>> phpVersionsOf(const std::vector<MinuteHost>& view) {
  std::map<std::string, int64_t> counts;
  for (const MinuteHost& mh : view) {
    for (const auto& [v, n] : mh.summary->php_versions) counts[v] += n;
  }
  // The map hands the versions over in string order and the stable sort keeps that order among
  // equal counts: 8.1 with 5, 8.2 with 7 and 8.3 with 5 come out as 8.2, 8.1, 8.3.
  std::vector<std::pair<std::string, int64_t>> out(counts.begin(), counts.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

std::vector<DomainRow> domainListOf(const std::vector<MinuteHost>& view) {
  // The key borrows the host string from the view; the row receives its own copy in the second
  // loop, before the view can go away.
  std::map<std::string_view, std::pair<DomainRow, double>> hosts;  // with the sum of durations
  for (const MinuteHost& mh : view) {
    const HostMinute& h = *mh.summary;
    // Traces without a host are left out here just as host != '' leaves them out in GetDomainList,
    // so both paths list the same hosts.
    if (h.count == 0 || mh.host->empty()) continue;
    auto [it, fresh] = hosts.try_emplace(*mh.host);
    DomainRow& d = it->second.first;
    d.MaxMs = fresh ? h.durations.back() : std::max(d.MaxMs, h.durations.back());
    d.Requests += h.count;
    it->second.second += h.sum_ms;
    d.Errors += h.errors;
    d.N1 += h.n1;
    d.Queries += h.queries;
    // Keeps the greatest value over the minutes, the counterpart of MAX(app) in the statement.
    d.App = std::max(d.App, h.max_app);
  }
  std::vector<DomainRow> out;
  for (auto& [host, entry] : hosts) {
    entry.first.Host = std::string(host);
    entry.first.AvgMs = entry.second / static_cast<double>(entry.first.Requests);
    // The entry is moved from last, after its average was worked out; the map is not read again
    // afterwards.
    out.push_back(std::move(entry.first));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const DomainRow& a, const DomainRow& b) { return a.AvgMs > b.AvgMs; });
  return out;
}

// A uid's merged tallies with its hosts.
struct UserMerge {
  UserTally tally;
  // Being ordered, the set gives the joined Domains text of userStatsOf a fixed order, whatever
  // the order of the minutes.
  std::set<std::string> hosts;
  std::map<std::string, UserTally> per_host;  // filled when asked for
};

// Adds one minute's tally to the uid's total and, when per_host is set, to the tally of that host
// too. The same lambda does both, so the two cannot drift apart in how they merge.
void mergeUser(UserMerge& m, const UserTally& u, const std::string& host, bool per_host) {
  auto add = [](UserTally& into, const UserTally& from) {
    // A count of zero marks a tally that has taken in nothing yet; this test must therefore run
    // before the count is raised on the next line.
    into.max_ms = into.count == 0 ? from.max_ms : std::max(into.max_ms, from.max_ms);
    into.count += from.count;
    into.sum_ms += from.sum_ms;
    into.errors += from.errors;
    into.n1 += from.n1;
    into.queries += from.queries;
    // The last non-empty name in the view's order wins, and a minute without a name does not wipe
    // out one already known.
    if (!from.username.empty()) into.username = from.username;
  };
  add(m.tally, u);
  m.hosts.insert(host);
  if (per_host) add(m.per_host[host], u);
}

// The average divides by the merged count, so at least one non-empty tally must have been merged
// first. The uid is passed in because mergeUser does not copy it into the tally.
UserStats userStatsOf(uint32_t uid, const UserMerge& m) {
  UserStats s;
  s.UID = uid;
  s.Username = m.tally.username;
  s.Requests = m.tally.count;
  s.AvgMs = m.tally.sum_ms / static_cast<double>(m.tally.count);
  s.MaxMs = m.tally.max_ms;
  s.ErrorCount = m.tally.errors;
  s.N1Count = m.tally.n1;
  s.TotalQueries = m.tally.queries;
  s.DomainCount = static_cast<int64_t>(m.hosts.size());
  for (const std::string& h : m.hosts) {
    // Comparing addresses tells the first element from the rest, so the comma goes between hosts
    // and not before the first: a.test and b.test give "a.test,b.test".
    if (&h != &*m.hosts.begin()) s.Domains += ',';
    s.Domains += h;
  }
  return s;
}

// Counts are turned into double so that one comparison serves all keys. An unknown or empty key
// sorts by the average instead of failing.
double userSortValue(const UserStats& u, std::string_view key) {
  if (key == "max" || key == "max_ms") return u.MaxMs;
  if (key == "reqs" || key == "requests") return static_cast<double>(u.Requests);
  if (key == "errors") return static_cast<double>(u.ErrorCount);
  if (key == "queries") return static_cast<double>(u.TotalQueries);
  return u.AvgMs;
}

const std::function<bool(std::string_view)> kEveryHost = [](std::string_view) { return true; };

}  // namespace

// Both conditions must hold, so the domain text can narrow what the restriction allows but not
// widen it. An empty domain leaves the restriction alone to decide.
bool WindowScope::Passes(std::string_view host) const {
  return restriction.Allows(host) && (domain.empty() || containsFoldAscii(host, domain));
}

// Callers hold mu_, which guards db_ here. SQLite's data_version changes when another connection
// commits to the database but not for this connection's own commits, so a new value means the
// summaries may lack rows.
base::Status Storage::lookForOtherWritersLocked() {
  auto version = db_.QueryInt("PRAGMA data_version");
  if (!version) {
    recent_.ForgetAll();
    // Without a readable version nothing in memory can be vouched for, so it is dropped; -1 makes
    // the next successful look count as a change.
    data_version_ = -1;
    return version.Err();
  }
  if (*version != data_version_) {
    recent_.ForgetAll();
    data_version_ = *version;
  }
  return base::OkStatus();
}

// Called with the lock held once a commit is done, to carry its traces into the summaries without
// reading them back from the database.
void Storage::noteCommitLocked(const std::vector<TraceFacts>& kept) {
  if (!recent_.Kept()) return;
  // The commit stands whatever the look finds; a failed look only empties the memory.
  if (lookForOtherWritersLocked()) recent_.Add(kept, NowUnix());
}

// Returns true when fn was given the view, false when memory does not reach back to the window, in
// which case the callers below run their statements, and an error when a read failed. The view
// points at summaries owned elsewhere, so fn must copy out what it wants to keep.
base::Result<bool> Storage::withRecent(
    int64_t cutoff, const std::function<bool(std::string_view)>& host_passes,
    const std::function<void(const std::vector<MinuteHost>&)>& fn) {
  const int64_t now = NowUnix();
  // Memory is kept by whole minutes, so it answers from here on: for a cutoff of 125 it covers 180
  // onwards, and 125 to 179 is read from the table further down.
  const int64_t whole = minuteCeil(cutoff);
  if (!recent_.Covers(whole, now)) return false;
  // A commit of another process since the last look: what it wrote is not in memory. While a
  // write holds the connection, its own look after the commit does this.
  if (std::unique_lock lock(mu_, std::try_to_lock); lock.owns_lock() && db_.IsOpen()) {
    if (auto s = lookForOtherWritersLocked(); !s) return s.Err();
  }
  // Asked first without the lock, so a window already filled costs no wait for the writer. The
  // lock is taken anew for each fill, which lets commits in between two of them.
  while (recent_.NextFill(whole, now)) {
    std::lock_guard lock(mu_);
    // The database may have been closed while this thread waited for the lock.
    if (auto s = checkOpen(); !s) return s.Err();
    // This look may empty the memory, which changes what has to be filled; the next fill is
    // therefore asked for after it and not taken from the loop's condition.
    if (auto s = lookForOtherWritersLocked(); !s) return s.Err();
    // Under the write lock no commit falls between this read and its installation.
    auto fill = recent_.NextFill(whole, now);
    // Another thread may have done the remaining fill while this one waited for the lock.
    if (!fill) break;
    std::vector<TraceFacts> facts;
    if (auto s = readFacts(db_, fill->from, fill->to, &facts); !s) return s.Err();
    recent_.Filled(*fill, facts);
  }

  // The window's first minute is read in part.
  std::unordered_map<std::string, HostMinute> ragged;
  if (cutoff < whole) {
    std::vector<TraceFacts> facts;
    // Reads through a read connection and without taking mu_ here, so a write in progress is not
    // waited for at this point.
    auto s = WithReadConnection([&](Db& db) { return readFacts(db, cutoff, whole, &facts); });
    if (!s) return s.Err();
    for (const TraceFacts& f : facts) {
      // Hosts are filtered here because Read applies host_passes to the minutes in memory and
      // knows nothing of these.
      if (host_passes(f.host)) ragged[f.host].Add(f);
    }
    // Sealing follows the last Add and precedes the view, since the readers rely on sorted
    // duration lists.
    for (auto& [host, h] : ragged) h.Seal();
  }
  return recent_.Read(whole, host_passes, [&](const std::vector<MinuteHost>& held) {
    std::vector<MinuteHost> view;
    view.reserve(held.size() + ragged.size());
    // Pointers to the map's elements stay valid because nothing is inserted any more. The partial
    // minute carries its true start, 120 for a cutoff of 125, so a series puts it in the right
    // bucket.
    for (const auto& [host, h] : ragged) view.push_back({MinuteOf(cutoff), &host, &h});
    view.insert(view.end(), held.begin(), held.end());
    fn(view);
  });
}

// Tries the summaries first and falls back to three statements on one read connection: the totals,
// the percentile and the levels.
base::Result<OverviewTotals> Storage::GetOverview(const WindowScope& scope) {
  OverviewTotals out;
  auto passes = [&](std::string_view host) { return scope.Passes(host); };
  auto held = withRecent(scope.cutoff, passes,
                         [&](const std::vector<MinuteHost>& view) { out = overviewOf(view); });
  if (!held) return held.Err();
  if (*held) return out;

  std::string filter;
  // Arguments are bound by position: the cutoff belongs to the first placeholder, and the two
  // appends must add text and values in the same order. All three statements share this filter.
  std::vector<SqlValue> args{scope.cutoff};
  scope.restriction.AppendSql("host", &filter, &args);
  AppendContains("host", scope.domain, &filter, &args);
  base::Status st = WithReadConnection([&](Db& db) -> base::Status {
    auto s = EachRow(db,
                     "SELECT COUNT(*), COALESCE(AVG(duration_ms), 0), COALESCE(MAX(duration_ms), 0), "
                     "SUM(CASE WHEN status >= 500 THEN 1 ELSE 0 END), SUM(n_plus_one), "
                     "SUM(db_count), SUM(http_count), COUNT(DISTINCT host) FROM traces "
                     "WHERE timestamp >= ?" + filter,
                     args, [&](const Stmt& row) {
                       out.Requests = row.Int(0);
                       // Over no rows SUM yields NULL, so the other columns are not read and out
                       // keeps its initial values.
                       if (out.Requests == 0) return;
                       out.AvgMs = row.Double(1);
                       out.MaxMs = row.Double(2);
                       out.Errors = row.Int(3);
                       out.N1 = row.Int(4);
                       out.Queries = row.Int(5);
                       out.HTTPCalls = row.Int(6);
                       out.Domains = row.Int(7);
                     });
    if (!s) return s;
    if (out.Requests > 0) {
      // A copy, because OFFSET needs one more argument at the end while the statement on levels
      // still binds the original list.
      std::vector<SqlValue> pargs = args;
      // With 100 requests the offset is 5, so the sixth slowest is read, as overviewIndex selects
      // it from memory.
      pargs.emplace_back(static_cast<int64_t>(std::floor(0.05 * static_cast<double>(out.Requests))));
      s = EachRow(db,
                  "SELECT duration_ms FROM traces WHERE timestamp >= ?" + filter +
                      " ORDER BY duration_ms DESC LIMIT 1 OFFSET ?",
                  pargs, [&](const Stmt& row) { out.P95Ms = row.Double(0); });
      if (!s) return s;
    }
    // INDEXED BY makes SQLite refuse the statement when that index is missing or cannot serve it,
    // so renaming or dropping the index breaks this answer.
    return EachRow(db,
                   "SELECT trace_level, COUNT(*) FROM traces INDEXED BY idx_traces_window "
                   "WHERE timestamp >= ?" + filter + " GROUP BY trace_level",
                   args, [&](const Stmt& row) {
                     // Junk levels share one key, as on /metrics, so they cannot swell the answer.
                     const std::string level = row.Text(0);
                     out.Levels[intake::IsKnownLevel(level) ? level : "other"] += row.Int(1);
                   });
  });
  if (!st) return st.Err();
  return out;
}

base::Result<Series> Storage::GetSeries(const WindowScope& scope, int64_t bucket) {
  Series out;
  // Summaries cannot be split below a minute: a bucket of 90 would cut through one, so such sizes
  // go to the statement, which groups single traces.
  if (bucket > 0 && bucket % 60 == 0) {
    auto passes = [&](std::string_view host) { return scope.Passes(host); };
    auto held = withRecent(scope.cutoff, passes, [&](const std::vector<MinuteHost>& view) {
      out = seriesOf(view, bucket);
    });
    if (!held) return held.Err();
    if (*held) return out;
  }

  std::string where = " WHERE timestamp >= ?";
  // The bucket comes twice and ahead of the cutoff, because its two placeholders stand in the
  // SELECT list before the WHERE clause.
  std::vector<SqlValue> args{bucket, bucket, scope.cutoff};
  scope.restriction.AppendSql("host", &where, &args);
  AppendContains("host", scope.domain, &where, &args);
  base::Status st = WithReadConnection([&](Db& db) -> base::Status {
    auto s = EachRow(db,
                     "SELECT (timestamp / ?) * ? as bucket, COUNT(*), "
                     "COALESCE(AVG(duration_ms), 0), COALESCE(MAX(duration_ms), 0), "
                     "SUM(CASE WHEN status >= 500 THEN 1 ELSE 0 END), SUM(n_plus_one), "
                     "SUM(db_count), SUM(http_count) FROM traces" +
                         where + " GROUP BY bucket ORDER BY bucket ASC",
                     args, [&](const Stmt& row) {
                       // The trailing 0 holds the place of the percentile, which the second
                       // statement supplies.
                       out.Points.push_back({row.Int(0), row.Int(1), row.Double(2), row.Double(3),
                                             row.Int(4), row.Int(5), row.Int(6), row.Int(7), 0});
                     });
    if (!s || out.Points.empty()) return s;
    std::map<int64_t, std::vector<double>> durations;
    auto p = EachRow(db,
                     "SELECT (timestamp / ?) * ? as bucket, duration_ms FROM traces" + where +
                         " ORDER BY bucket, duration_ms ASC",
                     args, [&](const Stmt& row) {
                       // Rows arrive sorted by duration within a bucket, so each vector is
                       // ascending, as seriesIndex requires.
                       durations[row.Int(0)].push_back(row.Double(1));
                     });
    if (!p) return base::OkStatus();  // the series stands without its percentile
    out.WithP95 = true;
    for (SeriesPoint& pt : out.Points) {
      auto it = durations.find(pt.T);
      // The two statements are matched by bucket start; a point without durations in the second
      // keeps its 0.
      if (it == durations.end() || it->second.empty()) continue;
      const auto& v = it->second;
      pt.P95Ms = v[static_cast<size_t>(seriesIndex(static_cast<int64_t>(v.size())))];
    }
    return base::OkStatus();
  });
  if (!st) return st.Err();
  return out;
}

base::Result<std::vector<std::pair<std::string, int64_t>>> Storage::GetPhpVersions(
    const WindowScope& scope) {
  std::vector<std::pair<std::string, int64_t>> out;
  // Unlike the overview and the series, neither path looks at scope.domain here; the restriction
  // alone selects the hosts.
  auto passes = [&](std::string_view host) { return scope.restriction.Allows(host); };
  auto held = withRecent(scope.cutoff, passes,
                         [&](const std::vector<MinuteHost>& view) { out = phpVersionsOf(view); });
  if (!held) return held.Err();
  if (*held) return out;

  std::string sql =
      "SELECT php_version, COUNT(*) as request_count FROM traces "
      "WHERE timestamp >= ? AND php_version != ''";
  std::vector<SqlValue> args{scope.cutoff};
  scope.restriction.AppendSql("host", &sql, &args);
  sql += " GROUP BY php_version ORDER BY request_count DESC";
  auto st = WithReadConnection([&](Db& db) {
    return EachRow(db, sql, args,
                   [&](const Stmt& row) { out.emplace_back(row.Text(0), row.Int(1)); });
  });
  if (!st) return st.Err();
  return out;
}

base::Result<std::vector<DomainRow>> Storage::GetDomainList(int64_t cutoff,
                                                            const HostRestriction& allowed) {
  std::vector<DomainRow> out;
  auto passes = [&](std::string_view host) { return allowed.Allows(host); };
  auto held = withRecent(cutoff, passes,
                         [&](const std::vector<MinuteHost>& view) { out = domainListOf(view); });
  if (!held) return held.Err();
  if (*held) return out;

  std::string sql =
      "SELECT host, COUNT(*), AVG(duration_ms), MAX(duration_ms), "
      "SUM(CASE WHEN status >= 500 THEN 1 ELSE 0 END), SUM(n_plus_one), SUM(db_count), "
      "COALESCE(MAX(app), '') FROM traces INDEXED BY idx_traces_window "
      "WHERE timestamp >= ? AND host != ''";
  std::vector<SqlValue> args{cutoff};
  allowed.AppendSql("host", &sql, &args);
  sql += " GROUP BY host ORDER BY AVG(duration_ms) DESC";
  auto st = WithReadConnection([&](Db& db) {
    return EachRow(db, sql, args, [&](const Stmt& row) {
      // Filled by position, so the column list of the statement and the field order of DomainRow
      // have to change together.
      out.push_back({row.Text(0), row.Int(1), row.Double(2), row.Double(3), row.Int(4),
                     row.Int(5), row.Int(6), row.Text(7)});
    });
  });
  if (!st) return st.Err();
  return out;
}

// Appends the ranked users to out when memory covers the window; on false nothing was added. Hosts
// are not filtered, as kEveryHost lets each one pass.
base::Result<bool> Storage::recentUserStats(int64_t cutoff, int64_t limit,
                                            std::string_view sort_key,
                                            std::vector<UserStats>* out) {
  return withRecent(cutoff, kEveryHost, [&](const std::vector<MinuteHost>& view) {
    std::map<uint32_t, UserMerge> merged;
    for (const MinuteHost& mh : view) {
      for (const UserTally& u : mh.summary->users) {
        // Lower uids are dropped before merging, so they take no place under the limit.
        if (u.uid >= 500) mergeUser(merged[u.uid], u, *mh.host, false);
      }
    }
    for (const auto& [uid, m] : merged) out->push_back(userStatsOf(uid, m));
    // The rows were added in ascending uid, and the stable sort keeps that order for equal values.
    // It has to run before the cut, or the limit would keep the lowest uids instead of the highest
    // values.
    std::stable_sort(out->begin(), out->end(), [&](const UserStats& a, const UserStats& b) {
      return userSortValue(a, sort_key) > userSortValue(b, sort_key);
    });
    // A negative limit means no cut. The size test keeps resize from padding a short list with
    // blank rows.
    if (limit >= 0 && static_cast<size_t>(limit) < out->size()) {
      out->resize(static_cast<size_t>(limit));
    }
  });
}

base::Result<bool> Storage::recentUserDetail(int64_t cutoff, int64_t window_minutes, uint32_t uid,
                                             UserStats* user, std::vector<DomainStat>* domains) {
  // Tells a window that memory answered without finding the uid from one that memory could not
  // answer at all; withRecent's result alone does not show the difference.
  bool found = false;
  auto held = withRecent(cutoff, kEveryHost, [&](const std::vector<MinuteHost>& view) {
    UserMerge m;
    for (const MinuteHost& mh : view) {
      for (const UserTally& u : mh.summary->users) {
        if (u.uid == uid) mergeUser(m, u, *mh.host, true);
      }
    }
    // Leaves user and domains untouched and avoids the division by zero in userStatsOf.
    if (m.tally.count == 0) return;
    found = true;
    *user = userStatsOf(uid, m);
    for (const auto& [host, t] : m.per_host) {
      // Traces without a host get no row of their own, though they still count in the user's
      // totals.
      if (host.empty()) continue;
      domains->push_back(DomainStat{host, t.count, t.sum_ms / static_cast<double>(t.count),
                                    t.max_ms, t.errors});
    }
    std::stable_sort(domains->begin(), domains->end(),
                     [](const DomainStat& a, const DomainStat& b) { return a.AvgMs > b.AvgMs; });
    // The cut follows the sort, so the 20 hosts with the highest averages remain.
    if (domains->size() > 20) domains->resize(20);
  });
  if (!held) return held.Err();
  // The not-found error is raised only when memory did answer; otherwise false goes back and says
  // nothing about the uid.
  if (*held && !found) {
    return base::Error(fmt::format("no traces of uid {} in the last {} minutes", uid,
                                   window_minutes),
                       base::ErrorKind::kNotFound);
  }
  return *held;
}

base::Result<bool> Storage::recentComponentStats(int64_t cutoff, const std::string& host,
                                                 const HostRestriction& allowed,
                                                 std::vector<ComponentAgg>* out,
                                                 int64_t* profiled) {
  WindowScope scope{cutoff, allowed, host};
  auto passes = [&](std::string_view h) { return scope.Passes(h); };
  return withRecent(cutoff, passes, [&](const std::vector<MinuteHost>& view) {
    std::vector<ComponentTally> merged;
    // Maps a name to its position in merged. The keys view the names in the summaries and not
    // those in merged, whose strings may move when the vector grows.
    std::unordered_map<std::string_view, size_t> index;
    for (const MinuteHost& mh : view) {
      *profiled += mh.summary->profiled;
      for (const ComponentTally& c : mh.summary->components) {
        // merged.size() is the position the push_back below will take, so nothing may be added to
        // merged between the two.
        auto [it, fresh] = index.try_emplace(c.name, merged.size());
        if (fresh) {
          merged.push_back(c);
          continue;
        }
        merged[it->second].Merge(c);
      }
    }
    for (const ComponentTally& c : merged) {
      // Averages are taken over the traces counted for the component, not over the whole window:
      // 120 ms in 4 traces gives 30.
      const auto n = static_cast<double>(c.traces);
      out->push_back(ComponentAgg{c.name, c.total_ms, c.total_ms / n, c.max_ms, c.calls,
                                  c.traces, c.total_pct / n, ComponentCategory(c.name)});
    }
  });
}

}  // namespace storage
