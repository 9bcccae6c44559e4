// The collector's health answer (GET /api/v1/health) as status and top read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cmd {

struct HealthRing {
  std::string path;
  int64_t version = 0;
  int64_t records = 0;
  int64_t drops = 0;
  double fill_pct = 0;
};

struct Health {
  std::string status;                // "ok", "degraded"; empty when the answer has none
  std::vector<std::string> reasons;  // why it is not "ok": "reasons", else "reason"
  int64_t trace_count = 0;
  int64_t traces = 0;
  bool auth_enabled = false;
  struct {
    int64_t batches = 0, traces = 0, dropped = 0, duplicates = 0, rejected = 0;
  } ingest;
  struct HealthInput {
    std::string mode, shm_path, jsonl_path;
    bool glob = false;
    std::vector<HealthRing> rings;
    // Inputs that exist but cannot be opened, with what to change.
    struct Unreadable {
      std::string path, error, fix;
    };
    std::vector<Unreadable> unreadable;
  } input;
  struct {
    bool enabled = false, connected = false, auth_failed = false, plan_exhausted = false;
    std::string endpoint, last_error;
    int64_t sent_traces = 0, last_status = 0, dropped_traces = 0, dropped_quota = 0,
            buffered_files = 0;
  } cloud;
  struct {
    bool enabled = false;
    std::string endpoint, protocol, last_error;
    int64_t exported_traces = 0, exported_spans = 0, dropped_traces = 0, skipped_traces = 0,
            buffered_files = 0, last_status = 0;
  } otlp;
};

// Reads the keys the tools use. The body must be a JSON object, else the parser's error; a key
// that is missing or of another type keeps its zero value. Texts are kept as sent: print them
// through the terminal-safe helpers.
base::Result<Health> ParseHealth(std::string_view body);

}  // namespace cmd
