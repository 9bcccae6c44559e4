// Trace JSON decoding (simdjson On-Demand) and encoding (base::JsonWriter).
#include "intake/trace_json.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <cstring>
#include <limits>
#include <utility>

#include "base/json_writer.h"
#include "base/quote.h"

namespace intake {

namespace od = simdjson::ondemand;
using simdjson::error_code;

namespace {

// Milliseconds to whole nanoseconds; negative or non-finite values give 0, huge ones saturate.
uint64_t msToNs(double ms) {
  const double ns = ms * 1000000.0;
  // Written as a negation so that NaN, for which every comparison is false, also gives 0.
  if (!(ns > 0)) return 0;
  // As a double this literal rounds to 2^64, the first value that does not fit. Casting it or
  // anything larger would be undefined, hence the test with >=.
  if (ns >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ns);
}

// Every reader returns SUCCESS, or the first error; a JSON null leaves the target untouched.

error_code isNull(od::value& v, bool* null) {
  return v.is_null().get(*null);
}

// Returns from the function that uses it, so it belongs only in functions returning error_code,
// ahead of the typed read. The underscored names keep clear of the caller's own variables.
#define NULL_LEAVES_ZERO(v)                 \
  do {                                      \
    bool null_ = false;                     \
    if (auto e_ = isNull(v, &null_)) return e_; \
    if (null_) return simdjson::SUCCESS;    \
  } while (0)

error_code readString(od::value v, std::string* out) {
  NULL_LEAVES_ZERO(v);
  std::string_view s;
  if (auto e = v.get_string().get(s)) return e;
  // Copies out of the parser's memory, which the next document overwrites, and reuses the capacity
  // out already has.
  out->assign(s.data(), s.size());
  return simdjson::SUCCESS;
}

error_code readDouble(od::value v, double* out) {
  NULL_LEAVES_ZERO(v);
  return v.get_double().get(*out);
}

template <class T>
error_code readSigned(od::value v, T* out) {
  NULL_LEAVES_ZERO(v);
  int64_t x;
  if (auto e = v.get_int64().get(x)) return e;
  // Both present uses, "ts" and "calls", read into int64_t, where this test cannot fail; it
  // matters for a narrower T.
  if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
    return simdjson::NUMBER_OUT_OF_RANGE;
  }
  *out = static_cast<T>(x);
  return simdjson::SUCCESS;
}

// A value too large for the field is an error and not a wrapped number: 300 for the one-byte "wp"
// fails the trace instead of being stored as 44. Negative numbers already fail in get_uint64.
template <class T>
error_code readUnsigned(od::value v, T* out) {
  NULL_LEAVES_ZERO(v);
  uint64_t x;
  if (auto e = v.get_uint64().get(x)) return e;
  if (x > std::numeric_limits<T>::max()) return simdjson::NUMBER_OUT_OF_RANGE;
  *out = static_cast<T>(x);
  return simdjson::SUCCESS;
}

// An optional counter: null leaves it absent, a number makes it present.
error_code readCounter(od::value v, std::optional<uint16_t>* out) {
  NULL_LEAVES_ZERO(v);
  // Read into a local first, so a number out of range does not make the counter present.
  uint16_t x = 0;
  if (auto e = readUnsigned(v, &x)) return e;
  *out = x;
  return simdjson::SUCCESS;
}

// Clears an element for reuse, keeping the capacity of its strings. Backtraces are left to the
// element's reader, which reuses their frames too and clears them when "bt" is absent.
void resetItem(Mark& m) { m.Name.clear(), m.T = 0; }
void resetItem(Error& e) { e.Type.clear(), e.Msg.clear(), e.T = 0; }
void resetItem(Frame& f) { f.File.clear(), f.Line = 0; }
// The fingerprint has to go as well: no JSON key overwrites it, so a reused element would carry
// the one belonging to its former SQL.
void resetItem(Query& q) {
  q.SQL.clear(), q.Fingerprint.clear(), q.Ms = q.T = 0, q.Rows = 0, q.Source = 0;
}
void resetItem(HTTP& h) { h.URL.clear(), h.Ms = h.T = 0, h.Status = 0; }
void resetItem(Component& c) {
  c.Name.clear(), c.Ms = 0, c.InclNs = c.SelfNs = 0, c.Calls = 0, c.Pct = 0;
}

// Reads the objects of arr: the first cap into *list, the rest into one scratch element, which
// checks them as strictly, counted in *cut (null when there is no cap). Elements left from the
// previous trace are reused, so that after warm-up only strings longer than before allocate.
// readOne(value, element, kept) reads one.
template <class T, class ReadOne>
error_code readArray(od::array& arr, size_t cap, std::vector<T>* list, int64_t* cut,
                     ReadOne readOne) {
  // n counts the kept elements and stops at cap. With a cap of 500 and 503 elements, n ends at 500
  // and over at 3.
  size_t n = 0;
  int64_t over = 0;
  T skipped;
  for (auto elem : arr) {
    od::value item;
    if (auto e = elem.get(item)) return e;
    T* dst = &skipped;
    if (n == cap) {
      ++over;
    } else {
      // The list grows only past the elements left from earlier traces. The address is taken after
      // the growth, which may move the whole vector.
      if (n == list->size()) list->emplace_back();
      dst = &(*list)[n++];
    }
    // The readers set only the keys they meet, so without this a missing key would show the value
    // of the element's previous use.
    resetItem(*dst);
    if (auto e = readOne(item, dst, dst != &skipped)) {
      // Cuts off the leftovers of an earlier trace on failure too; the element that failed stays,
      // partly read.
      list->resize(n);
      return e;
    }
  }
  // Drops leftovers when this array is shorter than the one before it.
  list->resize(n);
  if (cut != nullptr) *cut = over;
  return simdjson::SUCCESS;
}

// Reads an array of objects into *list as readArray does (cut not null); null leaves it empty.
template <class T, class ReadOne>
error_code readList(od::value v, size_t cap, std::vector<T>* list, int64_t* cut, ReadOne readOne) {
  *cut = 0;
  bool null = false;
  if (auto e = isNull(v, &null)) return e;
  if (null) {
    // The caller has already marked this list as present, so clearLists will pass over it; the old
    // elements must go here.
    list->clear();
    return simdjson::SUCCESS;
  }
  od::array arr;
  // On a value that is not an array the old elements remain in the list; TraceDecoder::Decode
  // empties the trace after any error.
  if (auto e = v.get_array().get(arr)) return e;
  return readArray(arr, cap, list, cut, readOne);
}

// readOne of a list whose elements hold no list of their own.
template <class T>
auto flat(error_code (*read)(od::value, T*)) {
  // Drops the kept flag, which matters only to elements that have backtraces.
  return [read](od::value v, T* x, bool) { return read(v, x); };
}

// readOne of queries and HTTP calls: a kept element adds the frames cut from its backtrace to
// t's count.
template <class T>
auto withFrames(error_code (*read)(od::value, T*, int64_t*), Trace* t) {
  // t is captured by pointer and must outlive the returned reader. An element beyond the cap
  // passes null, so its missing frames are not counted on top of the element itself.
  return [read, t](od::value v, T* x, bool kept) {
    return read(v, x, kept ? &t->Cut.Frames : nullptr);
  };
}

// Iterates the members of an object, calling onField(key, value) for each; null is an empty
// object.
template <class OnField>
error_code forEachField(od::value v, OnField onField) {
  // The document is read strictly forward. onField may leave a value unread, as the readers do for
  // keys they do not know; the iterator then skips it before the next member.
  NULL_LEAVES_ZERO(v);
  od::object obj;
  if (auto e = v.get_object().get(obj)) return e;
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    od::value value;
    if (auto e = field.value().get(value)) return e;
    if (auto e = onField(key, value)) return e;
  }
  return simdjson::SUCCESS;
}

