// Binary trace record decoding: one forward pass over the payload through a bounds-checked
// cursor whose reads never fail, then the plausibility check.
#include "intake/binary_decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <type_traits>

#include "intake/binary_decoder_internal.h"

namespace intake {

namespace {

template <class T>
T loadLE(const uint8_t* p) {
  static_assert(std::is_unsigned_v<T>);
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    T r = 0;
    for (size_t i = 0; i < sizeof(T); ++i) r = static_cast<T>((r << 8) | ((v >> (8 * i)) & 0xFF));
    v = r;
  }
  return v;
}

// Soft reads over [data, data+size): a read that does not fit yields zero or an empty text and
// leaves the position alone, so a later, shorter read may still succeed. Writers that died
// mid-record, or foreign bytes, therefore degrade into empty fields instead of failing or
// reading past the payload.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size, size_t pos) : data_(data), size_(size), pos_(pos) {
    assert(pos_ <= size_);
  }

  bool AtEnd() const { return pos_ == size_; }
  size_t Pos() const { return pos_; }

  template <class T>
  T Read() {
    if (size_ - pos_ < sizeof(T)) return 0;
    const T v = loadLE<T>(data_ + pos_);
    pos_ += sizeof(T);
    return v;
  }

  // Copies the next len bytes into *out, reusing its capacity; when they do not fit, *out is
  // left empty and nothing is consumed, as if the length had been 0.
  void Text(size_t len, std::string* out) {
    if (size_ - pos_ < len) {
      out->clear();
      return;
    }
    out->assign(reinterpret_cast<const char*>(data_ + pos_), len);
    pos_ += len;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_;
};

double nsToMs(uint64_t ns) { return static_cast<double>(ns) / 1000000.0; }

std::optional<uint16_t> presentUnlessZero(uint16_t n) {
  if (n == 0) return std::nullopt;
  return n;
}

void assignLevel(uint8_t code, std::string* out) {
  if (code < kLevels.size()) {
    out->assign(kLevels[code]);
  } else {
    out->clear();
  }
}

void assignApp(uint8_t code, std::string* out) {
  static constexpr std::array<std::string_view, 6> kApps = {"",        "wordpress", "prestashop",
                                                            "laravel", "magento",   "symfony"};
  if (code < kApps.size()) {
    out->assign(kApps[code]);
  } else {
    out->clear();
  }
}

void assignErrorType(int64_t code, std::string* out) {
  std::string_view name;
  switch (code) {
    case 1: name = "E_ERROR"; break;
    case 2: name = "E_WARNING"; break;
    case 4: name = "E_PARSE"; break;
    case 8: name = "E_NOTICE"; break;
    case 256: name = "E_USER_ERROR"; break;
    case 512: name = "E_USER_WARNING"; break;
    case 1024: name = "E_USER_NOTICE"; break;
    case 8192: name = "E_DEPRECATED"; break;
    case 16384: name = "E_USER_DEPRECATED"; break;
    default: {
      const fmt::format_int digits(code);
      out->assign("E_");
      out->append(digits.data(), digits.size());
      return;
    }
  }
  out->assign(name);
}

// Reads up to count entries: the first cap into *list (keeping the memory of surviving
// entries), the rest into one scratch entry, so that the cursor passes them exactly, counted in
// *cut. read(entry, kept) reads one. Once the payload is exhausted, or an entry could take not
// a single byte from it, the list ends there: entries with nothing behind them are neither
// invented nor counted, so a tiny record claiming 65535 entries costs what its bytes hold, not
// 65535 rows of zeros.
template <class T, class Fn>
void readList(Cursor& c, size_t count, size_t cap, std::vector<T>* list, int64_t* cut, Fn read) {
  size_t i = 0;
  T skipped;
  while (i < count && !c.AtEnd()) {
    const bool kept = i < cap;
    if (kept && i == list->size()) list->emplace_back();
    const size_t before = c.Pos();
    read(kept ? (*list)[i] : skipped, kept);
    if (c.Pos() == before) break;
    ++i;
  }
  list->resize(std::min(i, cap));
  *cut = static_cast<int64_t>(i - list->size());
}

// framesCut, when not null, adds the frames left out beyond the cap (null: a skipped entry's
// frames, which count with the entry).
void readFrames(Cursor& c, uint8_t count, std::vector<Frame>* bt, int64_t* framesCut) {
  int64_t cut = 0;
  readList(c, count, kChildCaps.Frames, bt, &cut, [&](Frame& f, bool) {
    const uint8_t nameLen = c.Read<uint8_t>();
    f.Line = c.Read<uint32_t>();
    c.Text(nameLen, &f.File);
  });
  if (framesCut != nullptr) *framesCut += cut;
}

