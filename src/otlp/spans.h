// Traces as OpenTelemetry spans: one SERVER span per request, a CLIENT child per query and per
// outgoing HTTP call, PHP errors and marks as events, grouped by resource. The model holds the
// text it needs in a batch-owned arena, so it is built once and written as protobuf or JSON. A
// batch is flat (the attributes and events of all its spans in one list each) and keeps its
// memory when cleared, so that an exporter reusing one allocates next to nothing per request.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intake/trace.h"

namespace otlp {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

enum class SpanKind : int { kServer = 2, kClient = 3 };
enum class StatusCode : int { kUnset = 0, kError = 2 };

struct Value {
  enum class Kind { kString, kInt, kDouble, kBool } kind = Kind::kString;
  std::string_view s;
  int64_t i = 0;
  double d = 0;
  bool b = false;
};

struct Attribute {
  std::string_view key;
  Value value;
};

// A stretch of a batch's attributes or events.
struct Range {
  uint32_t begin = 0, end = 0;
};

struct Event {
  uint64_t timeUnixNano = 0;
  std::string_view name;
  Range attributes;
};

struct Span {
  TraceID traceID{};
  SpanID spanID{};
  SpanID parentID{};  // all zero for the root
  bool hasParent = false;
  std::string_view name;
  SpanKind kind = SpanKind::kServer;
  uint64_t startUnixNano = 0, endUnixNano = 0;
  Range attributes;
  Range events;
  StatusCode status = StatusCode::kUnset;
};

// The spans of the traces that share one resource.
struct ResourceSpans {
  Range resource;
  std::vector<Span> spans;
};

// What the mapping needs besides the traces.
struct MappingSettings {
  std::string serviceName;  // empty: each trace's host (or a service.name resource attribute)
  std::string hostName;     // this machine, for host.name and service.instance.id
  std::vector<std::pair<std::string, std::string>> resourceAttributes;
  enum class Statement { kFingerprint, kFull, kNone } dbStatement = Statement::kFingerprint;
};

// One export request's worth of spans. The views inside point into the batch's own arena and
// into the traces given to Add, which must stay alive and unchanged while the batch is used.
// Not thread-safe; a batch may be Clear()ed and reused.
class SpanBatch {
 public:
  explicit SpanBatch(const MappingSettings& settings) : settings_(settings) {}
  SpanBatch(const SpanBatch&) = delete;
  SpanBatch& operator=(const SpanBatch&) = delete;

  void Add(const intake::Trace& t);
  void Clear();
  std::span<const ResourceSpans> Resources() const { return {resources_.data(), used_}; }
  std::span<const Attribute> Attributes(Range r) const { return {attrs_.data() + r.begin, r.end - r.begin}; }
  std::span<const Event> Events(Range r) const { return {events_.data() + r.begin, r.end - r.begin}; }
  size_t SpanCount() const { return spans_; }

 private:
  // A copy of s that lives as long as the batch's content.
  std::string_view keep(std::string_view s);
  ResourceSpans& resourceFor(const intake::Trace& t);
  Range attrsFrom(size_t begin) const {
    return {static_cast<uint32_t>(begin), static_cast<uint32_t>(attrs_.size())};
  }

  const MappingSettings& settings_;
  // The arena: text in blocks that are kept when the batch is cleared; a piece too large for
  // one goes into large_.
  static constexpr size_t kBlock = 64 << 10;
  // What a cleared batch keeps for the next is bounded by its attributes: about 12 MB in all,
  // several times what a batch of 512 usual traces takes.
  static constexpr size_t kKeepAttributes = 1 << 18;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_ = 0, filled_ = 0;
  std::deque<std::string> large_;
  std::string scratch_;  // a piece of text being put together

  std::vector<Attribute> attrs_;
  std::vector<Event> events_;
  std::vector<std::pair<std::string, std::string>> resourceKeys_;  // (service, php version) per resource
  std::vector<ResourceSpans> resources_;  // the first used_ are this batch's; the rest kept for reuse
  size_t used_ = 0;
  size_t spans_ = 0;
};

// The trace id: a hash of the host, the trace's own id and its time, so that a trace exported
// twice carries the same ids.
TraceID TraceIDOf(const intake::Trace& t);
// The id of the span at position pos of a trace (0 the root, then queries, then HTTP calls).
SpanID SpanIDOf(const TraceID& trace, uint32_t pos);

// url with its "user:password@" part replaced by with (which may be empty); nullopt when it
// has none.
std::optional<std::string> ReplaceUserInfo(std::string_view url, std::string_view with);

// This machine's name (empty when it cannot be read).
std::string LocalHostName();

}  // namespace otlp
