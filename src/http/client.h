// The one HTTP client of the collector, over libcurl: certificate checks on, http and https
// only, time-outs, and a cap on how much of an answer is taken in. The cloud shipper (and any
// other exporter) and the operator tools (status, top, update) use it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace http {

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with POST
  // Connection set-up; 0: libcurl's own limit.
  std::chrono::milliseconds connect_timeout{0};
  // Whole request, connection included.
  std::chrono::milliseconds total_timeout{30000};
  // A transfer that moves nothing for this long is given up even before total_timeout; 0: off.
  std::chrono::seconds stall_timeout{0};
  // Follows up to 5 redirects; an https address is never led to plain http.
  bool follow_redirects = false;
  // Sends "User-Agent: vembra-collector/<version>".
  bool user_agent = false;
  // At most this many bytes of the body are kept. Beyond it the transfer stops there
  // (stop_at_max, the answer is still a success) or the rest is read and thrown away.
  size_t max_body = 65536;
  bool stop_at_max = false;
  // Answer headers whose values are kept, matched ignoring ASCII case.
  std::vector<std::string> keep_headers;
  // Once stop is requested the request is abandoned (within a fraction of a second, also while
  // connecting or waiting for the answer) and fails with kAbandoned.
  std::stop_token stop;
};

// The error text of a request given up because its stop was requested.
inline constexpr std::string_view kAbandoned = "request abandoned: stopping";

struct Answer {
  long status = 0;
  std::string body;
  bool truncated = false;  // the body was longer than max_body
  std::vector<std::pair<std::string, std::string>> headers;  // the kept ones, as named in keep_headers

  // The kept header's value, or null when the answer did not carry it.
  const std::string* Header(std::string_view name) const;
};

// Sends req. Any HTTP status is an answer; a transport failure (refused, time-out, TLS, a
// transfer cut short) is the error, with libcurl's text.
base::Result<Answer> Do(const Request& req);

// Sends req and, only when the status is 200, hands the body to sink piece by piece (max_body
// does not apply); a sink error stops the transfer and is returned as it is. Bodies of other
// statuses are not read. Returns the status.
base::Result<long> Stream(const Request& req,
                          const std::function<base::Status(std::string_view)>& sink);

}  // namespace http
