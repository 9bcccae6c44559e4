// The child-list caps of the JSON and the binary decoder: the first entries up to each cap are
// kept, the rest are consumed and counted, and everything decoded after a cut list is intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "intake/binary_decoder.h"
#include "intake/trace_json.h"
#include "sim/record_encoder.h"

namespace intake {
namespace {

constexpr int64_t kDecodeNow = 1765432100;

Mark mark(size_t i) { return {"mark" + std::to_string(i), static_cast<double>(i)}; }
Error error(size_t i) {
  return {"E_WARNING", "message " + std::to_string(i), static_cast<double>(i)};
}
Frame frame(size_t i) {
  return {"/srv/app/f" + std::to_string(i) + ".php", static_cast<uint32_t>(i + 1)};
}
Query query(size_t i, size_t frames = 1) {
  Query q;
  q.SQL = "SELECT * FROM t WHERE id = " + std::to_string(i);
  q.Ms = 1;
  q.T = static_cast<double>(i);
  q.Rows = static_cast<uint32_t>(i % 7);
  q.Source = 1;
  for (size_t f = 0; f < frames; f++) q.BT.push_back(frame(f));
  return q;
}
HTTP call(size_t i) {
  HTTP h;
  h.URL = "https://api.example.org/" + std::to_string(i);
  h.Ms = 2;
  h.Status = 200;
  h.T = static_cast<double>(i);
  h.BT = {frame(i)};
  return h;
}
// Whole nanoseconds and a share the binary decoder computes back exactly (50 of 100 ms).
Component component(size_t i) {
  return {"plugins/p" + std::to_string(i), 50, 50000000, 20000000, static_cast<int64_t>(i), 50};
}

// Two entries in every list, and values both formats carry unchanged.
Trace base() {
  Trace t;
  t.Ts = kDecodeNow;
  t.UID = 1001;
  t.PID = 7;
  t.RID = 99;
  t.ID = "cap0001";
  t.Host = "shop.example.com";
  t.Method = "GET";
  t.URI = "/big";
  t.Status = 200;
  t.DurationMs = 100;
  t.MemoryMB = 2;
  t.WP = 1;
  t.App = "wordpress";
  t.Profiled = 1;
  t.Docroot = "/var/www";
  t.N1 = 1;
  t.Level = "full";
  t.PhpVer = "8.3.1";
  t.DBCount = 2;
  t.DBMs = 2;
  t.HTTPCount = 2;
  t.HTTPMs = 4;
  for (size_t i = 0; i < 2; i++) {
    t.Marks.push_back(mark(i));
    t.Errors.push_back(error(i));
    t.Queries.push_back(query(i));
    t.HTTPCalls.push_back(call(i));
    t.Components.push_back(component(i));
  }
  return t;
}

// One child list: its cap, its count of what was cut, and how to fill it with n entries.
struct List {
  const char* name;
  size_t cap;
  int64_t CutCounts::*cut;
  std::function<void(Trace&, size_t)> fill;
  std::function<void(Trace&, size_t)> keep;  // cuts the list to its first n entries
};

template <class T>
std::function<void(Trace&, size_t)> fillWith(std::vector<T> Trace::*list, T (*make)(size_t)) {
  return [=](Trace& t, size_t n) {
    (t.*list).clear();
    for (size_t i = 0; i < n; i++) (t.*list).push_back(make(i));
  };
}
template <class T>
std::function<void(Trace&, size_t)> keepFirst(std::vector<T> Trace::*list) {
  return [=](Trace& t, size_t n) { (t.*list).resize(std::min(n, (t.*list).size())); };
}

const std::vector<List>& lists() {
  static const std::vector<List> all = {
      {"marks", kChildCaps.Marks, &CutCounts::Marks, fillWith(&Trace::Marks, mark),
       keepFirst(&Trace::Marks)},
      {"errors", kChildCaps.Errors, &CutCounts::Errors, fillWith(&Trace::Errors, error),
       keepFirst(&Trace::Errors)},
      {"queries", kChildCaps.Queries, &CutCounts::Queries,
       fillWith<Query>(&Trace::Queries, [](size_t i) { return query(i); }),
       keepFirst(&Trace::Queries)},
      {"http_calls", kChildCaps.HTTPCalls, &CutCounts::HTTPCalls, fillWith(&Trace::HTTPCalls, call),
       keepFirst(&Trace::HTTPCalls)},
      {"components", kChildCaps.Components, &CutCounts::Components,
       fillWith(&Trace::Components, component), keepFirst(&Trace::Components)},
  };
  return all;
}

// A format: encodes a trace and decodes it into a reused output.
struct Format {
  const char* name;
  size_t longest;  // the longest list it can carry
  std::function<base::Status(const Trace&, Trace*)> roundTrip;
};

const std::vector<Format>& formats() {
  static TraceDecoder json;
  static const std::vector<Format> all = {
      {"json", 100000,
       [](const Trace& t, Trace* out) {
         // A key after the lists: what follows a cut list must still be read.
         std::string line = EncodeTraceJSON(t);
         line.pop_back();
         line += R"(,"site_id":"after"})";
         base::Status st = json.Decode(line, out);
         if (st && out->SiteID != "after") return base::Status(base::Error("site_id lost"));
         out->SiteID.clear();
         return st;
       }},
      {"binary", 65535,
       [](const Trace& t, Trace* out) {
         return DeserializeTrace(sim::EncodeTraceRecord(t, 5), 5, out);
       }},
  };
  return all;
}

TEST(DecodeCaps, EachListAroundItsCap) {
  for (const Format& f : formats()) {
    Trace out;
    for (const List& l : lists()) {
      for (size_t n : {l.cap - 1, l.cap, l.cap + 1, f.longest}) {
        SCOPED_TRACE(std::string(f.name) + " " + l.name + " " + std::to_string(n));
        Trace sent = base();
        l.fill(sent, n);
        Trace want = sent;
        l.keep(want, l.cap);
        want.Cut.*l.cut = n > l.cap ? static_cast<int64_t>(n - l.cap) : 0;

        ASSERT_TRUE(f.roundTrip(sent, &out).Ok());
        EXPECT_EQ(out.Cut, want.Cut);
        EXPECT_EQ(out, want);

        // The next trace into the same output carries nothing of this one's cut.
        ASSERT_TRUE(f.roundTrip(base(), &out).Ok());
        EXPECT_EQ(out, base());
      }
    }
  }
}

TEST(DecodeCaps, FramesPerBacktrace) {
  const size_t cap = kChildCaps.Frames;
  for (const Format& f : formats()) {
    // The binary format carries at most 255 frames per entry.
    const size_t longest = std::string_view(f.name) == "binary" ? 255 : 5000;
    for (size_t n : {cap - 1, cap, cap + 1, longest}) {
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(n));
      Trace sent = base();
      sent.Queries = {query(0, n), query(1, n)};
      sent.HTTPCalls[1].BT.assign(n, frame(3));
      Trace want = sent;
      for (Query& q : want.Queries) q.BT.resize(std::min(n, cap));
      want.HTTPCalls[1].BT.resize(std::min(n, cap));
      want.Cut.Frames = n > cap ? 3 * static_cast<int64_t>(n - cap) : 0;
      Trace out;
      ASSERT_TRUE(f.roundTrip(sent, &out).Ok());
      EXPECT_EQ(out, want);
    }

    // Entries past the list's cap count as entries, not by their frames.
    SCOPED_TRACE(f.name);
    Trace sent = base();
    sent.Queries.clear();
    for (size_t i = 0; i < kChildCaps.Queries + 2; i++) sent.Queries.push_back(query(i, cap + 1));
    Trace out;
    ASSERT_TRUE(f.roundTrip(sent, &out).Ok());
    EXPECT_EQ(out.Queries.size(), kChildCaps.Queries);
    EXPECT_EQ(out.Cut.Queries, 2);
    EXPECT_EQ(out.Cut.Frames, static_cast<int64_t>(kChildCaps.Queries));
  }
}

TEST(DecodeCaps, JSONChecksEntriesPastTheCapAsStrictly) {
  Trace t = base();
  t.Marks.clear();
  for (size_t i = 0; i < kChildCaps.Marks + 5; i++) t.Marks.push_back(mark(i));
  std::string line = EncodeTraceJSON(t);
  // The last mark's time becomes a string: the line fails as it would without the cap.
  const std::string last = R"("t":)" + std::to_string(kChildCaps.Marks + 4);
  const size_t at = line.rfind(last);
  ASSERT_NE(at, std::string::npos);
  line.replace(at, last.size(), R"("t":"late")");

  TraceDecoder dec;
  Trace out;
  EXPECT_FALSE(dec.Decode(line, &out).Ok());
  EXPECT_EQ(out, Trace());
}

TEST(DecodeCaps, CutCountsJSON) {
  CutCounts c;
  std::string none;
  AppendCutCountsJSON(none, c);
  EXPECT_EQ(none, "{}");

  c.Queries = 238000;
  c.Frames = 12;
  std::string text;
  AppendCutCountsJSON(text, c);
  EXPECT_EQ(text, R"({"queries":238000,"frames":12})");
  auto back = DecodeCutCountsJSON(text);
  ASSERT_TRUE(back.Ok());
  EXPECT_EQ(*back, c);

  EXPECT_EQ(*DecodeCutCountsJSON(R"({"marks":1,"other":[1],"errors":null})"),
            (CutCounts{.Marks = 1}));
  for (const char* bad : {"", "[]", R"({"queries":-1})", R"({"queries":"1"})", "{} {}"}) {
    EXPECT_FALSE(DecodeCutCountsJSON(bad).Ok()) << bad;
  }
}

}  // namespace
}  // namespace intake