error_code readFrame(od::value v, Frame* f) {
  return forEachField(v, [f](std::string_view k, od::value& val) -> error_code {
    if (k == "f") return readString(val, &f->File);
    if (k == "l") return readUnsigned(val, &f->Line);
    return simdjson::SUCCESS;
  });
}

// framesCut, when not null, adds the frames left out beyond the cap (null: a skipped element's
// frames, which count with the element).
error_code readFrames(od::value v, std::vector<Frame>* bt, int64_t* framesCut) {
  // A local count is needed because readList sets its counter to zero, while framesCut sums over
  // the whole trace. Backtraces of 20 and 18 frames with a cap of 16 add 4 and 2, giving 6.
  int64_t cut = 0;
  auto e = readList(v, kChildCaps.Frames, bt, &cut, flat(readFrame));
  if (framesCut != nullptr) *framesCut += cut;
  return e;
}

error_code readMark(od::value v, Mark* m) {
  return forEachField(v, [m](std::string_view k, od::value& val) -> error_code {
    if (k == "n") return readString(val, &m->Name);
    if (k == "t") return readDouble(val, &m->T);
    return simdjson::SUCCESS;
  });
}

error_code readError(od::value v, Error* er) {
  return forEachField(v, [er](std::string_view k, od::value& val) -> error_code {
    if (k == "type") return readString(val, &er->Type);
    if (k == "msg") return readString(val, &er->Msg);
    if (k == "t") return readDouble(val, &er->T);
    return simdjson::SUCCESS;
  });
}

