// Read queries: slow-query totals, user statistics, component timings, and alert storage.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "intake/trace_json.h"
#include "storage/storage.h"
#include "storage/storage_internal.h"

namespace storage {

namespace {

// Runs sql with args on a read connection of store, handing each row to fn; the first error is
// returned.
template <class Fn>
base::Status eachRow(Storage& store, std::string_view sql, const std::vector<SqlValue>& args,
                     Fn&& fn) {
  // The callback runs inside the lambda, so fn works while the read connection is in use; work
  // that can wait belongs after this call returns.
  return store.WithReadConnection(
      [&](Db& db) { return EachRow(db, sql, args, std::forward<Fn>(fn)); });
}

// The user-statistics columns after uid, shared by the list and the detail.
constexpr std::string_view kUserColumns =
    "COALESCE(username, '') as username, COUNT(*) as reqs, AVG(duration_ms) as avg_ms, "
    "MAX(duration_ms) as max_ms, SUM(CASE WHEN status >= 500 THEN 1 ELSE 0 END) as errs, "
    "SUM(n_plus_one) as n1, SUM(db_count) as total_queries, COUNT(DISTINCT host) as domain_count, "
    "GROUP_CONCAT(DISTINCT host) as domains";

// Reads kUserColumns starting at the reader's position; the domain list may be NULL.
void readUserColumns(RowReader& r, const Stmt& st, int domains_col, UserStats* u) {
  // The chain must follow the order of kUserColumns, since each call takes the next column. In
  // SQLite the bare username column comes from the row that supplies MAX(duration_ms).
  r.Text(&u->Username)
      .Int(&u->Requests)
      .Double(&u->AvgMs)
      .Double(&u->MaxMs)
      .Int(&u->ErrorCount)
      .Int(&u->N1Count)
      .Int(&u->TotalQueries)
      .Int(&u->DomainCount);
  // GROUP_CONCAT gives NULL when no trace in the group has a host. The index is passed in because
  // it shifts with the select list: 9 when uid comes first, 8 without it.
  if (!st.IsNull(domains_col)) u->Domains = st.Text(domains_col);
}

// Only these fixed column names ever reach the statement text.
std::string_view userSortColumn(std::string_view key) {
  // The returned names are aliases defined in kUserColumns, so renaming an alias there must be
  // matched here.
  if (key == "max" || key == "max_ms") return "max_ms";
  if (key == "reqs" || key == "requests") return "reqs";
  if (key == "errors") return "errs";
  if (key == "queries") return "total_queries";
  // An unknown or empty key falls back to the average duration instead of failing.
  return "avg_ms";
}

}  // namespace

// The size checks demand at least one character after the slash: "plugins/" has 8 characters,
// "themes/" and "vendor/" have 7. So "plugins/seo" gives "plugin", while a bare "plugins/" gives
// "other".
std::string ComponentCategory(std::string_view name) {
  if (name.starts_with("plugins/") && name.size() > 8) return "plugin";
  if (name.starts_with("themes/") && name.size() >= 8) return "theme";
  if (name.starts_with("vendor/") && name.size() >= 8) return "vendor";
  // This and the next test match the whole name, so "wp-includes/x" ends up as "other".
  if (name == "wp-includes") return "wp-core";
  if (name == "core") return "core";
  return "other";
}

// Picks one metric by key and sorts by it, largest first; an unknown key means average
// milliseconds. The lambdas capture nothing, which is what lets them convert to the plain function
// pointer, and integer counts are cast to double to share its signature.
void sortComponents(std::vector<ComponentAgg>& list, std::string_view key) {
  double (*metric)(const ComponentAgg&);
  if (key == "pct") {
    metric = [](const ComponentAgg& c) { return c.AvgPct; };
  } else if (key == "calls") {
    metric = [](const ComponentAgg& c) { return static_cast<double>(c.TotalCalls); };
  } else if (key == "max_ms") {
    metric = [](const ComponentAgg& c) { return c.MaxMs; };
  } else if (key == "traces") {
    metric = [](const ComponentAgg& c) { return static_cast<double>(c.TraceCount); };
  } else if (key == "total_ms") {
    metric = [](const ComponentAgg& c) { return c.TotalMs; };
  } else {
    metric = [](const ComponentAgg& c) { return c.AvgMs; };
  }
  // The comparison must stay strict, because an ordering that calls equal elements less than each
  // other breaks the sort's contract. Stability keeps ties in their incoming order.
  std::stable_sort(list.begin(), list.end(), [metric](const ComponentAgg& a, const ComponentAgg& b) {
    return metric(a) > metric(b);
  });
}

// The limit goes to SQLite as it is: 0 returns no rows and a negative value means no limit.
base::Result<std::vector<SlowQuery>> Storage::GetSlowQueries(int64_t limit) {
  std::vector<SlowQuery> out;
  auto s = eachRow(*this,
                   "SELECT fingerprint, sample_sql, host, total_ms, exec_count, avg_ms, max_ms, "
                   "last_seen FROM slow_queries ORDER BY avg_ms DESC LIMIT ?",
                   {limit}, [&](const Stmt& st) {
    SlowQuery q;
    RowReader r(st);
    r.Text(&q.Fingerprint)
        .Text(&q.SampleSQL)
        .Text(&q.Host)
        .Double(&q.TotalMs)
        .Int(&q.ExecCount)
        .Double(&q.AvgMs)
        .Double(&q.MaxMs)
        .Int(&q.LastSeen);
    // A row whose columns do not read cleanly is left out, and the rest of the list is still
    // returned.
    if (r.Ok()) out.push_back(std::move(q));
  });
  if (!s) return s.Err();
  return out;
}

// Tries the minutes in memory first and queries the traces table only when they cannot answer. A
// window of 60 minutes starts 3600 seconds before now.
base::Result<std::vector<UserStats>> Storage::GetUserStats(int64_t window_minutes, int64_t limit,
                                                           std::string_view sort_key) {
  const int64_t since = NowUnix() - window_minutes * 60;
  std::vector<UserStats> out;
  auto held = recentUserStats(since, limit, sort_key, &out);
  if (!held) return held.Err();
  // A false value is not an error: it means memory did not serve the window, so the database must.
  if (!*held) {
    // Only fixed text is formatted into the statement; the start time and the limit are bound as
    // parameters.
    const std::string sql = fmt::format(
        "SELECT uid, {} FROM traces WHERE timestamp >= ? AND uid >= 500 GROUP BY uid "
        "ORDER BY {} DESC LIMIT ?",
        kUserColumns, userSortColumn(sort_key));
    auto s = eachRow(*this, sql, {since, limit}, [&](const Stmt& st) {
      UserStats u;
      RowReader r(st);
      r.IntAs(&u.UID);
      // The reader has already consumed uid at column 0, which puts the domain list at column 9.
      readUserColumns(r, st, 9, &u);
      if (r.Ok()) out.push_back(std::move(u));
    });
    if (!s) return s.Err();
  }
  // Names are resolved after the connection is released: a reload reads the password file.
  for (UserStats& u : out) {
    // Only names still empty are looked up, so a username stored with the traces wins over the
    // resolver.
    if (u.Username.empty() && users_ != nullptr) u.Username = users_->Resolve(u.UID);
  }
  return out;
}

// Returns one user's totals with up to 20 hosts, slowest average first. A user without traces in
// the window gives a kNotFound error on the database path, while a failing host query only costs
// the host list.
base::Result<std::pair<UserStats, std::vector<DomainStat>>> Storage::GetUserDetail(
    uint32_t uid, int64_t window_minutes) {
  const int64_t since = NowUnix() - window_minutes * 60;
  UserStats u;
  u.UID = uid;
  std::vector<DomainStat> domains;
  auto held = recentUserDetail(since, window_minutes, uid, &u, &domains);
  if (!held) return held.Err();
  // The lambda runs only when memory did not answer; otherwise u and domains are already filled.
  // Both queries share one read connection.
  base::Status read = *held ? base::OkStatus() : WithReadConnection([&](Db& db) -> base::Status {
    {
      // The statement lives in this inner block, so it is destroyed before the host query starts
      // on the same connection.
      auto st = db.Prepare(
          fmt::format("SELECT {} FROM traces WHERE timestamp >= ? AND uid = ?", kUserColumns));
      if (!st) return st.Err();
      if (auto s = st->BindAll({since, static_cast<int64_t>(uid)}); !s) return s.Err();
      auto row = st->Step();
      if (!row) return row.Err();
      // An aggregate without GROUP BY yields one row even when nothing matches, so an absent user
      // is normally caught by the reader check below and not here.
      if (!*row) return base::Error("no rows in result set", base::ErrorKind::kNotFound);
      RowReader r(*st);
      // No uid is selected here, so the domain list sits at column 8.
      readUserColumns(r, *st, 8, &u);
      if (!r.Ok()) {
        // Without traces in the window the averages and sums are NULL.
        return base::Error(fmt::format("no traces of uid {} in the last {} minutes", uid,
                                       window_minutes),
                           base::ErrorKind::kNotFound);
      }
    }
    // A failing host list leaves the list empty; the user's totals still stand.
    auto s = EachRow(
        db,
        "SELECT host, COUNT(*) as reqs, AVG(duration_ms) as avg_ms, MAX(duration_ms) as max_ms, "
        "SUM(CASE WHEN status >= 500 THEN 1 ELSE 0 END) as errs FROM traces "
        "WHERE timestamp >= ? AND uid = ? AND host != '' "
        "GROUP BY host ORDER BY avg_ms DESC LIMIT 20",
        {since, static_cast<int64_t>(uid)}, [&](const Stmt& st) {
          DomainStat d;
          RowReader r(st);
          r.Text(&d.Host).Int(&d.Requests).Double(&d.AvgMs).Double(&d.MaxMs).Int(&d.Errors);
          domains.push_back(std::move(d));
        });
    // Rows read before the failure are dropped too, so a caller does not take a partial list for
    // the whole.
    if (!s) domains.clear();
    return base::OkStatus();
  });
  if (!read) return read.Err();
  if (u.Username.empty() && users_ != nullptr) u.Username = users_->Resolve(uid);
  return std::make_pair(std::move(u), std::move(domains));
}

// Returns the components of profiled traces, sorted and cut to limit, paired with the number of
// profiled traces that matched. Memory is tried first; otherwise the stored JSON is decoded and
// added up here.
base::Result<std::pair<std::vector<ComponentAgg>, int64_t>> Storage::GetComponentStats(
    int64_t window_minutes, const std::string& host, const HostRestriction& allowed,
    int64_t limit, std::string_view sort_key) {
  const int64_t since = NowUnix() - window_minutes * 60;
  {
    std::vector<ComponentAgg> out;
    int64_t profiled = 0;
    auto held = recentComponentStats(since, host, allowed, &out, &profiled);
    if (!held) return held.Err();
    if (*held) {
      sortComponents(out, sort_key);
      // A limit of 0 or less keeps the whole list. Testing limit > 0 first matters, because a
      // negative value cast to size_t would become huge. The cut follows the sort, so the top
      // entries remain.
      if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
      return std::make_pair(std::move(out), profiled);
    }
  }
  std::string sql =
      "SELECT components_json, duration_ms FROM traces WHERE timestamp >= ? AND profiled = 1";
  // The values must stay in the order of their placeholders, so since comes first and the two
  // helpers below extend text and arguments together.
  std::vector<SqlValue> args{since};
  allowed.AppendSql("host", &sql, &args);
  AppendContains("host", host, &sql, &args);

  // Rows are copied out on a read connection and decoded after it is released, so a large window
  // does not hold the connection while JSON is parsed.
  std::vector<std::string> rows;
  {
    auto s = eachRow(*this, sql, args, [&](const Stmt& st) { rows.push_back(st.Text(0)); });
    if (!s) return s.Err();
  }

  struct Accum {
    double totalMs = 0;
    double maxMs = 0;
    int64_t totalCalls = 0;
    int64_t traceCount = 0;
    double totalPct = 0;
  };
  // An unordered_map has no dependable iteration order. This list supplies one, which the stable
  // sort then keeps for ties.
  std::vector<std::string> order;  // names in the order first seen
  std::unordered_map<std::string, Accum> acc;
  for (const std::string& json : rows) {
    // A trace without components adds nothing to the sums, but it still counts in the total
    // returned at the end.
    if (json.empty() || json == "[]") continue;
    auto list = intake::DecodeComponentsJSON(json);
    // JSON that cannot be decoded skips that trace's components and does not fail the whole query.
    if (!list) continue;
    for (const intake::Component& c : *list) {
      auto [it, fresh] = acc.try_emplace(c.Name);
      if (fresh) order.push_back(c.Name);
      Accum& a = it->second;
      a.totalMs += c.Ms;
      a.maxMs = std::max(a.maxMs, c.Ms);
      a.totalCalls += c.Calls;
      a.traceCount++;
      a.totalPct += c.Pct;
    }
  }
  std::vector<ComponentAgg> out;
  out.reserve(order.size());
  for (const std::string& name : order) {
    const Accum& a = acc[name];
    // A name enters order together with its first tally, so n is at least 1 and the divisions are
    // defined. Entries of 10 ms and 30 ms give a total of 40, an average of 20 and a maximum of
    // 30.
    const auto n = static_cast<double>(a.traceCount);
    out.push_back(ComponentAgg{name, a.totalMs, a.totalMs / n, a.maxMs, a.totalCalls,
                               a.traceCount, a.totalPct / n, ComponentCategory(name)});
  }
  sortComponents(out, sort_key);
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return std::make_pair(std::move(out), static_cast<int64_t>(rows.size()));
}

// Inserts the alert as unacknowledged and returns its new row id; any ID already set in e is
// ignored.
base::Result<int64_t> Storage::StoreAlert(const AlertEvent& e) {
  std::lock_guard lock(mu_);
  if (auto s = checkOpen(); !s) return s.Err();
  if (auto s = db_.ExecArgs("INSERT INTO alerts (rule_name, severity, metric, current_value, "
                            "threshold_value, domain, message, created_at, acknowledged) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)",
                            {e.RuleName, e.Severity, e.Metric, e.CurrentValue, e.ThresholdValue,
                             e.Domain, e.Message, e.CreatedAt});
      !s) {
    return s.Err();
  }
  // SQLite keeps the last row id per connection, so it is read before mu_ is released. Another
  // insert on db_ in between would replace it.
  return db_.LastInsertRowid();
}

base::Result<std::vector<AlertEvent>> Storage::GetAlerts(int64_t limit, bool include_acknowledged,
                                                         const std::string& severity,
                                                         const HostRestriction& allowed) {
  // The constant condition lets each optional filter be appended with a leading AND, whichever of
  // them are present.
  std::string sql =
      "SELECT id, rule_name, severity, metric, current_value, threshold_value, domain, message, "
      "created_at, acknowledged, ack_at FROM alerts WHERE 1=1";
  std::vector<SqlValue> args;
  if (!include_acknowledged) sql += " AND acknowledged = 0";
  if (!severity.empty()) {
    sql += " AND severity = ?";
    args.emplace_back(severity);
  }
  allowed.AppendSql("domain", &sql, &args);
  sql += " ORDER BY created_at DESC LIMIT ?";
  // Its placeholder is the last in the text, so the limit has to be appended after the filter
  // values.
  args.emplace_back(limit);

  std::vector<AlertEvent> out;
  auto s = eachRow(*this, sql, args, [&](const Stmt& st) {
    AlertEvent a;
    int64_t ack = 0;
    RowReader r(st);
    // The calls follow the select list. StoreAlert does not write ack_at and AcknowledgeAlert sets
    // it later, hence the optional read for the last column.
    r.Int(&a.ID)
        .Text(&a.RuleName)
        .Text(&a.Severity)
        .Text(&a.Metric)
        .Double(&a.CurrentValue)
        .Double(&a.ThresholdValue)
        .Text(&a.Domain)
        .Text(&a.Message)
        .Int(&a.CreatedAt)
        .Int(&ack)
        .OptInt(&a.AckAt);
    a.Acknowledged = ack == 1;
    if (r.Ok()) out.push_back(std::move(a));
  });
  if (!s) return s.Err();
  return out;
}

// Acknowledging an alert again overwrites ack_at with the newer time. An id that matches no row
// changes nothing, which SQLite does not treat as an error.
base::Status Storage::AcknowledgeAlert(int64_t id) {
  const int64_t now = NowUnix();
  std::lock_guard lock(mu_);
  if (auto s = checkOpen(); !s) return s;
  return db_.ExecArgs("UPDATE alerts SET acknowledged = 1, ack_at = ? WHERE id = ?", {now, id});
}

// The restriction applies to the domain column, as in GetAlerts, so the count covers the same
// domains as the list.
base::Result<int64_t> Storage::GetActiveAlertCount(const HostRestriction& allowed) {
  std::string sql = "SELECT COUNT(*) FROM alerts WHERE acknowledged = 0";
  std::vector<SqlValue> args;
  allowed.AppendSql("domain", &sql, &args);
  return WithReadConnection([&](Db& db) { return db.QueryInt(sql, args); });
}

// MAX over no rows is NULL, which COALESCE turns into 0, so 0 stands for a rule that has no stored
// alert for this domain.
base::Result<int64_t> Storage::GetLastAlertTime(const std::string& rule_name,
                                                const std::string& domain) {
  return WithReadConnection([&](Db& db) {
    return db.QueryInt(
        "SELECT COALESCE(MAX(created_at), 0) FROM alerts WHERE rule_name = ? AND domain = ?",
        {rule_name, domain});
  });
}

}  // namespace storage