void readQuery(Cursor& c, Query* q, int64_t* framesCut) {
  const uint16_t sqlLen = c.Read<uint16_t>();
  q->Ms = nsToMs(c.Read<uint64_t>());
  q->T = nsToMs(c.Read<uint64_t>());
  q->Rows = c.Read<uint32_t>();
  q->Source = c.Read<uint8_t>();
  const uint8_t frames = c.Read<uint8_t>();
  c.Text(sqlLen, &q->SQL);
  q->Fingerprint.clear();
  readFrames(c, frames, &q->BT, framesCut);
}

void readHTTP(Cursor& c, HTTP* h, int64_t* framesCut) {
  const uint16_t urlLen = c.Read<uint16_t>();
  h->Ms = nsToMs(c.Read<uint64_t>());
  h->T = nsToMs(c.Read<uint64_t>());
  h->Status = c.Read<uint16_t>();
  const uint8_t frames = c.Read<uint8_t>();
  c.Text(urlLen, &h->URL);
  readFrames(c, frames, &h->BT, framesCut);
}

void readMark(Cursor& c, Mark* m) {
  const uint8_t nameLen = c.Read<uint8_t>();
  m->T = nsToMs(c.Read<uint64_t>());
  c.Text(nameLen, &m->Name);
}

void readError(Cursor& c, Error* e) {
  const uint16_t msgLen = c.Read<uint16_t>();
  assignErrorType(c.Read<uint32_t>(), &e->Type);
  e->T = nsToMs(c.Read<uint64_t>());
  c.Text(msgLen, &e->Msg);
}

void readComponent(Cursor& c, uint32_t version, Component* comp) {
  const uint8_t nameLen = c.Read<uint8_t>();
  const uint64_t inclNs = c.Read<uint64_t>();
  comp->Ms = nsToMs(inclNs);
  if (version >= 4) {
    comp->InclNs = inclNs;
    comp->SelfNs = c.Read<uint64_t>();
  } else {
    comp->InclNs = 0;
    comp->SelfNs = 0;
  }
  comp->Calls = c.Read<uint32_t>();
  c.Text(nameLen, &comp->Name);
  comp->Pct = 0;
}

}  // namespace

std::string errorTypeString(int64_t code) {
  std::string s;
  assignErrorType(code, &s);
  return s;
}

base::Status DeserializeTrace(std::span<const uint8_t> payload, uint32_t version, Trace* out) {
  return DeserializeTrace(payload, version, base::RealClock().NowUnix(), out);
}

