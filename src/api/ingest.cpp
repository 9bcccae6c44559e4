// POST /api/v1/ingest: trace batches from agents, checked as a whole, de-duplicated by batch
// id where its traces are committed, decoded record by record and handed to the process's
// trace sink, which answers once they are in the database.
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
#include "base/text.h"
#include "intake/trace_json.h"

namespace api {

base::Result<std::string_view> ReadIngestBody(const Request& r, std::string* decoded) {
  if (r.body_too_large || r.body.size() > kMaxIngestBodyBytes) {
    return base::Error(std::string(kBodyTooLarge));
  }
  if (!base::EqualFoldAscii(r.Header("Content-Encoding"), "gzip")) return std::string_view(r.body);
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
    t.HTTPCount = count16(t.HTTPCalls.size() + static_cast<size_t>(t.Cut.HTTPCalls));
    if (t.HTTPMs == 0) {
      double sum = 0;
      for (const auto& h : t.HTTPCalls) sum += h.Ms;
      t.HTTPMs = sum;
    }
  }
  // Counted with what the decoder cut: the request made them all.
  if (!t.DBCount && !t.Queries.empty()) {
    t.DBCount = count16(t.Queries.size() + static_cast<size_t>(t.Cut.Queries));
  }
  if (t.DurationMs > 0) {
    for (auto& c : t.Components) {
      if (c.Pct == 0 && c.Ms > 0) c.Pct = c.Ms / t.DurationMs * 100;
    }
  }
}

namespace {

// A field of a key's text: its length, a colon and its bytes.
void appendField(std::string& out, std::string_view field) {
  fmt::format_to(std::back_inserter(out), "{}:", field.size());
  out.append(field);
}

}  // namespace

std::string BatchSender(const Request& r) {
  std::string out;
  if (r.claims) {
    appendField(out, "token");
    appendField(out, r.claims->Sub);
    for (const std::string& d : AllowedDomains(r)) appendField(out, d);
  } else {
    appendField(out, "peer");
    appendField(out, isLoopbackAddr(r.remote_addr) ? "loopback" : "remote");
  }
  return out;
}

uint32_t OwnedUID(uint32_t sent, const std::string& host, const std::vector<uint32_t>& owners,
                  storage::DomainResolver* domains) {
  auto owned = [&](uint32_t uid) {
    return uid != 0 && std::find(owners.begin(), owners.end(), uid) != owners.end();
  };
  if (owned(sent)) return sent;
  if (domains != nullptr) {
    if (auto owner = domains->Resolve(host); owner && owned(owner->UID)) return owner->UID;
  }
  return 0;
}

std::string BatchKey(std::string_view sender, std::string_view batch_id) {
  if (batch_id.empty()) return {};
  std::string text;
  appendField(text, sender);
  appendField(text, batch_id);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    len = 0;  // cannot happen with the built-in digest; the text itself, hex-coded, still works
  }
  if (len > 0) return base::HexEncode(md, len);
  return base::HexEncode(text.data(), text.size());
}

base::Result<collector::IngestResult> StoreSink::IngestBatch(std::vector<intake::Trace> traces,
                                                             std::string batch_key) {
  if (traces.empty() && batch_key.empty()) return collector::IngestResult{};
  auto res = store_.StoreIngest({{&traces, std::move(batch_key)}});
  {
    std::lock_guard lock(mu_);
    if (res) {
      trouble_.reset();
    } else if (base::KindOf(res.Err()) == base::ErrorKind::kUnavailable) {
      trouble_ = res.Err().Message();
    }
  }
  if (!res) {
    base::Log("ingest: store {} traces: {}", traces.size(), res.Err().Message());
    return res.Err();
  }
  if (purgeDue()) {
    if (auto ids = store_.PurgeIngestBatches(kBatchIdAge); !ids) {
      base::Log("ingest: expire batch ids: {}", ids.Err().Message());
    }
  }
  const storage::Storage::IngestOutcome& got = res->front();
  // The live feed sees only what was kept: the agent sends a refused batch again. A trace
  // that failed on its own was logged and is not counted; which one it was is not known here,
  // so the feed is only fed when every trace was kept.
  if (feed_ && !got.duplicate && static_cast<size_t>(got.stored) == traces.size()) {
    for (const auto& t : traces) feed_->OnTrace(t);
  }
  return collector::IngestResult{got.stored, got.duplicate};
}

bool StoreSink::purgeDue() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (lastPurge_ && now - *lastPurge_ < kBatchIdPurgeEvery) return false;
  lastPurge_ = now;
  return true;
}

std::optional<std::string> StoreSink::Trouble() const {
  std::lock_guard lock(mu_);
  return trouble_;
}

// ---- the handler ----

void API::SetIngestClock(const base::Clock* clock) { ingest_clock_ = clock; }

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
  if (env->BatchID.size() > kMaxBatchIDBytes) {
    ingest_.rejected.fetch_add(1);
    return ErrorResponse(400, fmt::format("batch_id exceeds {} bytes", kMaxBatchIDBytes));
  }
  // Every record is decoded before any reaches the sink, so a request that fails part-way
  // (out of memory) hands over nothing.
  const int64_t now = ingest_clock_->NowUnix();
  // A restricted token stores only traces of its own hosts.
  const storage::HostRestriction restriction = Restriction(r);
  // ... and speaks only for the accounts that own them.
  std::vector<uint32_t> owners;
  const std::shared_ptr<storage::DomainResolver> domains =
      restriction.Restricted() ? store_.Domains() : nullptr;
  if (domains) {
    for (const std::string& d : restriction.Allowed) {
      if (auto owner = domains->Resolve(d); owner && owner->UID != 0) owners.push_back(owner->UID);
    }
  }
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
    if (restriction.Restricted()) t.UID = OwnedUID(t.UID, t.Host, owners, domains.get());
    accepted.push_back(std::move(t));
  }
  // The batch id is checked and recorded by the sink, in the transaction of the traces: a retry
  // is a duplicate exactly when this request's traces were committed. The answer waits for the
  // commit without holding this thread.
  const auto handed = static_cast<int64_t>(accepted.size());
  Response resp;
  resp.later = [this, accepted = std::move(accepted),
                key = BatchKey(BatchSender(r), env->BatchID),
                dropped, handed](Response::Deliver deliver) mutable {
    sink_->IngestBatchAsync(
        std::move(accepted), std::move(key),
        [this, dropped, handed,
         deliver = std::move(deliver)](base::Result<collector::IngestResult> res) {
          deliver(ingestOutcome(res, handed, dropped));
        });
  };
  return resp;
}

Response API::ingestOutcome(const base::Result<collector::IngestResult>& res,
                            int64_t handed, int64_t dropped) {
  if (!res) {
    ingest_.rejected.fetch_add(1);
    Response resp = ErrorResponse(503, "ingest unavailable: " + res.Err().Message());
    resp.SetHeader("Retry-After", std::to_string(kIngestRetryAfterSeconds));
    return resp;
  }
  if (res->Duplicate) {
    ingest_.duplicates.fetch_add(1);
    return ingestAnswer(0, 0, true);
  }
  // A trace the store refused on its own (logged there with its id) is dropped like one that
  // did not decode: sending it again would not help.
  dropped += std::max<int64_t>(0, handed - res->Accepted);
  ingest_.batches.fetch_add(1);
  ingest_.traces.fetch_add(res->Accepted);
  ingest_.dropped.fetch_add(dropped);
  return ingestAnswer(res->Accepted, dropped, false);
}

}  // namespace api
