// One PHP request as the extension reports it. Traces are plain values: every holder keeps its
// own copy and nothing points back into the buffer a trace was decoded from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace intake {

// A named point in time set by the application.
struct Mark {
  std::string Name;  // "n"
  double T = 0;      // "t": ms since the start of the request
  bool operator==(const Mark&) const = default;
};

// A PHP error raised during the request.
struct Error {
  std::string Type;  // "type": E_WARNING, ...
  std::string Msg;   // "msg"
  double T = 0;      // "t"
  bool operator==(const Error&) const = default;
};

// One backtrace entry.
struct Frame {
  std::string File;  // "f"
  uint32_t Line = 0;  // "l"
  bool operator==(const Frame&) const = default;
};

struct Query {
  std::string SQL;        // "sql"
  double Ms = 0;          // "ms"
  double T = 0;           // "t"
  uint32_t Rows = 0;      // "rows", omitted when 0
  uint8_t Source = 0;     // "src": 1 PDO, anything else mysqli
  std::vector<Frame> BT;  // "bt", omitted when empty
  // FingerprintSQL(SQL), filled once where the trace comes in (FillFingerprints) so that
  // storage and the feeds share it; empty: not computed. In no serialised form. The {} lets
  // initialisers that list the fields above leave it out.
  std::string Fingerprint{};
  bool operator==(const Query&) const = default;
};

// An outgoing HTTP call.
struct HTTP {
  std::string URL;        // "url"
  double Ms = 0;          // "ms"
  uint16_t Status = 0;    // "status"
  double T = 0;           // "t"
  std::vector<Frame> BT;  // "bt", omitted when empty
  bool operator==(const HTTP&) const = default;
};

// Time spent in one plugin, theme or module.
struct Component {
  std::string Name;     // "name"
  double Ms = 0;        // "ms": inclusive
  uint64_t InclNs = 0;  // "incl_ns", omitted when 0
  uint64_t SelfNs = 0;  // "self_ns", omitted when 0
  int64_t Calls = 0;    // "calls"
  double Pct = 0;       // "pct": Ms as a percentage of the trace's DurationMs
  bool operator==(const Component&) const = default;
};

// How many entries decoding left out of each child list beyond its cap (kChildCaps). The
// collector's own record of a trace, never part of the extension's wire formats.
struct CutCounts {
  int64_t Marks = 0;
  int64_t Errors = 0;
  int64_t Queries = 0;
  int64_t HTTPCalls = 0;
  int64_t Components = 0;
  int64_t Frames = 0;  // backtrace frames left out of the kept queries and HTTP calls
  bool Any() const { return *this != CutCounts{}; }
  bool operator==(const CutCounts&) const = default;
};

struct Trace {
  int64_t Ts = 0;  // Unix seconds
  uint32_t UID = 0;
  uint32_t PID = 0;
  uint64_t RID = 0;
  std::string ID;
  std::string Host;
  std::string Method;
  std::string URI;
  std::string URIFp;  // omitted when empty
  uint16_t Status = 0;
  double DurationMs = 0;
  double CPUUserMs = 0;
  double CPUSysMs = 0;
  double MemoryMB = 0;  // "memory_peak_mb"
  uint8_t WP = 0;
  std::string App;  // omitted when empty
  uint8_t Profiled = 0;
  std::string Docroot;  // omitted when empty
  std::string SiteID;   // omitted when empty
  uint8_t N1 = 0;       // omitted when 0
  std::string Level;    // summary, normal, full, alert
  std::string PhpVer;   // omitted when empty
  // Counters keep "absent" apart from a present 0.
  std::optional<uint16_t> DBCount;
  double DBMs = 0;
  std::optional<uint16_t> HTTPCount;
  double HTTPMs = 0;
  std::optional<uint16_t> FileCount;
  double FileMs = 0;
  std::optional<uint16_t> RedisCount;
  double RedisMs = 0;
  std::vector<Mark> Marks;
  std::vector<Error> Errors;
  std::vector<Query> Queries;
  std::vector<HTTP> HTTPCalls;
  std::vector<Component> Components;
  CutCounts Cut;  // what the decoder left out; zero for a trace built in memory

  bool operator==(const Trace&) const = default;
};

// The most entries of each child list, and of frames per backtrace, that the decoders keep
// (JSON lines, ingest and ring records alike); what lies beyond is decoded as strictly, then
// counted in Trace::Cut instead of kept. From bench/detail_bench.cpp and
// bench/detail_render.mjs (bench/README.md; 2 shared cores, load 5): a detail of 2,000 queries
// with 4 frames each is answered in 4.5 ms (0.9 MB) and painted by the dashboard in 0.17 s;
// 5,000 take 24 ms and 0.47 s, 20,000 take 80 ms and 1.9 s, 100,000 take 1.2 s and 8.5 s.
// Frames weigh as much as queries: 2,000 queries of 16 frames paint in 0.4 s, of 64 in 1.3 s.
// With every list full at once (2,000 queries and 500 of each other list) the dashboard paints
// in 0.34 s at 8 frames per backtrace and 0.52 s at 16; storing 2,000 queries takes 25 ms
// (46 ms with 16 frames each). 16 frames: a WordPress call chain runs through several hook
// frames before the plugin that issued the query, and a cap meant for runaway records should
// not cut the frames an ordinary one needs.
struct ChildCaps {
  size_t Marks;
  size_t Errors;
  size_t Queries;
  size_t HTTPCalls;
  size_t Components;
  size_t Frames;  // per query or HTTP call
};
inline constexpr ChildCaps kChildCaps = {
    .Marks = 500, .Errors = 500, .Queries = 2000, .HTTPCalls = 500, .Components = 500,
    .Frames = 16};

// The detail levels the extension reports. A trace that reports none has an empty Level; any
// other text comes from a foreign or broken writer and is stored as given.
inline constexpr std::array<std::string_view, 4> kLevels = {"summary", "normal", "full", "alert"};

inline bool IsKnownLevel(std::string_view level) {
  if (level.empty()) return true;
  for (std::string_view l : kLevels)
    if (l == level) return true;
  return false;
}

// How far a trace's time may run ahead of the receiving clock. A time further ahead comes from
// a broken clock or a made-up value; kept, it would top every list and sit in every window,
// never to be purged.
inline constexpr int64_t kMaxFutureSeconds = 86400;

// Takes a time more than a day after now_unix as missing: the trace gets the time of receipt.
inline void BoundFutureTs(Trace& t, int64_t now_unix) {
  if (t.Ts > now_unix && t.Ts - now_unix > kMaxFutureSeconds) t.Ts = now_unix;
}

}  // namespace intake