error_code readQuery(od::value v, Query* q, int64_t* framesCut) {
  // Tells whether this object had a "bt" key. The element may be a reused one, and resetItem left
  // its old frames in place.
  bool bt = false;
  auto e = forEachField(v, [&](std::string_view k, od::value& val) -> error_code {
    if (k == "sql") return readString(val, &q->SQL);
    if (k == "ms") return readDouble(val, &q->Ms);
    if (k == "t") return readDouble(val, &q->T);
    if (k == "rows") return readUnsigned(val, &q->Rows);
    if (k == "src") return readUnsigned(val, &q->Source);
    // The comma expression sets the flag before the read. A null "bt" counts as present too, and
    // readList then empties the frames itself.
    if (k == "bt") return bt = true, readFrames(val, &q->BT, framesCut);
    return simdjson::SUCCESS;
  });
  // Also reached when the whole element is null, as forEachField then calls nothing and bt is
  // still false.
  if (!bt) q->BT.clear();
  return e;
}

error_code readHTTP(od::value v, HTTP* h, int64_t* framesCut) {
  bool bt = false;
  auto e = forEachField(v, [&](std::string_view k, od::value& val) -> error_code {
    if (k == "url") return readString(val, &h->URL);
    if (k == "ms") return readDouble(val, &h->Ms);
    if (k == "status") return readUnsigned(val, &h->Status);
    if (k == "t") return readDouble(val, &h->T);
    if (k == "bt") return bt = true, readFrames(val, &h->BT, framesCut);
    return simdjson::SUCCESS;
  });
  // As in readQuery, frames from the element's previous use are removed when the object brought
  // none.
  if (!bt) h->BT.clear();
  return e;
}

// The six standard keys, then the millisecond aliases "incl_ms" and "self_ms", which only fill
// what the standard keys left at zero.
error_code readComponent(od::value v, Component* c) {
  // The aliases are held back until the object has been read to its end, so the order of its keys
  // does not affect the result.
  bool has_incl = false, has_self = false;
  double incl_ms = 0, self_ms = 0;
  auto e = forEachField(v, [&](std::string_view k, od::value& val) -> error_code {
    if (k == "name") return readString(val, &c->Name);
    if (k == "ms") return readDouble(val, &c->Ms);
    if (k == "incl_ns") return readUnsigned(val, &c->InclNs);
    if (k == "self_ns") return readUnsigned(val, &c->SelfNs);
    if (k == "calls") return readSigned(val, &c->Calls);
    if (k == "pct") return readDouble(val, &c->Pct);
    if (k == "incl_ms") {
      bool null = false;
      if (auto e2 = isNull(val, &null)) return e2;
      // A null alias counts as absent; readDouble alone would leave 0 and hide the difference.
      has_incl = !null;
      return readDouble(val, &incl_ms);
    }
    if (k == "self_ms") {
      bool null = false;
      if (auto e2 = isNull(val, &null)) return e2;
      has_self = !null;
      return readDouble(val, &self_ms);
    }
    return simdjson::SUCCESS;
  });
  if (e) return e;
  // Applies only when both inclusive fields are zero: "incl_ms": 1.5 then gives Ms 1.5 and InclNs
  // 1500000, while with "ms": 2 in the same object the alias is ignored.
  if (has_incl && c->Ms == 0 && c->InclNs == 0) {
    c->Ms = incl_ms;
    c->InclNs = msToNs(incl_ms);
  }
  // Decided apart from the inclusive time, so a component can take one value from its standard key
  // and the other from its alias.
  if (has_self && c->SelfNs == 0) c->SelfNs = msToNs(self_ms);
  return simdjson::SUCCESS;
}

}  // namespace

