// Mapping a trace to spans, with the attribute names of the OpenTelemetry semantic conventions
// and the collector's own figures under "vembra.".
#include "otlp/spans.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/version.h"
#include "intake/fingerprint.h"

namespace otlp {

namespace {

// Text that lives only briefly (scratch_, a local buffer, a returned string) has to go through
// keep before it is passed here; fields of the trace are passed as they are.
Attribute str(std::string_view key, std::string_view v) { return {key, {Value::Kind::kString, v}}; }
Attribute integer(std::string_view key, int64_t v) { return {key, {Value::Kind::kInt, {}, v}}; }
Attribute dbl(std::string_view key, double v) { return {key, {Value::Kind::kDouble, {}, 0, v}}; }
Attribute boolean(std::string_view key, bool v) { return {key, {Value::Kind::kBool, {}, 0, 0, v}}; }

// Milliseconds after start as Unix nanoseconds; a negative or non-finite offset (a clock that
// stepped back inside the request) counts as the start.
uint64_t after(uint64_t start, double ms) {
  // Written as !(ms > 0) rather than ms <= 0 so that NaN, which fails every comparison, also takes
  // this branch; isfinite then catches infinity.
  if (!(ms > 0) || !std::isfinite(ms)) return start;
  // Rounds to the nearest nanosecond: 1.5 ms adds 1500000.
  return start + static_cast<uint64_t>(std::llround(ms * 1e6));
}

// Reads eight bytes with the first as the most significant, so the IDs derived from it do not
// depend on the machine's byte order.
uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

// One SplitMix64 step. It is a bijection, so two different inputs never give the same output;
// SpanIDOf relies on that.
uint64_t mix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The verb of a statement ("SELECT"), upper-cased; empty when the text starts otherwise.
std::string_view operationOf(std::string_view sql, char (&buf)[16]) {
  // Leading blanks and opening parentheses are skipped, so "(select 1)" still gives SELECT.
  size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r' ||
                            sql[i] == '('))
    i++;
  size_t n = 0;
  while (i < sql.size() && n < sizeof buf && std::isalpha(static_cast<unsigned char>(sql[i])))
    buf[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  // A word that fills the buffer may have been cut, so it does not count as a verb; the longest
  // one returned has 15 letters. The result points into the caller's buf and is good only as long
  // as that is.
  if (n == sizeof buf) return {};
  return {buf, n};
}

// The host without user info, port or IPv6 brackets: "user:pw@shop:8443/x" gives "shop". A URL
// without "://" is read from its first character.
std::string_view hostOfURL(std::string_view url) {
  size_t b = url.find("://");
  b = b == std::string_view::npos ? 0 : b + 3;
  size_t e = url.find_first_of("/?#", b);
  std::string_view auth = url.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
  // The last '@' ends the user info, so a password that itself holds an '@' is cut off whole.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (!auth.empty() && auth[0] == '[') {
    const size_t close = auth.find(']');
    return close == std::string_view::npos ? auth : auth.substr(1, close - 1);
  }
  return auth.substr(0, auth.find(':'));
}

}  // namespace

// The first 16 bytes of a SHA-256 over host, ID and time, so the same three values give the same
// trace ID on every send. The zero bytes between the parts keep "ab" + "c" apart from "a" + "bc".
TraceID TraceIDOf(const intake::Trace& t) {
  std::string key;
  key.reserve(t.Host.size() + t.ID.size() + 24);
  key.append(t.Host).push_back('\0');
  key.append(t.ID).push_back('\0');
  key.append(std::to_string(t.Ts));
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), md, &len, EVP_sha256(), nullptr);
  TraceID id;
  std::memcpy(id.data(), md, id.size());
  if (load64(id.data()) == 0 && load64(id.data() + 8) == 0) id[15] = 1;  // all zero is invalid
  return id;
}

