// The api command: the HTTP API alone over an existing database.
#include <fmt/format.h>

#include <cstdio>

#include "api/api.h"
#include "cmd/commands.h"
#include "api/server.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/version.h"
#include "cmd/api_parts.h"
#include "config/config.h"

namespace cmd {

using namespace api;

namespace {

// Runs the HTTP API by itself over one SQLite database. The command parses its flags, opens the
// store, builds the API parts and attaches a sink that writes ingested traces, then prints a
// banner with these endpoint lines and serves until the server ends. Everything is configured
// before the server listens. The list is only text for the banner; it registers no routes, so a
// route added or renamed elsewhere has to be entered here by hand.
constexpr std::string_view kEndpoints[] = {
    "  GET /api/v1/overview              — server summary",
    "  GET /api/v1/traces                — list traces (filterable)",
    "  GET /api/v1/traces/{id}           — trace detail + queries + marks",
    "  GET /api/v1/domains               — domain list with stats + owner",
    "  GET /api/v1/domains/{d}/stats     — per-domain detail + owner",
    "  GET /api/v1/domain-owners         — domain→user mapping (DirectAdmin)",
    "  GET /api/v1/queries/slow          — top slow query fingerprints",
    "  GET /api/v1/queries/frequent      — most common queries by exec count",
    "  GET /api/v1/users                 — per-user statistics (sorted)",
    "  GET /api/v1/users/{uid}           — user detail with domains",
    "  GET /api/v1/aggregates            — per-minute aggregates",
    "  GET /api/v1/timeseries            — time-series data for charts",
    "  GET /api/v1/diagnostics           — AI diagnostics (all domains)",
    "  GET /api/v1/diagnostics/{d}       — AI diagnostics for domain",
    "  GET /api/v1/diagnostics/{d}/report — export diagnostic report (md/txt)",
    "  GET /api/v1/components            — PHP component/plugin breakdown",
    "  GET /api/v1/php-versions          — unique PHP versions with counts",
    "  GET /api/v1/alerts                — list alerts (filterable)",
    "  GET /api/v1/alerts/count           — unacknowledged alert count",
    "  POST /api/v1/alerts/{id}/ack       — acknowledge an alert",
    "  GET /api/v1/health                — health check",
    "  POST /api/v1/ingest               — trace batches from agents (ingest v1 envelope or array)",
    "  GET /metrics                      — Prometheus metrics",
    "  WS  /ws/traces                    — live trace stream",
};

}  // namespace

// Returns 1 when the database cannot be opened or the server fails to listen or run, and 0 when
// Run ends without an error.
int cmdAPI(const std::vector<std::string>& args) {
  base::FlagSet fs("api");
  std::string db_path, addr, secret, allowed_hosts;
  // Passed again below as the flag's default, so the value holds with or without the flag.
  int64_t per_peer = kDefaultMaxConnectionsPerPeer;
  fs.String(&db_path, "s", "/var/lib/vembra/traces.db", "SQLite database path");
  fs.String(&addr, "addr", ":9191", "Listen address");
  fs.String(&secret, "secret", "", "JWT secret (or set VEMBRA_JWT_SECRET)");
  fs.String(&allowed_hosts, "allowed-hosts", "",
            "Further names this server is reached by while no secret is set (comma-separated)");
  fs.Int(&per_peer, "max-conns-per-ip", per_peer, "Connections one client address may hold");
  int64_t max_batch_ids = storage::kDefaultMaxBatchIds;
  fs.Int(&max_batch_ids, "max-batch-ids", max_batch_ids, "Ingest batch ids kept at most");
  fs.ParseOrExit(args);
  // Has to follow the parsing, which fills in the flag, and precede BuildAPIParts and the banner,
  // which both depend on whether a secret is set.
  secret = config::ResolveSecret(secret);

  auto store = storage::OpenStorage(db_path);
  if (!store) {
    base::Log("Error opening database: {}", store.Err().Message());
    return 1;
  }
  (*store)->SetMaxBatchIds(max_batch_ids);
  // The live stream's hub without a user resolver: summaries here carry no user name.
  APIParts parts = BuildAPIParts(**store, db_path, "", nullptr, secret);
  // A reference into parts, not a copy: parts keeps ownership of the API, so it must stay alive
  // for as long as this name is used.
  auto& api = parts.api;
  // Ingested traces are stored at once, on the request's worker thread, and shown on the stream.
  // Health and /metrics tell whether those writes go through.
  auto sink = std::make_shared<StoreSink>(**store, parts.hub);
  api->SetSink(sink);
  // Wraps the same sink object the API writes through, so the figures reported are those of the
  // real writes; a second sink would have its own.
  api->SetMetrics(std::make_shared<StoreSinkMetrics>(sink));
  api->SetAllowedHosts(SplitNames(allowed_hosts));

  auto count = (*store)->GetTraceCount();
  std::string banner = fmt::format("🔦 Vembra API Server v{}\n", base::kVersion);
  // A failed count is shown as 0 traces and does not stop the start, since the number only serves
  // the banner.
  banner += fmt::format("  Database: {} ({} traces)\n", db_path, count ? *count : 0);
  banner += fmt::format("  Listen:   {}\n", addr);
  banner += secret.empty() ? "  Auth:     disabled (no secret configured)\n"
                           : "  Auth:     JWT enabled (HS256)\n";
  // An empty warning means there is nothing to say. The check gets the listen address and whether
  // a secret is set, not the secret itself.
  if (auto warning = ExposureWarning(addr, !secret.empty()); !warning.empty()) {
    banner += "  " + warning + "\n";
  }
  banner += "\nEndpoints:\n";
  for (auto line : kEndpoints) {
    banner += line;
    banner += "\n";
  }
  banner += "\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  // Run does not return while the server is serving, so without the flush a banner going to a pipe
  // or file could sit in the buffer. It is printed before Listen, so it also appears when the
  // address cannot be opened.
  std::fflush(stdout);

  ServerOptions opts;
  opts.max_connections_per_peer = static_cast<int>(per_peer);
  // Both callbacks hold api by reference. The server is declared after store, sink and parts and
  // is therefore destroyed before them; keep that order when moving declarations.
  Server server([&api](Request& r) { return api->Serve(r); }, opts,
                [&api](Request& r) { return api->Screen(r); });
  auto st = server.Listen(addr);
  // Run is entered only after a successful Listen, and st then holds the result of whichever step
  // came last, so the one check below covers both.
  if (st) st = server.Run();
  if (!st) {
    base::Log("Server error: {}", st.Err().Message());
    return 1;
  }
  return 0;
}

}  // namespace cmd
