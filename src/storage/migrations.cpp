// The named migrations of databases written by older collectors, run once each after the
// schema is applied.
#include <fmt/format.h>

#include <array>

#include "base/log.h"
#include "storage/route_rollup.h"
#include "storage/routes.h"
#include "storage/schema.h"

namespace storage {

namespace {

struct Step {
  const char* sql;
  const char* context;  // wraps the step's failure
};

struct Migration {
  const char* table;
  const char* column;
  const char* check_context;  // nullptr: the check's error is returned unwrapped
  std::array<Step, 2> steps;
  const char* log_line;
};

constexpr Migration kMigrations[] = {
    {"traces", "username", nullptr,
     {{{"ALTER TABLE traces ADD COLUMN username TEXT NOT NULL DEFAULT ''", "add username column"},
       {"CREATE INDEX IF NOT EXISTS idx_traces_username ON traces(username)",
        "create username index"}}},
     "Migration: added username column to traces table"},
    {"queries", "backtrace", nullptr,
     {{{"ALTER TABLE queries ADD COLUMN backtrace TEXT NOT NULL DEFAULT ''",
        "add queries backtrace column"},
       {nullptr, nullptr}}},
     "Migration: added backtrace column to queries table"},
    {"traces", "php_version", nullptr,
     {{{"ALTER TABLE traces ADD COLUMN php_version TEXT NOT NULL DEFAULT ''",
        "add php_version column"},
       {"CREATE INDEX IF NOT EXISTS idx_traces_php_version ON traces(php_version)",
        "create php_version index"}}},
     "Migration: added php_version column to traces table"},
    {"http_calls", "backtrace", nullptr,
     {{{"ALTER TABLE http_calls ADD COLUMN backtrace TEXT NOT NULL DEFAULT ''",
        "add http_calls backtrace column"},
       {nullptr, nullptr}}},
     "Migration: added backtrace column to http_calls table"},
    {"traces", "redis_count", nullptr,
     {{{"ALTER TABLE traces ADD COLUMN redis_count INTEGER NOT NULL DEFAULT 0",
        "add redis_count column"},
       {"ALTER TABLE traces ADD COLUMN redis_ms REAL NOT NULL DEFAULT 0", "add redis_ms column"}}},
     "Migration: added redis_count and redis_ms columns to traces table"},
    {"traces", "profiled", "check profiled column",
     {{{"ALTER TABLE traces ADD COLUMN profiled INTEGER NOT NULL DEFAULT 0",
        "add profiled column"},
       {"UPDATE traces SET profiled = 1 WHERE components_json != '[]' AND components_json != ''",
        "backfill profiled column"}}},
     "Migration: added profiled column to traces table"},
    {"traces", "app", "check app column",
     {{{"ALTER TABLE traces ADD COLUMN app TEXT NOT NULL DEFAULT ''", "add app column"},
       {"CREATE INDEX IF NOT EXISTS idx_traces_app ON traces(app)", "create app index"}}},
     "Migration: added app column to traces table"},
    {"traces", "cut_counts", "check cut_counts column",
     {{{"ALTER TABLE traces ADD COLUMN cut_counts TEXT NOT NULL DEFAULT ''",
        "add cut_counts column"},
       {nullptr, nullptr}}},
     "Migration: added cut_counts column to traces table"},
};

// Older collectors deleted traces without their child rows. Version 1 marks a database whose
// orphans have been swept once; from then on purges delete child rows with their traces.
constexpr int kOrphanSweepVersion = 1;

base::Status sweepOrphans(Db& db) {
  auto version = db.QueryInt("PRAGMA user_version");
  if (!version) return base::Wrap("read user_version", version.Err());
  if (*version >= kOrphanSweepVersion) return base::OkStatus();
  auto tx = Transaction::Begin(db);
  if (!tx) return base::Wrap("sweep orphaned rows", tx.Err());
  int64_t removed = 0;
  for (const char* table : {"queries", "http_calls", "marks", "errors"}) {
    const std::string sql = fmt::format(
        "DELETE FROM {} WHERE NOT EXISTS (SELECT 1 FROM traces WHERE traces.id = {}.trace_id)",
        table, table);
    if (auto s = db.Exec(sql); !s) return base::Wrap("sweep orphaned rows", s.Err());
    removed += db.Changes();
  }
  if (auto s = db.Exec(fmt::format("PRAGMA user_version = {}", kOrphanSweepVersion)); !s) {
    return base::Wrap("set user_version", s.Err());
  }
  if (auto s = tx->Commit(); !s) return base::Wrap("sweep orphaned rows", s.Err());
  if (removed > 0) {
    base::Log("Migration: removed {} rows of deleted traces from queries, http_calls, marks and "
              "errors",
              removed);
  }
  return base::OkStatus();
}


// Indexes that no statement of the collector reads through (checked with EXPLAIN QUERY PLAN
// in the storage tests); each one only costs writes, so older databases lose them.
constexpr const char* kDroppedIndexes[] = {"idx_queries_fingerprint"};

base::Status dropUnusedIndexes(Db& db) {
  for (const char* name : kDroppedIndexes) {
    auto n = db.QueryInt("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND name = ?",
                         {std::string(name)});
    if (!n) return base::Wrap(fmt::format("check index {}", name), n.Err());
    if (*n == 0) continue;
    if (auto s = db.Exec(fmt::format("DROP INDEX IF EXISTS {}", name)); !s) {
      return base::Wrap(fmt::format("drop index {}", name), s.Err());
    }
    base::Log("Migration: dropped index {}, which no query uses", name);
  }
  return base::OkStatus();
}

// Creates a table the schema text does not hold, with its indexes, when it is missing.
// Created quietly: a new database gets it here too.
base::Status createTable(Db& db, const std::string& name, const char* sql) {
  auto n = db.QueryInt("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = ?",
                       {name});
  if (!n) return base::Wrap(fmt::format("check {} table", name), n.Err());
  if (*n != 0) return base::OkStatus();
  if (auto s = db.Exec(sql); !s) return base::Wrap(fmt::format("create {} table", name), s.Err());
  return base::OkStatus();
}

// The batch ids of ingest requests, as digests, with the time their batch was committed: the
// duplicate check of the ingest endpoint, kept across restarts.
constexpr char kIngestBatches[] =
    "CREATE TABLE ingest_batches (id_hash TEXT PRIMARY KEY, received_at INTEGER NOT NULL) "
    "WITHOUT ROWID;"
    "CREATE INDEX idx_ingest_batches_received_at ON ingest_batches(received_at);";

// Read positions kept with the data they cover: how far each ring has been stored (saved in
// the transaction of the batch that got there) and how far the exporter has delivered the
// stored traces.
constexpr char kPositions[] =
    "CREATE TABLE positions (name TEXT PRIMARY KEY, position INTEGER NOT NULL, "
    "generation INTEGER NOT NULL DEFAULT 0, saved_at INTEGER NOT NULL) WITHOUT ROWID;";

}  // namespace

base::Status runMigrations(Db& db) {
  for (const Migration& m : kMigrations) {
    auto count = db.QueryInt(fmt::format(
        "SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name='{}'", m.table, m.column));
    if (!count) {
      if (m.check_context == nullptr) return count.Err();
      return base::Wrap(m.check_context, count.Err());
    }
    if (*count != 0) continue;
    for (const Step& step : m.steps) {
      if (step.sql == nullptr) continue;
      if (auto s = db.Exec(step.sql); !s) return base::Wrap(step.context, s.Err());
    }
    base::Log("{}", m.log_line);
  }
  if (auto s = sweepOrphans(db); !s) return s;
  if (auto s = createTable(db, "ingest_batches", kIngestBatches); !s) return s;
  if (auto s = createTable(db, "positions", kPositions); !s) return s;
  if (auto s = createTable(db, "route_stats_1m",
                           RouteStatsTableSQL("route_stats_1m", "idx_route_stats_route").c_str());
      !s) {
    return s;
  }
  if (auto s = createTable(db, "route_stats_1h",
                           RouteStatsTableSQL("route_stats_1h", "idx_route_stats_1h_route").c_str());
      !s) {
    return s;
  }
  if (auto s = createTable(db, "route_rollup", kRouteRollupTable); !s) return s;
  return dropUnusedIndexes(db);
}

}  // namespace storage
