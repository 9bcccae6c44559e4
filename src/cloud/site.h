// What the shipper makes of traces: site identity, the per-minute site aggregate and the
// privacy-reduced record of a trace sent in full.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intake/trace.h"

namespace cloud {

// The first 8 bytes of the SHA-1 digest of bytes, as 16 lower-case hex digits.
std::string sha1Hex16(std::string_view bytes);
// 16 lower-case hex digits of SHA-1(host, 0, docroot).
std::string SiteID(std::string_view host, std::string_view docroot);
// The site a trace belongs to: its own SiteID when it carries one.
std::string TraceSiteID(const intake::Trace& t);
// "b_" and a random version-4 UUID.
std::string newBatchID();

// The URI with query values (and their order) removed: /p?b=2&a=1 gives /p?a=*&b=*.
std::string cloudURI(const intake::Trace& t);
// The JSON record of t as the cloud receives it: URI reduced, SQL as fingerprints, error
// messages cut to 200 bytes, host replaced by the site ID when maskHost, "site_id" last.
std::optional<std::string> cloudTraceJSON(const intake::Trace& t, std::string_view siteID,
                                          bool maskHost);

struct cloudCompAgg {
  double InclMs = 0;
  double SelfMs = 0;
  int64_t Calls = 0;
};
struct cloudURIAgg {
  int64_t Requests = 0;
  std::vector<double> Durations;
};

// One site's traffic in one minute. Bounded: the caps below keep Observe's work fixed.
struct siteMinute {
  static constexpr size_t kMaxDurations = 20000;
  static constexpr size_t kMaxURIs = 500;
  static constexpr size_t kMaxURIDurations = 5000;

  std::string SiteID;
  std::string Host;
  std::string App;
  int64_t Requests = 0;
  int64_t Errors5xx = 0;
  int64_t ErrorsPHP = 0;
  int64_t Profiled = 0;
  std::vector<double> Durations;
  double CPUSum = 0;
  double MemSum = 0;
  double MemMax = 0;
  int64_t DBQueries = 0;
  double DBMs = 0;
  int64_t N1 = 0;
  int64_t HTTPCalls = 0;
  double HTTPMs = 0;
  int64_t HTTPErr = 0;
  std::map<std::string, int64_t> Levels;
  std::map<std::string, cloudCompAgg> Comps;
  std::map<std::string, cloudURIAgg> URIs;

  void Add(const intake::Trace& t);
  // The minute object, keys in ascending byte order, fractions rounded to one decimal.
  std::string toJSON(int64_t minuteStart) const;
};

}  // namespace cloud
