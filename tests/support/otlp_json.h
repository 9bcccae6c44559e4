// Reading OTLP JSON request bodies in tests: the traces a body carries, by their root spans.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The vembra.trace_id of every SERVER span of an OTLP JSON body, in order; none when the body
// does not parse.
inline std::vector<std::string> RootTraceIDs(const std::string& body) {
  std::vector<std::string> out;
  simdjson::dom::parser p;
  simdjson::dom::element doc;
  simdjson::dom::array rss;
  if (p.parse(body).get(doc) || doc["resourceSpans"].get_array().get(rss)) return out;
  for (auto rs : rss)
    for (auto ss : rs["scopeSpans"].get_array())
      for (auto s : ss["spans"].get_array()) {
        if (int64_t(s["kind"]) != 2) continue;
        for (auto a : s["attributes"].get_array())
          if (std::string_view(a["key"]) == "vembra.trace_id")
            out.emplace_back(std::string_view(a["value"]["stringValue"]));
      }
  return out;
}

}  // namespace testsupport
