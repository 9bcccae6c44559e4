// Binary trace record writer: the field order and widths of the ring record format, versions
// 1 to 5.
#include "sim/record_encoder.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace sim {

namespace {

using intake::Trace;

// The largest values of the 8-bit and 16-bit length and count fields. Texts and lists are cut to
// these before their size is written, so a size always matches what follows it.
constexpr size_t kMax8 = 0xFF;
constexpr size_t kMax16 = 0xFFFF;

template <class T>
void put(std::string* out, T v) {
  std::array<char, sizeof(T)> b;
  // Writes the low byte first whatever the byte order of the host. Negative values keep their
  // two's complement bits.
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
  out->append(b.data(), b.size());
}
void put8(std::string* out, size_t v) { put(out, static_cast<uint8_t>(v)); }
void put16(std::string* out, size_t v) { put(out, static_cast<uint16_t>(v)); }

// Cuts by bytes, not by characters.
std::string_view cut(std::string_view s, size_t max) { return s.substr(0, std::min(s.size(), max)); }

uint64_t toU64(double d) {
  // The negated test also catches NaN, which fails every comparison. The limit below matters
  // because converting a double of 2^64 or more to uint64_t is undefined.
  if (!(d > 0)) return 0;
  if (d >= 0x1p64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

// The decoder turns n nanoseconds into double(n) / 1e6 ms. Multiplying back can land a few
// units off (and past 2^53 not every count is a double), so try the neighbours of the first
// guess for one that decodes to exactly ms.
uint64_t msToNs(double ms) {
  if (!(ms > 0)) return 0;
  const double guess = std::round(ms * 1e6);
  if (!std::isfinite(guess)) return std::numeric_limits<uint64_t>::max();
  // Above 2^53 neighbouring doubles lie more than 1 apart, so a step of 1 could round back to the
  // guess; the gap to the next double is used instead.
  const double step = std::max(1.0, std::nextafter(guess, INFINITY) - guess);
  // Nearest candidates come first, so the smallest correction wins. 1.5 ms gives 1500000, which
  // decodes to 1.5 at once.
  for (double d : {guess, guess - step, guess + step, guess - 2 * step, guess + 2 * step}) {
    const uint64_t ns = toU64(d);
    if (static_cast<double>(ns) / 1e6 == ms) return ns;
  }
  // No candidate decodes to exactly ms, so the rounded product is the best value left.
  return toU64(guess);
}

// 12.75 MB becomes 12.75 * 1048576 = 13369344 bytes.
uint64_t mbToBytes(double mb) { return toU64(std::round(mb * 1048576.0)); }

uint8_t levelCode(std::string_view level) {
  static constexpr std::array<std::string_view, 4> kLevels = {"summary", "normal", "full",
                                                              "alert"};
  const auto it = std::find(kLevels.begin(), kLevels.end(), level);
  // The code is the position in the list, so the order of the names is part of the format: full is
  // 2. An unknown level becomes 0xFF, since 0 already means summary.
  return it == kLevels.end() ? 0xFF : static_cast<uint8_t>(it - kLevels.begin());
}

uint8_t appCode(std::string_view app) {
  static constexpr std::array<std::string_view, 5> kApps = {"wordpress", "prestashop", "laravel",
                                                            "magento", "symfony"};
  const auto it = std::find(kApps.begin(), kApps.end(), app);
  // Codes start at 1, which leaves 0 for an app that is not listed: laravel, at index 2, becomes
  // 3.
  return it == kApps.end() ? 0 : static_cast<uint8_t>(it - kApps.begin() + 1);
}

uint32_t errorCode(std::string_view type) {
  static constexpr std::pair<std::string_view, uint32_t> kNames[] = {
      {"E_ERROR", 1},          {"E_WARNING", 2},         {"E_PARSE", 4},
      {"E_NOTICE", 8},         {"E_USER_ERROR", 256},    {"E_USER_WARNING", 512},
      {"E_USER_NOTICE", 1024}, {"E_DEPRECATED", 8192},   {"E_USER_DEPRECATED", 16384},
      // PHP codes the collector shows by number; a JSON trace may still name them.
      {"E_CORE_ERROR", 16},    {"E_CORE_WARNING", 32},   {"E_COMPILE_ERROR", 64},
      {"E_COMPILE_WARNING", 128}, {"E_STRICT", 2048},    {"E_RECOVERABLE_ERROR", 4096},
  };
  for (const auto& [name, code] : kNames) {
    if (name == type) return code;
  }
  uint32_t code = 0;
  if (type.starts_with("E_")) {
    const char* end = type.data() + type.size();
    // Accepts a bare number after the prefix, so E_4437 gives 4437. The whole rest must be digits
    // that fit in 32 bits; otherwise the code is 0.
    const auto [p, ec] = std::from_chars(type.data() + 2, end, code);
    if (ec != std::errc() || p != end) code = 0;
  }
  return code;
}

// n must be the frame count the caller has already written and must not exceed bt.size().
void putFrames(std::string* out, const std::vector<intake::Frame>& bt, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const std::string_view file = cut(bt[i].File, kMax8);
    put8(out, file.size());
    put<uint32_t>(out, bt[i].Line);
    out->append(file);
  }
}

// The fixed part with the text length and frame count comes first, then the SQL, then the frames.
// Both sizes are settled before anything is written, so they match the bytes that follow.
void putQuery(std::string* out, const intake::Query& q) {
  const std::string_view sql = cut(q.SQL, kMax16);
  const size_t frames = std::min(q.BT.size(), kMax8);
  put16(out, sql.size());
  put<uint64_t>(out, msToNs(q.Ms));
  put<uint64_t>(out, msToNs(q.T));
  put<uint32_t>(out, q.Rows);
  put<uint8_t>(out, q.Source);
  put8(out, frames);
  out->append(sql);
  putFrames(out, q.BT, frames);
}

void putHTTP(std::string* out, const intake::HTTP& h) {
  const std::string_view url = cut(h.URL, kMax16);
  const size_t frames = std::min(h.BT.size(), kMax8);
  put16(out, url.size());
  put<uint64_t>(out, msToNs(h.Ms));
  put<uint64_t>(out, msToNs(h.T));
  put<uint16_t>(out, h.Status);
  put8(out, frames);
  out->append(url);
  putFrames(out, h.BT, frames);
}

void putMark(std::string* out, const intake::Mark& m) {
  const std::string_view name = cut(m.Name, kMax8);
  put8(out, name.size());
  put<uint64_t>(out, msToNs(m.T));
  out->append(name);
}

void putError(std::string* out, const intake::Error& e) {
  const std::string_view msg = cut(e.Msg, kMax16);
  put16(out, msg.size());
  put<uint32_t>(out, errorCode(e.Type));
  put<uint64_t>(out, msToNs(e.T));
  out->append(msg);
}

void putComponent(std::string* out, const intake::Component& c, int version) {
  const std::string_view name = cut(c.Name, kMax8);
  put8(out, name.size());
  if (version >= 4) {
    // A component read from JSON may carry only its milliseconds.
    put<uint64_t>(out, c.InclNs != 0 ? c.InclNs : msToNs(c.Ms));
    put<uint64_t>(out, c.SelfNs);
  } else {
    // Versions below 4 carry a single time, taken from Ms, and no self time.
    put<uint64_t>(out, msToNs(c.Ms));
  }
  // A negative count becomes 0 and one beyond 32 bits the maximum, instead of wrapping round.
  put<uint32_t>(out, static_cast<uint32_t>(std::clamp<int64_t>(c.Calls, 0, UINT32_MAX)));
  out->append(name);
}

template <class T, class Fn>
void putList(std::string* out, const std::vector<T>& list, size_t n, Fn putOne) {
  for (size_t i = 0; i < n; ++i) putOne(out, list[i]);
}

}  // namespace

// Appends one record: fixed numbers, then all lengths and counts, then the texts, then the lists.
// Version 2 adds the PHP version, 3 the Redis numbers and components, 4 the app, the profiled flag
// and component times in nanoseconds, 5 the document root. A field written for the wrong version
// shifts everything after it.
void AppendTraceRecord(std::string* out, const Trace& t, int version) {
  // Zero and negative versions mean 2, and anything above 5 is written as 5.
  if (version <= 0) version = 2;
  if (version > 5) version = 5;

  put<uint64_t>(out, t.RID);
  put<uint32_t>(out, t.UID);
  put<uint32_t>(out, t.PID);
  put<int64_t>(out, t.Ts);
  put<uint64_t>(out, msToNs(t.DurationMs));
  put<uint64_t>(out, msToNs(t.CPUUserMs));
  put<uint64_t>(out, msToNs(t.CPUSysMs));
  put<uint16_t>(out, t.Status);
  put<uint64_t>(out, mbToBytes(t.MemoryMB));
  // An absent count is written as 0, so a reader of the record cannot tell the two apart.
  put<uint16_t>(out, t.DBCount.value_or(0));
  put<uint64_t>(out, msToNs(t.DBMs));
  put<uint16_t>(out, t.HTTPCount.value_or(0));
  put<uint64_t>(out, msToNs(t.HTTPMs));
  put<uint16_t>(out, t.FileCount.value_or(0));
  put<uint64_t>(out, msToNs(t.FileMs));
  if (version >= 3) {
    put<uint16_t>(out, t.RedisCount.value_or(0));
    put<uint64_t>(out, msToNs(t.RedisMs));
  }

  const std::string_view host = cut(t.Host, kMax16);
  const std::string_view uri = cut(t.URI, kMax16);
  const std::string_view method = cut(t.Method, kMax16);
  const std::string_view id = cut(t.ID, kMax16);
  // Texts and lists the version lacks are left empty, so the appends below need no version checks
  // of their own.
  const std::string_view phpVer = version >= 2 ? cut(t.PhpVer, kMax8) : std::string_view();
  const std::string_view docroot = version >= 5 ? cut(t.Docroot, kMax16) : std::string_view();
  const size_t queries = std::min(t.Queries.size(), kMax16);
  const size_t httpCalls = std::min(t.HTTPCalls.size(), kMax16);
  const size_t marks = std::min(t.Marks.size(), kMax16);
  const size_t errors = std::min(t.Errors.size(), kMax16);
  const size_t components = version >= 3 ? std::min(t.Components.size(), kMax16) : 0;

  put<uint8_t>(out, t.WP);
  put<uint8_t>(out, levelCode(t.Level));
  put<uint16_t>(out, 0);  // reserved
  put<uint16_t>(out, 0);  // reserved
  put<uint8_t>(out, t.N1);
  // The lengths stand in the order in which the texts are appended below; the two sequences must
  // change together.
  put16(out, host.size());
  put16(out, uri.size());
  put16(out, method.size());
  put16(out, id.size());
  if (version >= 2) put8(out, phpVer.size());
  put16(out, queries);
  put16(out, httpCalls);
  put16(out, marks);
  put16(out, errors);
  if (version >= 3) put16(out, components);
  if (version >= 4) {
    put<uint8_t>(out, appCode(t.App));
    put<uint8_t>(out, t.Profiled);
    put<uint8_t>(out, 0);  // reserved
  }
  if (version >= 5) put16(out, docroot.size());

  out->append(host);
  out->append(uri);
  out->append(method);
  out->append(id);
  out->append(phpVer);
  out->append(docroot);

  // The lists follow in the order of their counts, each limited to the count written for it.
  putList(out, t.Queries, queries, putQuery);
  putList(out, t.HTTPCalls, httpCalls, putHTTP);
  putList(out, t.Marks, marks, putMark);
  putList(out, t.Errors, errors, putError);
  putList(out, t.Components, components,
          [version](std::string* o, const intake::Component& c) { putComponent(o, c, version); });
}

std::string EncodeTraceRecord(const Trace& t, int version) {
  std::string out;
  // A rough size estimate that saves reallocations; a record that outgrows it is still complete,
  // as the string grows.
  out.reserve(256 + t.Queries.size() * 160 + t.HTTPCalls.size() * 120 + t.Marks.size() * 24 +
              t.Errors.size() * 96 + t.Components.size() * 48);
  AppendTraceRecord(&out, t, version);
  return out;
}

}  // namespace sim
