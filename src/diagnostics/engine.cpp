// Ordering and scoring of findings, the summary line, and the JSON form of a report.
#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "diagnostics/diagnostics.h"

namespace diagnostics {

// Turns the rules' findings into a scored report and renders it as a sentence or as JSON. Analyze
// gathers the findings in rule order, sorts them, derives the health score from the sorted list,
// and builds the summary last because that text quotes the score. WriteDiagReportJSON then reads
// the finished report without changing it.
DiagReport DiagEngine::Analyze(const DiagContext& ctx) const {
  DiagReport r;
  r.Domain = ctx.Domain;
  r.TraceCount = ctx.TotalReqs;
  for (const auto& rule : rules_) {
    std::vector<DiagFinding> found = rule->Evaluate(ctx);
    std::move(found.begin(), found.end(), std::back_inserter(r.Findings));
  }
  // Stable, so findings of equal score keep the rules' order.
  std::stable_sort(r.Findings.begin(), r.Findings.end(),
                   [](const DiagFinding& a, const DiagFinding& b) { return a.Score > b.Score; });
  // Each later finding weighs less (1, 2/3, 1/2, 2/5, ...), so many small findings cannot
  // outweigh one serious one.
  double weighted = 0;
  // The weights depend on position, so the sort must come first. Scores 35, 25 and 15 give 35 +
  // 25/1.5 + 15/2 = 59.17, cut to 59, hence a health score of 41.
  for (size_t i = 0; i < r.Findings.size(); i++) {
    weighted += r.Findings[i].Score / (1 + 0.5 * static_cast<double>(i));
  }
  const double s = std::trunc(weighted);
  // The test on the double comes before the cast, so a sum too large for int64_t is not converted.
  r.HealthScore = s >= 100 ? 0 : std::clamp<int64_t>(100 - static_cast<int64_t>(s), 0, 100);
  r.Summary = generateSummary(r);
  return r;
}

std::string generateSummary(const DiagReport& r) {
  const std::string domain = r.Domain.empty() ? "All domains" : r.Domain;
  if (r.Findings.empty()) {
    return fmt::format("{} looks healthy! No issues detected in {} requests.", domain,
                       r.TraceCount);
  }
  int64_t c = 0, w = 0, o = 0;
  for (const DiagFinding& f : r.Findings) {
    if (f.Severity == kCritical) {
      c++;
    } else if (f.Severity == kWarning) {
      w++;
    } else {
      // Takes kInfo and whatever else is neither critical nor warning, so the three counts add up
      // to the number of findings.
      o++;
    }
  }
  std::string parts;
  auto add = [&](std::string part) {
    if (!parts.empty()) parts += ", ";
    parts += part;
  };
  if (c > 0) add(fmt::format("{} critical issue(s)", c));
  if (w > 0) add(fmt::format("{} warning(s)", w));
  if (o > 0) add(fmt::format("{} optimization(s)", o));
  return fmt::format("{}: {} found in {} requests. Health score: {}/100.", domain, parts,
                     r.TraceCount, r.HealthScore);
}

std::string extractHost(std::string_view url) {
  if (url.starts_with("http://")) url.remove_prefix(7);
  if (url.starts_with("https://")) url.remove_prefix(8);
  // The two cuts run in turn, so the earlier of the two characters ends the host: "a.test?next=/x"
  // becomes "a.test?next=" and then "a.test".
  if (size_t i = url.find('/'); i != std::string_view::npos && i > 0) url = url.substr(0, i);
  if (size_t i = url.find('?'); i != std::string_view::npos && i > 0) url = url.substr(0, i);
  return std::string(url);
}

void WriteDiagReportJSON(base::JsonWriter& w, const DiagReport& r) {
  w.BeginObject();
  w.Key("domain"), w.String(r.Domain);
  w.Key("window_minutes"), w.Int(r.WindowMin);
  w.Key("trace_count"), w.Int(r.TraceCount);
  w.Key("findings");
  if (r.Findings.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const DiagFinding& f : r.Findings) {
      w.BeginObject();
      w.Key("rule"), w.String(f.Rule);
      w.Key("severity"), w.String(f.Severity);
      w.Key("title"), w.String(f.Title);
      w.Key("description"), w.String(f.Description);
      w.Key("impact"), w.String(f.Impact);
      w.Key("fix"), w.String(f.Fix);
      // An empty evidence list drops the key altogether, unlike findings, which is written as
      // null.
      if (!f.Evidence.empty()) {
        w.Key("evidence");
        w.BeginArray();
        for (const std::string& e : f.Evidence) w.String(e);
        w.EndArray();
      }
      w.Key("score"), w.Float(f.Score);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("health_score"), w.Int(r.HealthScore);
  w.Key("summary"), w.String(r.Summary);
  w.EndObject();
}

}  // namespace diagnostics
