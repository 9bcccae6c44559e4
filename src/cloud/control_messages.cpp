// The control task: polls the cloud service for control messages while deliveries are accepted,
// applies them (sample rates, on-demand profiling through the control table) and acknowledges.
#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "cloud/http_client.h"
#include "cloud/shipper.h"

namespace cloud {

// One message as parseMessages reads it; a field that is absent or of the wrong type keeps its
// default. HasTracesRate tells a requested rate of 0, which stops ordinary traces, from no rate at
// all.
struct controlMessage {
  std::string ID, Type, SiteID, URLPrefix;
  int64_t SampleRate = 0;
  int64_t Until = 0;
  bool HasTracesRate = false;
  int64_t TracesRate = 0;
};

namespace {

// httpDo discards what lies beyond this size, so a longer answer arrives cut off and fails in
// parseMessages.
constexpr size_t kMaxPollAnswer = 1048576;

std::string rfc3339Local(int64_t ts) {
  std::string s = base::FormatLocalTime(ts, "%Y-%m-%dT%H:%M:%S%z");
  // The size test lets an empty result of FormatLocalTime through unchanged; size() - 2 would wrap
  // around on it.
  if (s.size() >= 5) s.insert(s.size() - 2, ":");  // +0100 → +01:00
  return s;
}

// Only invalid JSON is an error. The get calls return an error code, so "!" means success, and a
// bad field does not cost the rest of the message.
base::Result<std::vector<controlMessage>> parseMessages(const std::string& body) {
  simdjson::dom::parser p;
  simdjson::dom::element doc;
  if (auto e = p.parse(body).get(doc)) return base::Error(std::string("control: ") + simdjson::error_message(e));
  std::vector<controlMessage> out;
  simdjson::dom::array arr;
  if (doc["messages"].get_array().get(arr)) return out;  // absent or null: no messages
  for (simdjson::dom::element e : arr) {
    controlMessage m;
    std::string_view sv;
    // sv points into the parser's memory, so the text is copied into the message before p goes
    // away.
    if (!e["id"].get_string().get(sv)) m.ID = sv;
    if (!e["type"].get_string().get(sv)) m.Type = sv;
    if (!e["site_id"].get_string().get(sv)) m.SiteID = sv;
    if (!e["url_prefix"].get_string().get(sv)) m.URLPrefix = sv;
    int64_t v = 0;
    if (!e["sample_rate"].get_int64().get(v)) m.SampleRate = v;
    if (!e["until"].get_int64().get(v)) m.Until = v;
    simdjson::dom::object traces;
    if (!e["traces"].get_object().get(traces) && !traces["sample_rate"].get_int64().get(v)) {
      m.HasTracesRate = true;
      m.TracesRate = v;
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

// Body of the control task. w is the wait before the next poll; it starts at zero, so the first
// round does not wait.
void Shipper::runControl() {
  using namespace std::chrono;
  base::Duration w{0};
  auto stop = done_.get_token();
  while (!stop.stop_requested()) {
    if (w > base::Duration::zero() && !clock_.WaitUntil(stop, clock_.Monotonic() + w)) return;
    bool idle;
    {
      std::lock_guard lk(mu_);
      // While the service is not connected or has refused the key, no poll is made; the flags are
      // looked at again every 30 seconds.
      idle = st_.AuthFailed || !st_.Connected;
    }
    if (idle) {
      w = seconds(30);
      continue;
    }
    auto n = pollControl();
    if (!n) {
      // Doubles the previous wait, whatever set it, up to 300 seconds: 0.5 s after an empty answer
      // becomes 1 s, and 30 s after an idle round becomes 60 s. Only a wait of zero starts at 5 s.
      w = w == base::Duration::zero() ? base::Duration(seconds(5))
                                      : std::min<base::Duration>(w * 2, seconds(300));
    } else {
      // Messages may be followed by more, so a poll that brought some is repeated without a wait.
      w = *n == 0 ? base::Duration(milliseconds(500)) : base::Duration::zero();
    }
  }
}

// Fetches, applies and acknowledges one round of messages and returns their number, from which
// runControl chooses its next wait.
base::Result<int> Shipper::pollControl() {
  std::string base = cfg_.Endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  httpRequest req;
  req.Method = "GET";
  req.URL = base + "/v1/control";
  req.Headers = {"Authorization: Bearer " + cfg_.ServerKey, "User-Agent: vembra-" + agent_};
  req.MaxAnswer = kMaxPollAnswer;
  // Lets Stop abandon a request in progress; otherwise joining this task could take until the
  // request's time-out.
  req.Stop = done_.get_token();
  auto ans = httpDo(req);
  if (!ans) return std::move(ans).Err();
  if (ans->Status == 401) {
    std::lock_guard lk(mu_);
    // These flags make runControl idle instead of repeating a request with a refused key.
    st_.Connected = false;
    st_.AuthFailed = true;
    return base::Error("cloud: authentication failed (401)");
  }
  if (ans->Status != 200) return base::Error(fmt::format("control: status {}", ans->Status));
  auto msgs = parseMessages(ans->Body);
  if (!msgs) return std::move(msgs).Err();
  if (msgs->empty()) return 0;
  // Messages are applied before the acknowledgement, so if that request fails they are in force
  // though not acknowledged. The ids of ignored and unknown messages are acknowledged as well.
  for (const auto& m : *msgs) applyControl(m);

  std::string ack;
  base::JsonWriter w(ack);
  w.BeginObject();
  w.Key("ids"), w.BeginArray();
  for (const auto& m : *msgs) w.String(m.ID);
  w.EndArray();
  w.EndObject();
  httpRequest post;
  post.Method = "POST";
  post.URL = base + "/v1/control/ack";
  post.Headers = {"Authorization: Bearer " + cfg_.ServerKey, "Content-Type: application/json"};
  post.Body = std::move(ack);
  post.Stop = done_.get_token();
  if (auto a = httpDo(post); !a) return std::move(a).Err();
  return static_cast<int>(msgs->size());
}

// Takes mu_ only for short reads and writes of shared state; logging and the control table's Set
// run without it, so Observe is not held up by them.
void Shipper::applyControl(const controlMessage& m) {
  {
    std::lock_guard lk(mu_);
    st_.ControlMessages++;
  }
  if (m.Type == "config") {
    if (!m.HasTracesRate) {
      base::Log("cloud: control {}: config message without known fields", m.ID);
      return;
    }
    // Clamped while still 64 bits wide, so a huge value cannot change in the narrowing: 250
    // becomes 100 and -5 becomes 0.
    const int rate = static_cast<int>(std::clamp<int64_t>(m.TracesRate, 0, 100));
    {
      std::lock_guard lk(mu_);
      // An empty site id sets the rate effectiveSampleRateLocked uses for sites without an entry
      // of their own; only that rate is shown in the status.
      siteSampleRate_[m.SiteID] = rate;
      if (m.SiteID.empty()) st_.TraceSampleRate = rate;
    }
    base::Log("cloud: control {}: traces.sample_rate={} for site {}", m.ID, rate,
              base::Quote(m.SiteID));
  } else if (m.Type == "profile") {
    std::string docroot;
    {
      std::lock_guard lk(mu_);
      // Observe learns the document roots from traces, so a profile message for a site whose root
      // has not been seen cannot be applied.
      if (auto it = siteDocroot_.find(m.SiteID); it != siteDocroot_.end()) docroot = it->second;
    }
    if (control_ == nullptr) {
      base::Log("cloud: control {}: profile site={} url_prefix={} sample_rate={} until={} — no "
                "control table (input.control_path)",
                m.ID, m.SiteID, base::Quote(m.URLPrefix), m.SampleRate, rfc3339Local(m.Until));
    } else if (docroot.empty()) {
      base::Log("cloud: control {}: profile site={} — docroot unknown (no trace with docroot seen "
                "for this site yet), ignored",
                m.ID, m.SiteID);
    } else if (auto st = control_->Set(docroot, m.URLPrefix, m.SampleRate, m.Until); !st) {
      base::Log("cloud: control {}: profile site={}: {}", m.ID, m.SiteID, st.Err().Message());
    } else {
      base::Log("cloud: control {}: profile site={} docroot={} url_prefix={} sample_rate={} "
                "until={} → control table",
                m.ID, m.SiteID, docroot, base::Quote(m.URLPrefix), m.SampleRate,
                rfc3339Local(m.Until));
    }
  } else {
    base::Log("cloud: control {}: unknown message type {} ignored", m.ID, base::Quote(m.Type));
  }
}

}  // namespace cloud