// Mixes both halves of the trace ID with the span's position. For one trace, different positions
// give different IDs, apart from the replaced zero, because mix64 is a bijection.
SpanID SpanIDOf(const TraceID& trace, uint32_t pos) {
  uint64_t v = mix64(load64(trace.data()) ^ mix64(load64(trace.data() + 8) + pos));
  if (v == 0) v = 1;
  SpanID id;
  // Fills the array from its end, lowest byte first, which gives the same byte order that load64
  // reads.
  for (int i = 7; i >= 0; i--, v >>= 8) id[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return id;
}

// Replaces everything between "://" and the last '@' of the authority, that '@' included, so the
// replacement must bring its own. Without a scheme or user info it returns nullopt, and the caller
// uses the URL unchanged. An '@' in the path or query is not considered.
std::optional<std::string> ReplaceUserInfo(std::string_view url, std::string_view with) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const size_t b = scheme + 3, e = url.find_first_of("/?#", b);
  const size_t at = url.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string out(url.substr(0, b));
  out.append(with).append(url.substr(b + at + 1));
  return out;
}

std::string LocalHostName() {
  char name[256] = {};
  // The last byte is never offered to gethostname and stays zero, so a truncated name is still
  // terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Copies s into memory of the batch and returns a view of the copy. Clear ends the life of these
// views, as the blocks are then written again from the start.
std::string_view SpanBatch::keep(std::string_view s) {
  if (s.empty()) return {};
  // Longer strings get storage of their own. What is left fits any fresh block, and changing
  // blocks wastes less than an eighth of one.
  if (s.size() > kBlock / 8) return large_.emplace_back(s);
  if (blocks_.empty()) blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
  if (filled_ + s.size() > kBlock) {
    // Blocks kept by an earlier Clear are used again before a new one is allocated. Growing
    // blocks_ moves only the pointers, so views into older blocks stay valid.
    if (++block_ == blocks_.size()) blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    filled_ = 0;
  }
  char* p = blocks_[block_].get() + filled_;
  std::memcpy(p, s.data(), s.size());
  filled_ += s.size();
  return {p, s.size()};
}

void SpanBatch::Clear() {
  block_ = filled_ = 0;
  large_.clear();
  resourceKeys_.clear();
  spans_ = 0;
  if (attrs_.capacity() > kKeepAttributes) {
    // An unusually large batch gives its memory back instead of keeping it for the next.
    std::vector<Attribute>().swap(attrs_);
    std::vector<Event>().swap(events_);
    std::vector<ResourceSpans>().swap(resources_);
    blocks_.clear();
    used_ = 0;
    return;
  }
  attrs_.clear();
  events_.clear();
  // The entries stay in resources_ with their span vectors' capacity; used_ alone says how many
  // belong to the current batch.
  for (size_t i = 0; i < used_; i++) resources_[i].spans.clear();
  used_ = 0;
}

// Finds or creates the entry for the trace's service and PHP version. resourceKeys_[i] describes
// resources_[i], so both must grow together. The returned reference holds only until the next
// call, which may move the vector.
ResourceSpans& SpanBatch::resourceFor(const intake::Trace& t) {
  std::string_view service = settings_.serviceName;
  if (service.empty()) {
    // There is no break, so with several service.name entries the last non-empty one wins.
    for (const auto& [k, v] : settings_.resourceAttributes)
      if (k == "service.name") service = v;
  }
  if (service.empty()) service = t.Host.empty() ? std::string_view("unknown_service:php") : t.Host;
  for (size_t i = 0; i < resourceKeys_.size(); i++)
    if (resourceKeys_[i].first == service && resourceKeys_[i].second == t.PhpVer) return resources_[i];

  resourceKeys_.emplace_back(std::string(service), t.PhpVer);
  // Entries left by an earlier batch are taken again before the vector grows.
  if (used_ == resources_.size()) resources_.emplace_back();
  ResourceSpans& r = resources_[used_++];
  const size_t begin = attrs_.size();
  attrs_.push_back(str("service.name", keep(service)));
  attrs_.push_back(str("host.name", settings_.hostName));
  attrs_.push_back(str("service.instance.id", settings_.hostName));
  attrs_.push_back(str("process.runtime.name", "php"));
  if (!t.PhpVer.empty()) attrs_.push_back(str("process.runtime.version", keep(t.PhpVer)));
  // The operator's attributes win over what is detected, except the service name settled above.
  for (const auto& [k, v] : settings_.resourceAttributes) {
    if (k == "service.name") continue;
    bool replaced = false;
    // The search starts at begin, so it touches only this resource's attributes. It also sees
    // those just added, so a key configured twice ends with its later value.
    for (size_t i = begin; i < attrs_.size(); i++)
      if (attrs_[i].key == k) attrs_[i] = str(attrs_[i].key, v), replaced = true;
    if (!replaced) attrs_.push_back(str(k, v));
  }
  r.resource = attrsFrom(begin);
  return r;
}

// Adds one server span for the request, then a client span for each query and each HTTP call. pos
// numbers them in that order and feeds the span IDs: with two queries and one call, the root is 0,
// the queries 1 and 2, the call 3. Reordering the loops would change the IDs.
void SpanBatch::Add(const intake::Trace& t) {
  ResourceSpans& res = resourceFor(t);
  const TraceID tid = TraceIDOf(t);
  const uint64_t start = t.Ts > 0 ? static_cast<uint64_t>(t.Ts) * 1000000000ULL : 0;
  uint32_t pos = 0;
  // Room for the whole trace, so that the references below stay valid; grown geometrically,
  // as a reserve of the exact size would move every span of the resource on each trace.
  const size_t need = res.spans.size() + 1 + t.Queries.size() + t.HTTPCalls.size();
  // With a capacity of 100, a need of 103 reserves 200, and a need of 250 reserves 250.
  if (need > res.spans.capacity()) res.spans.reserve(std::max(need, 2 * res.spans.capacity()));

  Span& root = res.spans.emplace_back();
  root.traceID = tid;
  root.spanID = SpanIDOf(tid, pos++);
  root.kind = SpanKind::kServer;
  root.startUnixNano = start;
  root.endUnixNano = after(start, t.DurationMs);
  const std::string_view uri = t.URI;
  const size_t q = uri.find('?');
  const std::string_view path = uri.substr(0, q);
  const std::string_view method = t.Method.empty() ? std::string_view("HTTP") : std::string_view(t.Method);
  scratch_.assign(method).push_back(' ');
  scratch_.append(path);
  // The name is copied because stack overwrites scratch_ further down.
  root.name = keep(scratch_);
  size_t begin = attrs_.size();
  auto& a = attrs_;
  if (!t.Method.empty()) a.push_back(str("http.request.method", t.Method));
  a.push_back(str("url.path", path));
  // A URI that ends in a bare '?' gets no url.query.
  if (q != std::string_view::npos && q + 1 < uri.size()) a.push_back(str("url.query", uri.substr(q + 1)));
  if (t.Status != 0) a.push_back(integer("http.response.status_code", t.Status));
  if (!t.Host.empty()) a.push_back(str("server.address", t.Host));
  a.push_back(str("vembra.trace_id", t.ID));
  if (!t.Level.empty()) a.push_back(str("vembra.level", t.Level));
  a.push_back(boolean("vembra.n_plus_one", t.N1 != 0));
  // A count that is present but zero is still written; an absent one leaves out its duration too.
  if (t.DBCount) a.push_back(integer("vembra.db.count", *t.DBCount)), a.push_back(dbl("vembra.db.duration_ms", t.DBMs));
  if (t.HTTPCount) a.push_back(integer("vembra.http.count", *t.HTTPCount)), a.push_back(dbl("vembra.http.duration_ms", t.HTTPMs));
  if (t.FileCount) a.push_back(integer("vembra.file.count", *t.FileCount)), a.push_back(dbl("vembra.file.duration_ms", t.FileMs));
  if (t.RedisCount) a.push_back(integer("vembra.redis.count", *t.RedisCount)), a.push_back(dbl("vembra.redis.duration_ms", t.RedisMs));
  a.push_back(dbl("vembra.cpu.user_ms", t.CPUUserMs));
  a.push_back(dbl("vembra.cpu.system_ms", t.CPUSysMs));
  a.push_back(dbl("vembra.memory.peak_mb", t.MemoryMB));
  if (!t.App.empty()) a.push_back(str("vembra.app", t.App));
  a.push_back(boolean("vembra.wordpress", t.WP != 0));
  // Taken before the events append their own attributes to the same vector, which would otherwise
  // be counted as the root's.
  root.attributes = attrsFrom(begin);
  // A 4xx is the client's error, so the server span is marked only from 500 on; the outgoing calls
  // below are marked from 400.
  if (t.Status >= 500) root.status = StatusCode::kError;

  // Events of all traces share one vector, so the root holds a pair of indexes, which stay right
  // when the vector moves.
  const auto firstEvent = static_cast<uint32_t>(events_.size());
  for (const intake::Error& e : t.Errors) {
    begin = attrs_.size();
    a.push_back(str("exception.type", e.Type));
    a.push_back(str("exception.message", e.Msg));
    events_.push_back({after(start, e.T), "exception", attrsFrom(begin)});
  }
  // Marks carry no attributes, so their range starts at the current end and is empty.
  for (const intake::Mark& m : t.Marks) events_.push_back({after(start, m.T), m.Name, attrsFrom(attrs_.size())});
  root.events = {firstEvent, static_cast<uint32_t>(events_.size())};

  const SpanID rootID = root.spanID;
  // Each call uses up one position and one of the places reserved above; a further kind of child
  // span must be added to need as well, or root and earlier references could dangle.
  auto child = [&](uint64_t at, double ms) -> Span& {
    Span& s = res.spans.emplace_back();
    s.traceID = tid;
    s.spanID = SpanIDOf(tid, pos++);
    s.parentID = rootID;
    s.hasParent = true;
    s.kind = SpanKind::kClient;
    s.startUnixNano = at;
    s.endUnixNano = after(at, ms);
    return s;
  };
  // One "file:line" per frame, each ended by a newline, in the order of bt. The 24 characters hold
  // any 64-bit number, so to_chars has room.
  auto stack = [&](const std::vector<intake::Frame>& bt) {
    scratch_.clear();
    for (const intake::Frame& f : bt) {
      char line[24];
      const auto end = std::to_chars(line, line + sizeof line, f.Line).ptr;
      scratch_.append(f.File).push_back(':');
      scratch_.append(line, end).push_back('\n');
    }
    return keep(scratch_);
  };

  for (const intake::Query& qu : t.Queries) {
    Span& s = child(after(start, qu.T), qu.Ms);
    char buf[16];
    const std::string_view op = operationOf(qu.SQL, buf);
    // op points into buf, which ends with this iteration, so the span gets a kept copy, and the
    // operation attribute below uses that copy too.
    s.name = op.empty() ? std::string_view("mysql") : keep(op);
    begin = attrs_.size();
    a.push_back(str("db.system.name", "mysql"));
    if (!op.empty()) a.push_back(str("db.operation.name", s.name));
    switch (settings_.dbStatement) {
      case MappingSettings::Statement::kFull: a.push_back(str("db.query.text", qu.SQL)); break;
      case MappingSettings::Statement::kFingerprint:
        // The fingerprint is computed only when the trace brings none.
        a.push_back(str("db.query.text", qu.Fingerprint.empty()
                                             ? keep(intake::FingerprintSQL(qu.SQL))
                                             : std::string_view(qu.Fingerprint)));
        break;
      case MappingSettings::Statement::kNone: break;
    }
    a.push_back(integer("db.response.returned_rows", qu.Rows));
    if (!qu.BT.empty()) a.push_back(str("code.stacktrace", stack(qu.BT)));
    s.attributes = attrsFrom(begin);
  }
  for (const intake::HTTP& h : t.HTTPCalls) {
    Span& s = child(after(start, h.T), h.Ms);
    s.name = "HTTP";
    begin = attrs_.size();
    // The conventions ask url.full without credentials.
    auto redacted = ReplaceUserInfo(h.URL, "REDACTED:REDACTED@");
    a.push_back(str("url.full", redacted ? keep(*redacted) : std::string_view(h.URL)));
    // Read from the original URL, as hostOfURL drops the user info itself.
    if (auto host = hostOfURL(h.URL); !host.empty()) a.push_back(str("server.address", host));
    if (h.Status != 0) a.push_back(integer("http.response.status_code", h.Status));
    if (!h.BT.empty()) a.push_back(str("code.stacktrace", stack(h.BT)));
    s.attributes = attrsFrom(begin);
    if (h.Status >= 400) s.status = StatusCode::kError;
  }
  // pos now equals the number of spans added: one plus the queries and the calls.
  spans_ += pos;
}

}  // namespace otlp
