// Protobuf wire encoding by hand (varints, length-delimited fields, fixed64 times) and the OTLP
// JSON mapping (lowerCamelCase keys, hex ids, integer enums, 64-bit integers as strings).
#include "otlp/encode.h"

#include <simdjson.h>

#include <cstring>

#include "base/json_writer.h"
#include "base/text.h"
#include "base/quote.h"
#include "base/version.h"

namespace otlp {

namespace {

// Serializes a SpanBatch as an OTLP trace export request, in protobuf or JSON, and reads the
// partial-success part of the reply in either form. Both encoders walk the batch in the same
// order: each resource with its attributes, one scope naming this collector, then the spans with
// their events. Spans and events hold index ranges rather than their own lists, so every lookup of
// attributes or events goes back through the batch. The protobuf side builds nested messages in
// place in the output string and patches each length once the message is complete.
constexpr std::string_view kScopeName = "vembra-collector";

// Wire types.
constexpr uint32_t kVarint = 0, kFixed64 = 1, kLen = 2;

bool validUTF8(std::string_view s) {
  size_t i = 0;
  // Plain ASCII, the usual case, eight bytes at a time.
  while (i + 8 <= s.size()) {
    // The mask tests the top bit of all eight bytes at once. On a hit i stays at the start of the
    // block, and the loop below rechecks it byte by byte, as it does a tail shorter than eight
    // bytes.
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    size_t len = 1;
    if (base::DecodeUTF8(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

// Each byte that fails to decode becomes one U+FFFD (three bytes) and the scan moves on by a
// single byte, so valid text after a bad byte is kept. Two bad bytes between "a" and "b" give 1 +
// 3 + 3 + 1 = 8 bytes of output.
std::string repairedUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (base::DecodeUTF8(s, i, len) < 0) {
      out.append("\xEF\xBF\xBD");
      i += 1;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

class pbWriter {
 public:
  explicit pbWriter(std::string& out) : out_(out) {}

  // Writes seven bits per byte, lowest group first, with the top bit set on all but the last byte.
  // 300 becomes 0xAC 0x02. A 64-bit value needs at most ten bytes, which is the size of buf.
  void varint(uint64_t v) {
    char buf[10];
    size_t n = 0;
    while (v >= 0x80) {
      buf[n++] = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    buf[n++] = static_cast<char>(v);
    out_.append(buf, n);
  }
  void tag(uint32_t field, uint32_t wire) { varint(field << 3 | wire); }
  // Zero is left out because a proto3 reader takes a missing number as zero. Where presence itself
  // matters, as in a value's oneof, callers use tag and varint directly.
  void uintField(uint32_t field, uint64_t v) {
    if (v == 0) return;
    tag(field, kVarint), varint(v);
  }
  void fixed64(uint32_t field, uint64_t v) {
    tag(field, kFixed64);
    char buf[8];
    // Fixed64 is little-endian on the wire; shifting the bytes out gives that order on any host.
    for (int i = 0; i < 8; i++, v >>= 8) buf[i] = static_cast<char>(v & 0xff);
    out_.append(buf, 8);
  }
  void bytes(uint32_t field, const uint8_t* p, size_t n) {
    tag(field, kLen), varint(n);
    out_.append(reinterpret_cast<const char*>(p), n);
  }
  // Protobuf strings must be valid UTF-8, so bad input is repaired, and the length written is that
  // of the repaired copy. With always set, an empty string is still written as a zero-length
  // field.
  void text(uint32_t field, std::string_view s, bool always = false) {
    if (s.empty() && !always) return;
    if (validUTF8(s)) {
      tag(field, kLen), varint(s.size()), out_.append(s);
    } else {
      const std::string r = repairedUTF8(s);
      tag(field, kLen), varint(r.size()), out_.append(r);
    }
  }
  // A nested message: begin returns where its length goes; end writes the length, moving the
  // message up when it needs more than the one byte kept for it.
  size_t begin(uint32_t field) {
    tag(field, kLen);
    out_.push_back('\0');
    return out_.size();
  }
  // Messages must be closed innermost first: growing a length shifts everything after it, which
  // leaves the offsets of enclosing messages valid but would spoil that of an inner one still
  // open.
  void end(size_t start) {
    const size_t len = out_.size() - start;
    if (len < 0x80) {
      out_[start - 1] = static_cast<char>(len);
      return;
    }
    char buf[10];
    size_t n = 0;
    for (uint64_t v = len; ; v >>= 7) {
      buf[n++] = static_cast<char>(v >= 0x80 ? (v & 0x7f) | 0x80 : v);
      if (v < 0x80) break;
    }
    // One byte is already reserved, so only n - 1 are inserted. A length of 200 encodes as 0xC8
    // 0x01: one byte is inserted and both are copied from start - 1 on.
    out_.insert(start, n - 1, '\0');
    std::memcpy(out_.data() + start - 1, buf, n);
  }

 private:
  std::string& out_;
};

// One KeyValue as field number field: attributes are 1 in Resource, 9 in Span, 3 in Event.
void pbAttributes(pbWriter& w, uint32_t field, std::span<const Attribute> attrs) {
  for (const Attribute& a : attrs) {
    const size_t kv = w.begin(field);
    w.text(1, a.key, true);
    const size_t any = w.begin(2);
    // The value is a oneof, so its field is written even for false, 0 or an empty string; leaving
    // it out would turn the attribute into one with no value.
    switch (a.value.kind) {
      case Value::Kind::kString: w.text(1, a.value.s, true); break;
      case Value::Kind::kBool: w.tag(2, kVarint), w.varint(a.value.b ? 1 : 0); break;
      // A negative integer is sent as its 64-bit two's complement, so -1 takes ten bytes.
      case Value::Kind::kInt: w.tag(3, kVarint), w.varint(static_cast<uint64_t>(a.value.i)); break;
      case Value::Kind::kDouble: {
        uint64_t bits;
        std::memcpy(&bits, &a.value.d, 8);
        w.fixed64(4, bits);
        break;
      }
    }
    w.end(any);
    w.end(kv);
  }
}

void pbSpan(pbWriter& w, const SpanBatch& b, const Span& s) {
  const size_t sp = w.begin(2);  // ScopeSpans.spans
  w.bytes(1, s.traceID.data(), s.traceID.size());
  w.bytes(2, s.spanID.data(), s.spanID.size());
  // Without a parent the field is absent, which is how OTLP marks a root span.
  if (s.hasParent) w.bytes(4, s.parentID.data(), s.parentID.size());
  w.text(5, s.name, true);
  w.uintField(6, static_cast<uint64_t>(s.kind));
  w.fixed64(7, s.startUnixNano);
  w.fixed64(8, s.endUnixNano);
  pbAttributes(w, 9, b.Attributes(s.attributes));
  for (const Event& e : b.Events(s.events)) {
    const size_t ev = w.begin(11);
    w.fixed64(1, e.timeUnixNano);
    w.text(2, e.name, true);
    pbAttributes(w, 3, b.Attributes(e.attributes));
    w.end(ev);
  }
  if (s.status != StatusCode::kUnset) {
    const size_t st = w.begin(15);
    w.uintField(3, static_cast<uint64_t>(s.status));
    w.end(st);
  }
  w.end(sp);
}

// Adds the surrounding quotes itself, because the JSON encoder passes the result to Raw as a
// finished value.
void hex(std::string& out, const uint8_t* p, size_t n) {
  out.push_back('"');
  base::AppendHex(out, p, n);
  out.push_back('"');
}

void jsonAttributes(base::JsonWriter& w, std::span<const Attribute> attrs) {
  w.BeginArray();
  for (const Attribute& a : attrs) {
    w.BeginObject();
    w.Key("key"), w.String(a.key);
    w.Key("value"), w.BeginObject();
    switch (a.value.kind) {
      case Value::Kind::kString: w.Key("stringValue"), w.String(a.value.s); break;
      case Value::Kind::kBool: w.Key("boolValue"), w.Bool(a.value.b); break;
      case Value::Kind::kInt: w.Key("intValue"), w.String(std::to_string(a.value.i)); break;
      case Value::Kind::kDouble: w.Key("doubleValue"), w.Float(a.value.d); break;
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

void EncodeProtobuf(const SpanBatch& batch, std::string& out) {
  pbWriter w(out);
  for (const ResourceSpans& r : batch.Resources()) {
    const size_t rs = w.begin(1);  // ExportTraceServiceRequest.resource_spans
    const size_t res = w.begin(1);  // ResourceSpans.resource
    pbAttributes(w, 1, batch.Attributes(r.resource));
    w.end(res);
    const size_t ss = w.begin(2);  // ResourceSpans.scope_spans
    const size_t scope = w.begin(1);
    w.text(1, kScopeName);
    w.text(2, base::kVersion);
    w.end(scope);
    for (const Span& s : r.spans) pbSpan(w, batch, s);
    w.end(ss);
    w.end(rs);
  }
}

void EncodeJSON(const SpanBatch& batch, std::string& out) {
  base::JsonWriter w(out);
  // Scratch buffer shared by all ids, cleared before each use so its memory is reused.
  std::string id;
  w.BeginObject();
  w.Key("resourceSpans"), w.BeginArray();
  for (const ResourceSpans& r : batch.Resources()) {
    w.BeginObject();
    w.Key("resource"), w.BeginObject();
    w.Key("attributes"), jsonAttributes(w, batch.Attributes(r.resource));
    w.EndObject();
    w.Key("scopeSpans"), w.BeginArray(), w.BeginObject();
    w.Key("scope"), w.BeginObject();
    w.Key("name"), w.String(kScopeName);
    w.Key("version"), w.String(base::kVersion);
    w.EndObject();
    w.Key("spans"), w.BeginArray();
    for (const Span& s : r.spans) {
      w.BeginObject();
      id.clear(), hex(id, s.traceID.data(), s.traceID.size());
      w.Key("traceId"), w.Raw(id);
      id.clear(), hex(id, s.spanID.data(), s.spanID.size());
      w.Key("spanId"), w.Raw(id);
      if (s.hasParent) {
        id.clear(), hex(id, s.parentID.data(), s.parentID.size());
        w.Key("parentSpanId"), w.Raw(id);
      }
      w.Key("name"), w.String(s.name);
      w.Key("kind"), w.Int(static_cast<int>(s.kind));
      w.Key("startTimeUnixNano"), w.String(std::to_string(s.startUnixNano));
      w.Key("endTimeUnixNano"), w.String(std::to_string(s.endUnixNano));
      w.Key("attributes"), jsonAttributes(w, batch.Attributes(s.attributes));
      if (s.events.end > s.events.begin) {
        w.Key("events"), w.BeginArray();
        for (const Event& e : batch.Events(s.events)) {
          w.BeginObject();
          w.Key("timeUnixNano"), w.String(std::to_string(e.timeUnixNano));
          w.Key("name"), w.String(e.name);
          if (e.attributes.end > e.attributes.begin)
            w.Key("attributes"), jsonAttributes(w, batch.Attributes(e.attributes));
          w.EndObject();
        }
        w.EndArray();
      }
      if (s.status != StatusCode::kUnset) {
        w.Key("status"), w.BeginObject();
        w.Key("code"), w.Int(static_cast<int>(s.status));
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndArray();
    w.EndObject(), w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

namespace {

// Reads one varint at p; false when the input ends inside it or it is longer than ten bytes.
bool readVarint(std::string_view in, size_t& p, uint64_t& v) {
  v = 0;
  // Shifts run from 0 to 63, ten bytes at most; bits of the tenth byte beyond the 64th are
  // dropped.
  for (int shift = 0; shift < 70 && p < in.size(); shift += 7) {
    const auto b = static_cast<uint8_t>(in[p++]);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return true;
  }
  return false;
}

// Calls f(field, wire, varint value, length-delimited payload) for each field of a message;
// false when the message is malformed.
template <class F>
bool forEachField(std::string_view in, F&& f) {
  size_t p = 0;
  while (p < in.size()) {
    uint64_t key = 0, v = 0;
    if (!readVarint(in, p, key)) return false;
    const auto field = static_cast<uint32_t>(key >> 3), wire = static_cast<uint32_t>(key & 7);
    std::string_view payload;
    switch (wire) {
      case kVarint:
        if (!readVarint(in, p, v)) return false;
        break;
      case kFixed64:
        // p never exceeds in.size(), so the subtraction can't wrap. Fixed-width values are
        // skipped, and f gets 0 and an empty payload for them.
        if (in.size() - p < 8) return false;
        p += 8;
        break;
      case kLen:
        // Comparing v with the bytes left, rather than p + v with the size, keeps a huge length
        // from overflowing. For this wire type f receives the length as v.
        if (!readVarint(in, p, v) || v > in.size() - p) return false;
        payload = in.substr(p, v);
        p += v;
        break;
      case 5:
        if (in.size() - p < 4) return false;
        p += 4;
        break;
      // Other wire types, including the old group markers 3 and 4, make the whole message
      // malformed.
      default:
        return false;
    }
    // Fields are handed over as they are read, so f may already have run when a later field fails;
    // callers must drop what they collected on false.
    f(field, wire, v, payload);
  }
  return true;
}

}  // namespace

// Returns nullopt for a malformed body, a missing partial success and an empty one alike, so
// callers can't tell these apart.
std::optional<PartialSuccess> DecodePartialSuccess(std::string_view body, Protocol p) {
  PartialSuccess ps;
  bool present = false;
  if (p == Protocol::kProtobuf) {
    std::string_view inner;
    if (!forEachField(body, [&](uint32_t f, uint32_t wire, uint64_t, std::string_view pl) {
          // Only a view into body is kept here; the nested message is parsed in a second pass
          // below.
          if (f == 1 && wire == kLen) inner = pl, present = true;
        }))
      return std::nullopt;
    if (!present) return std::nullopt;
    if (!forEachField(inner, [&](uint32_t f, uint32_t wire, uint64_t v, std::string_view pl) {
          if (f == 1 && wire == kVarint) ps.rejectedSpans = static_cast<int64_t>(v);
          if (f == 2 && wire == kLen) ps.errorMessage = std::string(pl);
        }))
      return std::nullopt;
  } else {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    // A simdjson get returns an error code, so true means failure here and in the tests below.
    if (body.empty() || parser.parse(body.data(), body.size()).get(doc)) return std::nullopt;
    simdjson::dom::object o;
    if (doc["partialSuccess"].get_object().get(o)) return std::nullopt;
    present = true;
    simdjson::dom::element n;
    if (!o["rejectedSpans"].get(n)) {
      int64_t i = 0;
      std::string_view s;
      // The JSON mapping writes 64-bit integers as strings, but a plain number is accepted too. A
      // string with no leading number counts as 0.
      if (!n.get_int64().get(i)) {
        ps.rejectedSpans = i;
      } else if (!n.get_string().get(s)) {
        ps.rejectedSpans = std::strtoll(std::string(s).c_str(), nullptr, 10);
      }
    }
    std::string_view msg;
    // The text is copied because msg points into memory owned by the local parser. A missing or
    // non-string message leaves errorMessage empty without failing the decode.
    if (!o["errorMessage"].get_string().get(msg)) ps.errorMessage = std::string(msg);
  }
  // An empty partial_success (nothing rejected, no message) means full success.
  if (ps.rejectedSpans == 0 && ps.errorMessage.empty()) return std::nullopt;
  return ps;
}

}  // namespace otlp
