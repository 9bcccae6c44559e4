// POST /api/v1/ingest: trace batches from agents, checked as a whole, de-duplicated by batch
// id, then decoded record by record and handed to the process's trace sink.
#include "api/ingest.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>

#include "api/api.h"
#include "api/auth.h"
#include "api/gunzip.h"
#include "api/ingest_body.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/quote.h"
#include "intake/trace_json.h"

namespace api {

base::Result<std::string_view> ReadIngestBody(const Request& r, std::string* decoded) {
  if (r.body_too_large || r.body.size() > kMaxIngestBodyBytes) {
    return base::Error(std::string(kBodyTooLarge));
  }
  if (!EqualsIgnoreCase(r.Header("Content-Encoding"), "gzip")) return std::string_view(r.body);
  Gunzipped g = GunzipLimited(r.body, kMaxIngestBodyBytes);
  switch (g.outcome) {
    case Gunzipped::kOk:
      *decoded = std::move(g.data);
      return std::string_view(*decoded);
    case Gunzipped::kBadHeader:
      return base::Error("gzip: " + g.error);
    case Gunzipped::kTooLarge:
      return base::Error(std::string(kBodyTooLarge));
    case Gunzipped::kCorrupt:
      break;
  }
  return base::Error("read body: " + g.error);
}

namespace {

// A count of list entries in a 16-bit counter. Saturates: a wrapped count would be a wrong one.
uint16_t count16(size_t n) {
  return static_cast<uint16_t>(std::min<size_t>(n, std::numeric_limits<uint16_t>::max()));
}

}  // namespace

void NormalizeIngestedTrace(intake::Trace& t, int64_t now_unix) {
  if (t.Ts > 1000000000000) t.Ts /= 1000;  // 13 digits: milliseconds
  if (t.Ts < 1) t.Ts = now_unix;
  intake::BoundFutureTs(t, now_unix);
  if (!t.HTTPCount && !t.HTTPCalls.empty()) {
    t.HTTPCount = count16(t.HTTPCalls.size());
    if (t.HTTPMs == 0) {
      double sum = 0;
      for (const auto& h : t.HTTPCalls) sum += h.Ms;
      t.HTTPMs = sum;
    }
  }
  if (!t.DBCount && !t.Queries.empty()) t.DBCount = count16(t.Queries.size());
  if (t.DurationMs > 0) {
    for (auto& c : t.Components) {
      if (c.Pct == 0 && c.Ms > 0) c.Pct = c.Ms / t.DurationMs * 100;
    }
  }
}

namespace {

std::string digest(std::string_view id) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(id.data(), id.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    return std::string(id);  // cannot happen with the built-in digest; the id itself still works
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace

bool BatchDedup::Seen(std::string_view id) {
  std::string key = digest(id);
  std::lock_guard lock(mu_);
  const auto now = clock_->Monotonic();
  if (!last_prune_ || now - *last_prune_ > kPruneEvery || seen_.size() > kMaxIDs) {
    std::erase_if(seen_, [&](const auto& kv) { return now - kv.second > kKeepFor; });
    if (seen_.size() > kMaxIDs) seen_.clear();
    last_prune_ = now;
  }
  auto it = seen_.find(key);
  if (it != seen_.end() && now - it->second <= kKeepFor) return true;
  seen_.insert_or_assign(std::move(key), now);
  return false;
}

void BatchDedup::Forget(std::string_view id) {
  std::string key = digest(id);
  std::lock_guard lock(mu_);
  seen_.erase(key);
}

size_t BatchDedup::Size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

base::Status StoreSink::IngestBatch(std::vector<intake::Trace> traces) {
  if (traces.empty()) return base::OkStatus();
  auto stored = store_.StoreBatch(traces);
  if (!stored) {
    base::Log("ingest: store {} traces: {}", traces.size(), stored.Err().Message());
    return stored.Err();
  }
  // The live feed sees only what was kept: the agent sends a refused batch again.
  if (feed_) {
    for (const auto& t : traces) feed_->OnTrace(t);
  }
  return base::OkStatus();
}

// ---- the handler ----

void API::SetIngestClock(const base::Clock* clock) {
  ingest_clock_ = clock;
  dedup_ = std::make_unique<BatchDedup>(clock);
}

Response API::ingestAnswer(int64_t accepted, int64_t dropped, bool duplicate) const {
  const int64_t server_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                ingest_clock_->Now().time_since_epoch())
                                .count();
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("accepted");
  w.Int(accepted);
  w.Key("dropped");
  w.Int(dropped);
  w.Key("dropped_quota");
  w.Int(0);
  if (duplicate) {
    w.Key("duplicate");
    w.Bool(true);
  }
  w.Key("server_time");
  w.Int(server_ms);
  w.EndObject();
  Response resp = JSONResponse(std::move(out));
  resp.status = 202;
  return resp;
}

Response API::handleIngest(const Request& r) {
  if (!sink_) {
    ingest_.rejected.fetch_add(1);
    return ErrorResponse(503, "ingest unavailable: no trace sink in this process");
  }
  std::string decoded;
  auto body = ReadIngestBody(r, &decoded);
  if (!body) {
    ingest_.rejected.fetch_add(1);
    const std::string& msg = body.Err().Message();
    return ErrorResponse(msg == kBodyTooLarge ? 413 : 400, msg);
  }
  auto env = ParseIngestBody(*body, kMaxIngestRecords);
  if (!env) {
    ingest_.rejected.fetch_add(1);
    return ErrorResponse(400, env.Err().Message());
  }
  if (env->Count > kMaxIngestRecords) {
    ingest_.rejected.fetch_add(1);
    return ErrorResponse(
        413, fmt::format("batch exceeds {} records, split in half and retry", kMaxIngestRecords));
  }
  // Recorded before the records are looked at: a retry is a duplicate however this one ends.
  if (!env->BatchID.empty() && dedup_->Seen(env->BatchID)) {
    ingest_.duplicates.fetch_add(1);
    return ingestAnswer(0, 0, true);
  }

  // Every record is decoded before any reaches the sink, so a request that fails part-way
  // (out of memory) hands over nothing.
  const int64_t now = ingest_clock_->NowUnix();
  // A restricted token stores only traces of its own hosts.
  const storage::HostRestriction restriction = Restriction(r);
  intake::TraceDecoder decoder;
  std::vector<intake::Trace> accepted;
  accepted.reserve(env->Traces.size());
  int64_t dropped = 0;
  for (std::string_view raw : env->Traces) {
    intake::Trace t;
    if (!decoder.Decode(raw, &t) || (t.Host.empty() && t.URI.empty()) ||
        !restriction.Allows(t.Host)) {
      dropped++;
      continue;
    }
    NormalizeIngestedTrace(t, now);
    accepted.push_back(std::move(t));
  }
  const auto n = static_cast<int64_t>(accepted.size());
  if (auto st = sink_->IngestBatch(std::move(accepted)); !st) {
    // Nothing was kept: the batch id must not make the agent's retry look like a duplicate.
    if (!env->BatchID.empty()) dedup_->Forget(env->BatchID);
    ingest_.rejected.fetch_add(1);
    return ErrorResponse(503, "ingest unavailable: " + st.Err().Message());
  }
  ingest_.batches.fetch_add(1);
  ingest_.traces.fetch_add(n);
  ingest_.dropped.fetch_add(dropped);
  return ingestAnswer(n, dropped, false);
}

}  // namespace api
