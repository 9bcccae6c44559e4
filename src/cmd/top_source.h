// Where top's rows come from: the collector's API (with a token it signs itself from the
// configuration) or the extension's JSONL file; and the cloud figures its notices need.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/install_info.h"

namespace cmd {

struct topEntry {
  std::string Host;
  std::string URI;
  std::string Level;
  double DurationMs = 0;
  uint16_t DBCount = 0;
  double DBMs = 0;
  uint16_t HTTPCount = 0;
  double HTTPMs = 0;
  uint16_t Status = 0;
  bool N1 = false;
  bool WP = false;
  int64_t Errors = 0;
  int64_t Ts = 0;
};

// Empty when the collector answers 200 on /api/v1/health within 3 s; else the message to print.
std::string sprawdzKolektor(const std::string& addr);

struct APIRows {
  std::vector<topEntry> rows;
  std::string note;  // replaces the list when not empty; terminal-safe already
  bool unauthorized = false;  // the collector refused the token (or its absence)
};

// The traces of the last window_s seconds from /api/v1/traces, asking for 8 * limit rows.
APIRows sladyZAPI(const std::string& addr, const std::string& config_path,
                  const Installation& inst, int64_t window_s, const std::string& domain,
                  int64_t limit, int64_t now);

// What top prints, before it starts, when the collector requires a token and none can be
// signed: the reason and what to do.
std::string unsignedTokenMessage(const std::string& config_path, const Installation& inst);

// The traces of the file whose Ts is at least now - window_s and, with a domain, whose Host
// contains it. An unreadable file gives no rows; a line over 1 MiB ends the reading.
std::vector<topEntry> readRecentTraces(const std::string& path, int64_t window_s,
                                       const std::string& domain, int64_t now);

// A 60-second admin token signed with the secret the installed service uses (FindServiceSecret:
// the configured one, $VEMBRA_JWT_SECRET, or the installation's secret.env); empty when there
// is no secret to be found.
std::string tokenLokalny(const std::string& config_path, const Installation& inst);

// Whether the collector's health answer says it requires tokens; false when it cannot be read.
bool collectorRequiresToken(const std::string& addr);

struct PlanState {
  int64_t dropped_quota = 0;
  bool plan_exhausted = false;
};
// The cloud figures of the collector's health answer; zeros on any failure.
PlanState odrzuconePrzezPlan(const std::string& addr);

// True when the configuration loads with cloud shipping enabled and a server key.
bool cloudSkonfigurowany(const std::string& config_path);

// Parses the answer of /api/v1/traces; the error text when it is not the expected JSON.
// Keeps the entries with a timestamp of 0 or less or at least since.
bool parseTracesAnswer(const std::string& body, int64_t since, std::vector<topEntry>* rows,
                       std::string* error);

// The value escaped for a URL query ("a b&c" gives "a+b%26c").
std::string QueryEscape(const std::string& s);

}  // namespace cmd