namespace {

// Clears every field but the lists, keeping string capacity; the decoder clears the lists the
// input does not mention, and reuses the elements of those it does.
void resetScalars(Trace* t) {
  // Needed before each decode into a reused trace, because keys missing from the input leave their
  // fields untouched. A field added to Trace has to be reset here as well.
  t->Ts = 0, t->UID = 0, t->PID = 0, t->RID = 0;
  t->ID.clear(), t->Host.clear(), t->Method.clear(), t->URI.clear(), t->URIFp.clear();
  t->Status = 0;
  t->DurationMs = t->CPUUserMs = t->CPUSysMs = t->MemoryMB = 0;
  t->WP = 0;
  t->App.clear();
  t->Profiled = 0;
  t->Docroot.clear(), t->SiteID.clear();
  t->N1 = 0;
  t->Level.clear(), t->PhpVer.clear();
  t->DBCount.reset(), t->HTTPCount.reset(), t->FileCount.reset(), t->RedisCount.reset();
  t->DBMs = t->HTTPMs = t->FileMs = t->RedisMs = 0;
  // Cut.Frames is only ever added to while reading, so it must start from zero.
  t->Cut = {};
}

// The lists of a trace, as bits of the set of lists an input object carried.
enum ListBit : unsigned { kMarks = 1, kErrors = 2, kQueries = 4, kHTTPCalls = 8, kComponents = 16 };

// keep holds ListBit flags: 5 (kMarks | kQueries) leaves those two lists alone and clears the
// other three.
void clearLists(Trace* t, unsigned keep) {
  if (!(keep & kMarks)) t->Marks.clear();
  if (!(keep & kErrors)) t->Errors.clear();
  if (!(keep & kQueries)) t->Queries.clear();
  if (!(keep & kHTTPCalls)) t->HTTPCalls.clear();
  if (!(keep & kComponents)) t->Components.clear();
}

void resetTrace(Trace* t) {
  resetScalars(t);
  clearLists(t, 0);
}

// Sends one top-level key to its reader, picking by length first so that only a few names are
// compared. A new key must stand under the case of its own length; elsewhere it never matches and
// is ignored without an error.
error_code readTraceField(std::string_view k, od::value& v, Trace* t, unsigned* lists) {
  switch (k.size()) {
    case 2:
      if (k == "ts") return readSigned(v, &t->Ts);
      if (k == "id") return readString(v, &t->ID);
      if (k == "wp") return readUnsigned(v, &t->WP);
      if (k == "n1") return readUnsigned(v, &t->N1);
      break;
    case 3:
      if (k == "uid") return readUnsigned(v, &t->UID);
      if (k == "pid") return readUnsigned(v, &t->PID);
      if (k == "rid") return readUnsigned(v, &t->RID);
      if (k == "uri") return readString(v, &t->URI);
      if (k == "app") return readString(v, &t->App);
      break;
    case 4:
      if (k == "host") return readString(v, &t->Host);
      break;
    case 5:
      if (k == "level") return readString(v, &t->Level);
      if (k == "db_ms") return readDouble(v, &t->DBMs);
      if (k == "marks") {
        // The bit is set before the list is read and also for a null value. From here on readList
        // is responsible for the list's contents, and clearLists leaves it alone.
        return *lists |= kMarks,
               readList(v, kChildCaps.Marks, &t->Marks, &t->Cut.Marks, flat(readMark));
      }
      break;
    case 6:
      if (k == "method") return readString(v, &t->Method);
      if (k == "uri_fp") return readString(v, &t->URIFp);
      if (k == "status") return readUnsigned(v, &t->Status);
      if (k == "errors") {
        return *lists |= kErrors,
               readList(v, kChildCaps.Errors, &t->Errors, &t->Cut.Errors, flat(readError));
      }
      break;
    case 7:
      if (k == "docroot") return readString(v, &t->Docroot);
      if (k == "site_id") return readString(v, &t->SiteID);
      if (k == "php_ver") return readString(v, &t->PhpVer);
      if (k == "http_ms") return readDouble(v, &t->HTTPMs);
      if (k == "file_ms") return readDouble(v, &t->FileMs);
      if (k == "queries") {
        // Besides Cut.Queries this can raise Cut.Frames, which queries and HTTP calls share.
        return *lists |= kQueries, readList(v, kChildCaps.Queries, &t->Queries,
                                            &t->Cut.Queries, withFrames(readQuery, t));
      }
      break;
    case 8:
      if (k == "profiled") return readUnsigned(v, &t->Profiled);
      if (k == "db_count") return readCounter(v, &t->DBCount);
      if (k == "redis_ms") return readDouble(v, &t->RedisMs);
      break;
    case 10:
      if (k == "cpu_sys_ms") return readDouble(v, &t->CPUSysMs);
      if (k == "file_count") return readCounter(v, &t->FileCount);
      if (k == "http_calls") {
        return *lists |= kHTTPCalls, readList(v, kChildCaps.HTTPCalls, &t->HTTPCalls,
                                              &t->Cut.HTTPCalls, withFrames(readHTTP, t));
      }
      if (k == "components") {
        return *lists |= kComponents, readList(v, kChildCaps.Components, &t->Components,
                                               &t->Cut.Components, flat(readComponent));
      }
      if (k == "http_count") return readCounter(v, &t->HTTPCount);
      break;
    case 11:
      if (k == "duration_ms") return readDouble(v, &t->DurationMs);
      if (k == "cpu_user_ms") return readDouble(v, &t->CPUUserMs);
      if (k == "redis_count") return readCounter(v, &t->RedisCount);
      break;
    case 14:
      if (k == "memory_peak_mb") return readDouble(v, &t->MemoryMB);
      break;
    default:
      break;
  }
  return simdjson::SUCCESS;  // unknown keys are ignored
}

// Replaces every byte that is not part of valid UTF-8 with U+FFFD, as JSON readers that accept
// such input do; the extension passes PHP strings through, and PHP strings are bytes.
std::string sanitizeUTF8(std::string_view s) {
  std::string out;
  // U+FFFD takes three bytes, so replacing a single byte adds two; the 16 spare bytes cover eight
  // such replacements before the string has to grow.
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    // Added to i for both outcomes, so DecodeUTF8 has to set it to at least 1 on failure too, or
    // the loop would stand still.
    size_t len;
    if (base::DecodeUTF8(s, i, len) < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

// Parser and buffer are kept from one call to the next to save allocations. Both are overwritten
// by each decode, so one decoder must not serve two threads at once.
struct TraceDecoder::Impl {
  od::parser parser;
  std::string buf;  // the input copied with the padding simdjson reads ahead into

  error_code decode(std::string_view json, Trace* out) {
    const size_t need = json.size() + simdjson::SIMDJSON_PADDING;
    // The buffer only grows, so it may be longer than this input; iterate is therefore given the
    // text's length and the buffer's size separately.
    if (buf.size() < need) buf.resize(need);
    std::memcpy(buf.data(), json.data(), json.size());
    // Bytes of a longer earlier input may still lie behind the text; zeros replace them within the
    // padding.
    std::memset(buf.data() + json.size(), 0, simdjson::SIMDJSON_PADDING);
    od::document doc;
    if (auto e = parser.iterate(buf.data(), json.size(), buf.size()).get(doc)) return e;
    od::object obj;
    // A root that is not an object, null included, is an error, unlike null inside the trace.
    if (auto e = doc.get_object().get(obj)) return e;
    // The lists are left alone here so that their elements can be reused; until clearLists runs
    // below, out may still hold lists of the previous trace.
    resetScalars(out);
    unsigned lists = 0;
    for (auto field : obj) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return e;
      od::value value;
      if (auto e = field.value().get(value)) return e;
      if (auto e = readTraceField(key, value, out, &lists)) return e;
    }
    clearLists(out, lists);
    // A second value after the object ("{...}{...}") makes the line invalid as a whole.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return simdjson::TRAILING_CONTENT;
    return simdjson::SUCCESS;
  }
};

TraceDecoder::TraceDecoder() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, as the destructor of unique_ptr requires.
TraceDecoder::~TraceDecoder() = default;

// Gives up the memory grown for large inputs; the new Impl starts small and the decoder stays
// usable.
void TraceDecoder::ReleaseMemory() { impl_ = std::make_unique<Impl>(); }

base::Status TraceDecoder::Decode(std::string_view json, Trace* out) {
  error_code e = impl_->decode(json, out);
  // iterate checks the encoding before a field is read, so the retry starts clean, and only input
  // with bad bytes pays for the second copy. If the retry fails, its error is the one reported.
  if (e == simdjson::UTF8_ERROR) e = impl_->decode(sanitizeUTF8(json), out);
  if (e) {
    // After a failure out is an empty trace, not one filled up to the point of the error.
    resetTrace(out);
    return base::Error(std::string("decode trace: ") + simdjson::error_message(e));
  }
  return base::OkStatus();
}

base::Result<Trace> DecodeTraceJSON(std::string_view json) {
  // Builds a parser and a buffer for this one call; for many lines a TraceDecoder that is kept
  // reuses them.
  TraceDecoder d;
  Trace t;
  if (auto st = d.Decode(json, &t); !st) return std::move(st).Err();
  return t;
}

bool IsBlankJSONLLine(std::string_view line) {
  for (char c : line) {
    // These four are all the whitespace JSON knows. An empty line has none of them and is blank as
    // well.
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

namespace {

// The bare array, used for the "bt" member and by AppendFramesJSON.
void writeFrameArray(base::JsonWriter& w, const std::vector<Frame>& bt) {
  w.BeginArray();
  for (const Frame& f : bt) {
    w.BeginObject();
    w.Key("f"), w.String(f.File);
    w.Key("l"), w.Uint(f.Line);
    w.EndObject();
  }
  w.EndArray();
}

void writeFrames(base::JsonWriter& w, const std::vector<Frame>& bt) {
  w.Key("bt");
  writeFrameArray(w, bt);
}

void writeComponentArray(base::JsonWriter& w, const std::vector<Component>& list) {
  w.BeginArray();
  for (const Component& c : list) {
    w.BeginObject();
    w.Key("name"), w.String(c.Name);
    w.Key("ms"), w.Float(c.Ms);
    // The comma makes key and value one statement under the if; split by a semicolon, the value
    // would be written without its key.
    if (c.InclNs != 0) w.Key("incl_ns"), w.Uint(c.InclNs);
    if (c.SelfNs != 0) w.Key("self_ns"), w.Uint(c.SelfNs);
    w.Key("calls"), w.Int(c.Calls);
    w.Key("pct"), w.Float(c.Pct);
    w.EndObject();
  }
  w.EndArray();
}

void writeCounter(base::JsonWriter& w, const char* key, const std::optional<uint16_t>& c) {
  // A present 0 is written and only an absent counter is left out, so decoding gives back the same
  // distinction.
  if (c.has_value()) w.Key(key), w.Uint(*c);
}

void writeNonZero(base::JsonWriter& w, const char* key, double v) {
  // Leaving out a zero loses nothing, since the decoder resets the field to 0 before it reads.
  if (v != 0) w.Key(key), w.Float(v);
}

void writeNonEmpty(base::JsonWriter& w, const char* key, const std::string& v) {
  if (!v.empty()) w.Key(key), w.String(v);
}

}  // namespace

// Appends one object after whatever out already holds. The keys must stay equal to those in
// readTraceField and the element readers, or a trace would not survive a round trip. Cut and the
// query fingerprints are not written; the cut counts have their own form in AppendCutCountsJSON.
void AppendTraceJSON(std::string& out, const Trace& t) {
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("ts"), w.Int(t.Ts);
  w.Key("uid"), w.Uint(t.UID);
  w.Key("pid"), w.Uint(t.PID);
  w.Key("rid"), w.Uint(t.RID);
  w.Key("id"), w.String(t.ID);
  w.Key("host"), w.String(t.Host);
  w.Key("method"), w.String(t.Method);
  w.Key("uri"), w.String(t.URI);
  writeNonEmpty(w, "uri_fp", t.URIFp);
  w.Key("status"), w.Uint(t.Status);
  w.Key("duration_ms"), w.Float(t.DurationMs);
  w.Key("cpu_user_ms"), w.Float(t.CPUUserMs);
  w.Key("cpu_sys_ms"), w.Float(t.CPUSysMs);
  w.Key("memory_peak_mb"), w.Float(t.MemoryMB);
  w.Key("wp"), w.Uint(t.WP);
  writeNonEmpty(w, "app", t.App);
  w.Key("profiled"), w.Uint(t.Profiled);
  writeNonEmpty(w, "docroot", t.Docroot);
  writeNonEmpty(w, "site_id", t.SiteID);
  if (t.N1 != 0) w.Key("n1"), w.Uint(t.N1);
  // Written even when empty, unlike the optional strings around it.
  w.Key("level"), w.String(t.Level);
  writeNonEmpty(w, "php_ver", t.PhpVer);
  writeCounter(w, "db_count", t.DBCount);
  writeNonZero(w, "db_ms", t.DBMs);
  writeCounter(w, "http_count", t.HTTPCount);
  writeNonZero(w, "http_ms", t.HTTPMs);
  writeCounter(w, "file_count", t.FileCount);
  writeNonZero(w, "file_ms", t.FileMs);
  writeCounter(w, "redis_count", t.RedisCount);
  writeNonZero(w, "redis_ms", t.RedisMs);
  // An empty list is left out altogether; on decoding, clearLists empties the lists whose key did
  // not appear.
  if (!t.Marks.empty()) {
    w.Key("marks");
    w.BeginArray();
    for (const Mark& m : t.Marks) {
      w.BeginObject();
      w.Key("n"), w.String(m.Name);
      w.Key("t"), w.Float(m.T);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!t.Errors.empty()) {
    w.Key("errors");
    w.BeginArray();
    for (const Error& e : t.Errors) {
      w.BeginObject();
      w.Key("type"), w.String(e.Type);
      w.Key("msg"), w.String(e.Msg);
      w.Key("t"), w.Float(e.T);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!t.Queries.empty()) {
    w.Key("queries");
    w.BeginArray();
    for (const Query& q : t.Queries) {
      w.BeginObject();
      w.Key("sql"), w.String(q.SQL);
      w.Key("ms"), w.Float(q.Ms);
      w.Key("t"), w.Float(q.T);
      // An omitted "rows" reads back as 0 because resetItem clears it, while "src" is written for
      // 0 too.
      if (q.Rows != 0) w.Key("rows"), w.Uint(q.Rows);
      w.Key("src"), w.Uint(q.Source);
      if (!q.BT.empty()) writeFrames(w, q.BT);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!t.HTTPCalls.empty()) {
    w.Key("http_calls");
    w.BeginArray();
    for (const HTTP& h : t.HTTPCalls) {
      w.BeginObject();
      w.Key("url"), w.String(h.URL);
      w.Key("ms"), w.Float(h.Ms);
      w.Key("status"), w.Uint(h.Status);
      w.Key("t"), w.Float(h.T);
      if (!h.BT.empty()) writeFrames(w, h.BT);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!t.Components.empty()) {
    w.Key("components");
    // Same element form as AppendComponentsJSON, so readComponent reads both.
    writeComponentArray(w, t.Components);
  }
  w.EndObject();
}

std::string EncodeTraceJSON(const Trace& t) {
  std::string s;
  AppendTraceJSON(s, t);
  return s;
}

// An empty list gives "[]" here, whereas AppendTraceJSON leaves the member out.
void AppendComponentsJSON(std::string& out, const std::vector<Component>& list) {
  base::JsonWriter w(out);
  writeComponentArray(w, list);
}

void AppendFramesJSON(std::string& out, const std::vector<Frame>& bt) {
  base::JsonWriter w(out);
  writeFrameArray(w, bt);
}

namespace {

// The keys of the cut counts' JSON form: the trace's own list keys, then "frames".
constexpr std::pair<std::string_view, int64_t CutCounts::*> kCutKeys[] = {
    {"marks", &CutCounts::Marks},           {"errors", &CutCounts::Errors},
    {"queries", &CutCounts::Queries},       {"http_calls", &CutCounts::HTTPCalls},
    {"components", &CutCounts::Components}, {"frames", &CutCounts::Frames},
};

// Parses json as one whole document and reads its root with readRoot(doc); trailing content
// makes the text invalid as a whole. what names the text in the error.
template <class ReadRoot>
base::Status decodeWhole(std::string_view json, std::string_view what, ReadRoot readRoot) {
  // Copied because simdjson reads past the end of the text and needs allocated padding there,
  // which a string_view does not promise.
  std::string buf(json);
  buf.append(simdjson::SIMDJSON_PADDING, '\0');
  od::parser parser;
  auto decode = [&]() -> error_code {
    od::document doc;
    if (auto e = parser.iterate(buf.data(), json.size(), buf.size()).get(doc)) return e;
    // readRoot has to consume the root to its end; otherwise the position test below would take
    // the rest of the root for trailing content.
    if (auto e = readRoot(doc)) return e;
    const bool at_end = doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
    return at_end ? simdjson::SUCCESS : simdjson::TRAILING_CONTENT;
  };
  // Values already stored by readRoot are not undone on failure, so the callers return the error
  // and discard their partial result.
  if (error_code e = decode()) {
    return base::Error(fmt::format("decode {}: {}", what, simdjson::error_message(e)));
  }
  return base::OkStatus();
}

}  // namespace

void AppendCutCountsJSON(std::string& out, const CutCounts& cut) {
  base::JsonWriter w(out);
  w.BeginObject();
  for (const auto& [key, field] : kCutKeys) {
    // Zero counts are left out, so a trace that lost nothing gives "{}".
    if (cut.*field != 0) w.Key(key), w.Int(cut.*field);
  }
  w.EndObject();
}

base::Result<CutCounts> DecodeCutCountsJSON(std::string_view json) {
  CutCounts cut;
  auto st = decodeWhole(json, "cut counts", [&](od::document& doc) -> error_code {
    od::object obj;
    if (auto e = doc.get_object().get(obj)) return e;
    for (auto field : obj) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return e;
      od::value value;
      if (auto e = field.value().get(value)) return e;
      for (const auto& [name, member] : kCutKeys) {
        // A key that matches no name leaves its value unread, and the iterator skips it.
        if (key != name) continue;
        uint64_t n = 0;
        // Reading as unsigned rejects negative counts; null leaves n at 0.
        if (auto e = readUnsigned(value, &n)) return e;
        // The counts are signed, so a value above the int64_t maximum would turn negative in the
        // cast below.
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return simdjson::NUMBER_OUT_OF_RANGE;
        }
        cut.*member = static_cast<int64_t>(n);
      }
    }
    return simdjson::SUCCESS;
  });
  if (!st) return st.Err();
  return cut;
}

base::Result<std::vector<Component>> DecodeComponentsJSON(std::string_view json) {
  std::vector<Component> list;
  auto st = decodeWhole(json, "components", [&](od::document& doc) -> error_code {
    // The root is read through the document itself: a root value is not a nested one.
    bool null = false;
    if (auto e = doc.is_null().get(null)) return e;
    // A root null gives an empty list, as a null list inside a trace does.
    if (null) return simdjson::SUCCESS;
    od::array arr;
    if (auto e = doc.get_array().get(arr)) return e;
    // SIZE_MAX means no cap, so nothing is skipped and no cut counter is needed.
    return readArray(arr, SIZE_MAX, &list, nullptr, flat(readComponent));
  });
  if (!st) return st.Err();
  return list;
}

}  // namespace intake