base::Status DeserializeTrace(std::span<const uint8_t> payload, uint32_t version,
                              int64_t now_unix, Trace* out) {
  const size_t n = payload.size();
  if (n < kMinTracePayload) return base::Error(fmt::format("data too short: {} bytes", n));
  if (version == 0) version = 2;
  if (version > 5) version = 5;
  const uint8_t* p = payload.data();
  Trace& t = *out;

  t.RID = loadLE<uint64_t>(p + 0);
  t.UID = loadLE<uint32_t>(p + 8);
  t.PID = loadLE<uint32_t>(p + 12);
  t.Ts = std::bit_cast<int64_t>(loadLE<uint64_t>(p + 16));
  t.DurationMs = nsToMs(loadLE<uint64_t>(p + 24));
  t.CPUUserMs = nsToMs(loadLE<uint64_t>(p + 32));
  t.CPUSysMs = nsToMs(loadLE<uint64_t>(p + 40));
  t.Status = loadLE<uint16_t>(p + 48);
  t.MemoryMB = static_cast<double>(loadLE<uint64_t>(p + 50)) / 1048576.0;
  t.DBCount = presentUnlessZero(loadLE<uint16_t>(p + 58));
  t.DBMs = nsToMs(loadLE<uint64_t>(p + 60));
  t.HTTPCount = presentUnlessZero(loadLE<uint16_t>(p + 68));
  t.HTTPMs = nsToMs(loadLE<uint64_t>(p + 70));
  t.FileCount = presentUnlessZero(loadLE<uint16_t>(p + 78));
  t.FileMs = nsToMs(loadLE<uint64_t>(p + 80));

  size_t varStart = 88;
  t.RedisCount.reset();
  t.RedisMs = 0;
  if (version >= 3) {
    t.RedisCount = presentUnlessZero(loadLE<uint16_t>(p + 88));
    varStart = 90;
    if (n >= 98) {
      t.RedisMs = nsToMs(loadLE<uint64_t>(p + 90));
      varStart = 98;
    }
  }

  Cursor c(p, n, varStart);
  t.WP = c.Read<uint8_t>();
  assignLevel(c.Read<uint8_t>(), &t.Level);
  c.Read<uint16_t>();  // reserved
  c.Read<uint16_t>();  // reserved
  t.N1 = c.Read<uint8_t>();
  const uint16_t hostLen = c.Read<uint16_t>();
  const uint16_t uriLen = c.Read<uint16_t>();
  const uint16_t methodLen = c.Read<uint16_t>();
  const uint16_t idLen = c.Read<uint16_t>();
  const uint8_t phpVerLen = version >= 2 ? c.Read<uint8_t>() : 0;
  const uint16_t queries = c.Read<uint16_t>();
  const uint16_t httpCalls = c.Read<uint16_t>();
  const uint16_t marks = c.Read<uint16_t>();
  const uint16_t errors = c.Read<uint16_t>();
  const uint16_t components = version >= 3 ? c.Read<uint16_t>() : 0;
  t.App.clear();
  t.Profiled = 0;
  if (version >= 4) {
    assignApp(c.Read<uint8_t>(), &t.App);
    t.Profiled = c.Read<uint8_t>();
    c.Read<uint8_t>();  // reserved
  }
  const uint16_t docrootLen = version >= 5 ? c.Read<uint16_t>() : 0;

  c.Text(hostLen, &t.Host);
  c.Text(uriLen, &t.URI);
  c.Text(methodLen, &t.Method);
  c.Text(idLen, &t.ID);
  c.Text(phpVerLen, &t.PhpVer);
  c.Text(docrootLen, &t.Docroot);
  t.URIFp.clear();
  t.SiteID.clear();

  const ChildCaps& caps = kChildCaps;
  CutCounts& cut = t.Cut;
  cut.Frames = 0;
  readList(c, queries, caps.Queries, &t.Queries, &cut.Queries, [&](Query& q, bool kept) {
    readQuery(c, &q, kept ? &cut.Frames : nullptr);
  });
  readList(c, httpCalls, caps.HTTPCalls, &t.HTTPCalls, &cut.HTTPCalls, [&](HTTP& h, bool kept) {
    readHTTP(c, &h, kept ? &cut.Frames : nullptr);
  });
  readList(c, marks, caps.Marks, &t.Marks, &cut.Marks, [&](Mark& m, bool) { readMark(c, &m); });
  readList(c, errors, caps.Errors, &t.Errors, &cut.Errors,
           [&](Error& e, bool) { readError(c, &e); });
  readList(c, components, caps.Components, &t.Components, &cut.Components,
           [&](Component& comp, bool) { readComponent(c, version, &comp); });

  // Versions before 4 have no profiled flag; component timings exist only when profiling ran.
  // What counts is the components read, not the count field: a record cut before its
  // components carries no timings, and its re-encoding (count 0) must decode the same.
  if (version < 4 && !t.Components.empty()) t.Profiled = 1;
  if (t.DurationMs > 0) {
    for (Component& comp : t.Components) comp.Pct = comp.Ms / t.DurationMs * 100;
  }
  return rozsadnySlad(t, now_unix);
}

base::Result<Trace> DeserializeTrace(std::span<const uint8_t> payload, uint32_t version) {
  Trace t;
  if (auto st = DeserializeTrace(payload, version, &t); !st) return std::move(st).Err();
  return t;
}

base::Status rozsadnySlad(const Trace& t, int64_t now_unix) {
  if (t.Status != 0 && (t.Status < 100 || t.Status > 599)) {
    return base::Error(fmt::format("niemozliwy status HTTP: {}", t.Status));
  }
  if (t.DurationMs < 0 || t.DurationMs > 86400000) {
    return base::Error(fmt::format("niemozliwy czas trwania: {:.0f} ms", t.DurationMs));
  }
  if (t.MemoryMB < 0 || t.MemoryMB > 1048576) {
    return base::Error(fmt::format("niemozliwa pamiec: {:.0f} MB", t.MemoryMB));
  }
  // Ts - 86400 rather than now + 86400: Ts is known to be large here, now_unix is the caller's.
  if (t.Ts != 0 && (t.Ts < 1577836800 || t.Ts - 86400 > now_unix)) {
    return base::Error(fmt::format("znacznik czasu poza zakresem: {}", t.Ts));
  }
  return base::OkStatus();
}

base::Status rozsadnySlad(const Trace& t, const base::Clock& clock) {
  return rozsadnySlad(t, clock.NowUnix());
}

}  // namespace intake
