// Site identity, minute aggregates and the cloud form of a trace.
#include "cloud/site.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/json_writer.h"
#include "base/text.h"
#include "intake/trace_json.h"
#include "intake/fingerprint.h"

namespace cloud {

namespace {

// Derives a site's identity, folds its traces into per-minute totals and builds the reduced record
// of a trace sent in full. cloudURI serves both paths, so the aggregate's URI keys and the URIs in
// full records have the same form. Add gathers sums and capped lists as traces arrive; toJSON
// leaves them untouched and sorts copies to get percentiles and top lists. Milliseconds and
// megabytes are rounded to one decimal only on output, so rounding errors do not add up in the
// sums.
double round1(double x) { return std::floor(x * 10 + 0.5) / 10; }

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<size_t>(std::floor(p * static_cast<double>(sorted.size())));
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

std::string sha1Hex16(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha1(), nullptr);
  return base::HexEncode(d, 8);
}

std::string SiteID(std::string_view host, std::string_view docroot) {
  std::string in;
  in.reserve(host.size() + 1 + docroot.size());
  // The zero byte keeps the boundary between the parts: "ab" with "c" and "a" with "bc" would
  // otherwise hash alike. Changing this input would give every site a new ID.
  in.append(host).push_back('\0');
  in.append(docroot);
  return sha1Hex16(in);
}

std::string TraceSiteID(const intake::Trace& t) {
  return t.SiteID.empty() ? SiteID(t.Host, t.Docroot) : t.SiteID;
}

std::string newBatchID() {
  unsigned char b[16];
  // Without random bytes the ID falls back to the clock in hex nanoseconds, which keeps the prefix
  // but is not a UUID.
  if (RAND_bytes(b, sizeof b) != 1) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return fmt::format("b_{:x}", ns);
  }
  // Sets the version digit to 4, and the next line sets the variant bits to 10, so the fourth
  // group starts with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  const std::string hex = base::HexEncode(b, sizeof b);
  return fmt::format("b_{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

std::string cloudURI(const intake::Trace& t) {
  // A fingerprint the trace already carries is used as it is, without the reduction below.
  if (!t.URIFp.empty()) return t.URIFp;
  const size_t q = t.URI.find('?');
  if (q == std::string::npos) return t.URI;
  std::vector<std::string> names;
  std::string_view rest = std::string_view(t.URI).substr(q + 1);
  while (true) {
    const size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    // Empty pieces are skipped, a name without a value also gets "=*", and repeats stay:
    // "b=2&&a&a=1" becomes "a=*&a=*&b=*" after sorting.
    if (!piece.empty()) names.push_back(std::string(piece.substr(0, piece.find('='))) + "=*");
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // Reached for a bare "/p?" or "/p?&", where there are no parameters to reduce.
  if (names.empty()) return t.URI;
  std::sort(names.begin(), names.end());
  std::string out = t.URI.substr(0, q + 1);
  for (size_t i = 0; i < names.size(); i++) out += (i ? "&" : "") + names[i];
  return out;
}

std::optional<std::string> cloudTraceJSON(const intake::Trace& t, std::string_view siteID,
                                          bool maskHost) {
  // All reductions are made on a copy. A field added to the trace JSON reaches the cloud unreduced
  // unless it is handled here too.
  intake::Trace c = t;
  c.URI = cloudURI(t);
  c.URIFp.clear();
  if (maskHost) c.Host = std::string(siteID);
  // The order matters: FingerprintOf receives the whole query, so its Fingerprint may be cleared
  // only afterwards.
  for (auto& q : c.Queries) q.SQL = intake::FingerprintOf(q), q.Fingerprint.clear();
  for (auto& e : c.Errors)
    if (e.Msg.size() > 200) e.Msg.resize(200);
  c.SiteID.clear();  // written last below, in place of the trace's own
  std::string out;
  intake::AppendTraceJSON(out, c);
  // The site ID is spliced in before the closing brace, so output that does not end in one cannot
  // be extended and gives nullopt.
  if (out.empty() || out.back() != '}') return std::nullopt;
  out.pop_back();
  // After the brace is removed, an empty object is just "{" with size 1 and takes no comma;
  // anything longer does.
  out += out.size() > 1 ? ",\"site_id\":" : "\"site_id\":";
  base::AppendJSONString(out, siteID);
  out += '}';
  return out;
}

void siteMinute::Add(const intake::Trace& t) {
  Requests++;
  if (t.Status >= 500) Errors5xx++;
  ErrorsPHP += static_cast<int64_t>(t.Errors.size());
  if (t.Profiled == 1) Profiled++;
  // The cap limits only this list, which bounds memory and the sort in toJSON; Requests goes on
  // counting.
  if (Durations.size() < kMaxDurations) Durations.push_back(t.DurationMs);
  CPUSum += t.CPUUserMs + t.CPUSysMs;
  MemSum += t.MemoryMB;
  MemMax = std::max(MemMax, t.MemoryMB);
  if (t.DBCount) DBQueries += *t.DBCount;
  DBMs += t.DBMs;
  if (t.N1 == 1) N1++;
  if (t.HTTPCount) HTTPCalls += *t.HTTPCount;
  HTTPMs += t.HTTPMs;
  for (const auto& h : t.HTTPCalls)
    if (h.Status == 0 || h.Status >= 400) HTTPErr++;
  Levels[t.Level.empty() ? "summary" : t.Level]++;
  if (t.Profiled == 1) {
    for (const auto& c : t.Components) {
      cloudCompAgg& a = Comps[c.Name];
      // Nanoseconds become milliseconds, so 2500000 adds 2.5. Ms stands in when the nanosecond
      // figure is 0.
      a.InclMs += c.InclNs != 0 ? static_cast<double>(c.InclNs) / 1e6 : c.Ms;
      a.SelfMs += static_cast<double>(c.SelfNs) / 1e6;
      a.Calls += c.Calls;
    }
  }
  const std::string key = cloudURI(t);
  auto it = URIs.find(key);
  if (it == URIs.end()) {
    // At the cap a new URI is ignored while known ones keep counting. This returns from the whole
    // method, so totals meant for every trace must be added above it.
    if (URIs.size() >= kMaxURIs) return;
    it = URIs.emplace(key, cloudURIAgg{}).first;
  }
  it->second.Requests++;
  if (it->second.Durations.size() < kMaxURIDurations) it->second.Durations.push_back(t.DurationMs);
}

std::string siteMinute::toJSON(int64_t minuteStart) const {
  std::vector<double> d = Durations;
  std::sort(d.begin(), d.end());
  double sum = 0;
  for (double x : d) sum += x;
  // The divisor for the averages; 1 avoids a division by zero when no durations were kept, and the
  // averages then come out as the plain sums.
  const double c = d.empty() ? 1 : static_cast<double>(d.size());

  struct comp {
    const std::string* name;
    cloudCompAgg a;
  };
  std::vector<comp> comps;
  for (const auto& [name, a] : Comps) comps.push_back({&name, a});
  // The costliest by inclusive time come first, so the cut to 50 drops the cheapest. Components
  // with equal times may come in either order.
  std::sort(comps.begin(), comps.end(), [](const comp& x, const comp& y) { return x.a.InclMs > y.a.InclMs; });
  if (comps.size() > 50) comps.resize(50);
  // Pointers avoid copying the duration lists; they stay valid because nothing changes the map
  // during this const call.
  std::vector<std::pair<const std::string*, const cloudURIAgg*>> uris;
  for (const auto& [u, a] : URIs) uris.push_back({&u, &a});
  std::sort(uris.begin(), uris.end(),
            [](const auto& x, const auto& y) { return x.second->Requests > y.second->Requests; });
  if (uris.size() > 10) uris.resize(10);

  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  // Keys are written by hand in byte order, at each nesting level, so a new field has to go in at
  // its sorted place.
  w.Key("app"), w.String(App);
  w.Key("components"), w.BeginArray();
  for (const comp& x : comps) {
    w.BeginObject();
    w.Key("calls"), w.Int(x.a.Calls);
    w.Key("incl_ms"), w.Float(round1(x.a.InclMs));
    w.Key("name"), w.String(*x.name);
    w.Key("self_ms"), w.Float(round1(x.a.SelfMs));
    w.EndObject();
  }
  w.EndArray();
  w.Key("cpu_ms"), w.BeginObject(), w.Key("avg"), w.Float(round1(CPUSum / c)), w.EndObject();
  w.Key("db"), w.BeginObject();
  w.Key("ms"), w.Float(round1(DBMs));
  w.Key("n1_requests"), w.Int(N1);
  w.Key("queries"), w.Int(DBQueries);
  w.EndObject();
  w.Key("duration_ms"), w.BeginObject();
  w.Key("avg"), w.Float(round1(sum / c));
  // d is sorted, so its last value is the maximum; back() must not be called on an empty vector.
  w.Key("max"), w.Float(round1(d.empty() ? 0 : d.back()));
  w.Key("p50"), w.Float(round1(percentile(d, 0.5)));
  w.Key("p95"), w.Float(round1(percentile(d, 0.95)));
  w.EndObject();
  w.Key("errors_5xx"), w.Int(Errors5xx);
  w.Key("errors_php"), w.Int(ErrorsPHP);
  w.Key("host"), w.String(Host);
  w.Key("http"), w.BeginObject();
  w.Key("calls"), w.Int(HTTPCalls);
  w.Key("errors"), w.Int(HTTPErr);
  w.Key("ms"), w.Float(round1(HTTPMs));
  w.EndObject();
  w.Key("levels"), w.BeginObject();
  // The map iterates in byte order of its keys, which keeps the promised order for these names as
  // well.
  for (const auto& [level, n] : Levels) w.Key(level), w.Int(n);
  w.EndObject();
  w.Key("memory_mb"), w.BeginObject();
  w.Key("avg"), w.Float(round1(MemSum / c));
  w.Key("max"), w.Float(round1(MemMax));
  w.EndObject();
  w.Key("profiled"), w.Int(Profiled);
  w.Key("requests"), w.Int(Requests);
  w.Key("site_id"), w.String(SiteID);
  w.Key("top_uris"), w.BeginArray();
  for (const auto& [u, a] : uris) {
    std::vector<double> ud = a->Durations;
    std::sort(ud.begin(), ud.end());
    w.BeginObject();
    w.Key("p95_ms"), w.Float(round1(percentile(ud, 0.95)));
    w.Key("requests"), w.Int(a->Requests);
    w.Key("uri"), w.String(*u);
    w.EndObject();
  }
  w.EndArray();
  w.Key("ts"), w.Int(minuteStart);
  w.EndObject();
  return out;
}

}  // namespace cloud
