// Reading the health answer with simdjson's DOM: the answer is small and the tools want each
// key on its own, tolerating the ones that are missing.
#include "cmd/health.h"

#include <simdjson.h>

namespace cmd {
namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// Turns the JSON text of a health answer into a plain Health value. ParseHealth insists on valid
// JSON with an object at the top; below that everything is optional. The small readers write to
// their target only after a successful typed read, so a missing key or one of another type leaves
// the default in place, and sub does the same for a whole section. The elements are views into the
// parser's memory, so texts are copied into Health before the function returns.
void readInt(const object& o, std::string_view key, int64_t& out) {
  int64_t v = 0;
  if (o[key].get_int64().get(v) == simdjson::SUCCESS) out = v;
}

// Accepts whole numbers as well, since simdjson converts them: a fill_pct of 42 reads as 42.0. The
// reverse does not hold for readInt, where 42.0 is another type and the default stays.
void readDouble(const object& o, std::string_view key, double& out) {
  double v = 0;
  if (o[key].get_double().get(v) == simdjson::SUCCESS) out = v;
}

// Takes JSON true and false alone; a 1 or the text "true" leaves the target as it was.
void readBool(const object& o, std::string_view key, bool& out) {
  bool v = false;
  if (o[key].get_bool().get(v) == simdjson::SUCCESS) out = v;
}

// The copy is needed: the view points into the parser's buffers, which are gone once ParseHealth
// returns.
void readString(const object& o, std::string_view key, std::string& out) {
  std::string_view v;
  if (o[key].get_string().get(v) == simdjson::SUCCESS) out = std::string(v);
}

// On success out is a handle into the parsed document, not a copy, and is valid only as long as
// the parser is.
bool sub(const object& o, std::string_view key, object& out) {
  return o[key].get_object().get(out) == simdjson::SUCCESS;
}

}  // namespace

base::Result<Health> ParseHealth(std::string_view body) {
  // Owns the parsed document, so it has to outlive every element and object below.
  simdjson::dom::parser parser;
  // simdjson reads in wide blocks that can run past the end of the text, so the body is copied
  // into a buffer with spare bytes behind it.
  simdjson::padded_string padded(body);
  element root;
  if (auto err = parser.parse(padded).get(root); err != simdjson::SUCCESS) {
    return base::Error(simdjson::error_message(err));
  }
  object o;
  // Valid JSON such as [] or 3 gets through the parser and is turned away here.
  if (root.get_object().get(o) != simdjson::SUCCESS) {
    return base::Error("the answer is not a JSON object");
  }
  Health h;
  readString(o, "status", h.status);
  // Each reason a text, or an object whose texts are joined ("drops: ring drops rose"); "reason"
  // alone (all of them in one text) when there is no list.
  if (simdjson::dom::array reasons; o["reasons"].get_array().get(reasons) == simdjson::SUCCESS) {
    for (element e : reasons) {
      std::string_view text;
      object r;
      if (e.get_string().get(text) == simdjson::SUCCESS) {
        h.reasons.emplace_back(text);
      } else if (e.get_object().get(r) == simdjson::SUCCESS) {
        // Values are joined in the order they were sent, and keys are dropped:
        // {"name":"drops","count":3,"detail":"ring drops rose"} gives "drops: ring drops rose",
        // with the number skipped.
        std::string joined;
        for (auto field : r) {
          if (field.value.get_string().get(text) != simdjson::SUCCESS) continue;
          if (!joined.empty()) joined += ": ";
          joined += text;
        }
        // An object without any text adds no reason, which keeps the fallback to "reason" below
        // open.
        if (!joined.empty()) h.reasons.push_back(std::move(joined));
      }
    }
  }
  // The comma expression reads "reason" and then tests it, and the && keeps both from running when
  // the list gave something. A list that is present but yielded nothing also ends up here.
  if (std::string reason; h.reasons.empty() && (readString(o, "reason", reason), !reason.empty())) {
    h.reasons.push_back(std::move(reason));
  }
  readInt(o, "trace_count", h.trace_count);
  readInt(o, "traces", h.traces);
  readBool(o, "auth_enabled", h.auth_enabled);
  if (object in; sub(o, "ingest", in)) {
    readInt(in, "batches", h.ingest.batches);
    readInt(in, "traces", h.ingest.traces);
    readInt(in, "dropped", h.ingest.dropped);
    readInt(in, "duplicates", h.ingest.duplicates);
    readInt(in, "rejected", h.ingest.rejected);
  }
  if (object in; sub(o, "input", in)) {
    readString(in, "mode", h.input.mode);
    readString(in, "shm_path", h.input.shm_path);
    readString(in, "jsonl_path", h.input.jsonl_path);
    readBool(in, "glob", h.input.glob);
    if (simdjson::dom::array list; in["unreadable"].get_array().get(list) == simdjson::SUCCESS) {
      for (element e : list) {
        object u;
        // One entry of the wrong type is skipped without losing the others; an object that lacks
        // some keys is still kept, with those fields empty.
        if (e.get_object().get(u) != simdjson::SUCCESS) continue;
        Health::HealthInput::Unreadable entry;
        readString(u, "path", entry.path);
        readString(u, "error", entry.error);
        readString(u, "fix", entry.fix);
        h.input.unreadable.push_back(std::move(entry));
      }
    }
    simdjson::dom::array rings;
    if (in["rings"].get_array().get(rings) == simdjson::SUCCESS) {
      for (element e : rings) {
        object r;
        if (e.get_object().get(r) != simdjson::SUCCESS) continue;
        // Built afresh for each element, so a key missing in one ring cannot show the value of the
        // ring before.
        HealthRing ring;
        readString(r, "path", ring.path);
        readInt(r, "version", ring.version);
        readInt(r, "records", ring.records);
        readInt(r, "drops", ring.drops);
        readDouble(r, "fill_pct", ring.fill_pct);
        h.input.rings.push_back(std::move(ring));
      }
    }
  }
  // Without this section enabled stays false, so an absent cloud block reads the same as one
  // switched off.
  if (object c; sub(o, "cloud", c)) {
    readBool(c, "enabled", h.cloud.enabled);
    readBool(c, "connected", h.cloud.connected);
    readBool(c, "auth_failed", h.cloud.auth_failed);
    readBool(c, "plan_exhausted", h.cloud.plan_exhausted);
    readString(c, "endpoint", h.cloud.endpoint);
    readString(c, "last_error", h.cloud.last_error);
    readInt(c, "buffered_files", h.cloud.buffered_files);
    readInt(c, "sent_traces", h.cloud.sent_traces);
    readInt(c, "last_status", h.cloud.last_status);
    readInt(c, "dropped_traces", h.cloud.dropped_traces);
    readInt(c, "dropped_quota", h.cloud.dropped_quota);
  }
  if (object t; sub(o, "otlp", t)) {
    readBool(t, "enabled", h.otlp.enabled);
    readString(t, "endpoint", h.otlp.endpoint);
    readString(t, "protocol", h.otlp.protocol);
    readString(t, "last_error", h.otlp.last_error);
    readInt(t, "exported_traces", h.otlp.exported_traces);
    readInt(t, "exported_spans", h.otlp.exported_spans);
    readInt(t, "dropped_traces", h.otlp.dropped_traces);
    readInt(t, "skipped_traces", h.otlp.skipped_traces);
    readInt(t, "buffered_files", h.otlp.buffered_files);
    readInt(t, "last_status", h.otlp.last_status);
  }
  return h;
}

}  // namespace cmd
