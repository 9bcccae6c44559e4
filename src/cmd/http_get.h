// Plain HTTP(S) GET for the operator tools (status, top, update) over the collector's HTTP
// client: redirects followed, short time-outs, and a cap on how much of a body is taken in.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cmd {

struct HttpGetOptions {
  std::chrono::milliseconds connect_timeout{3000};
  // Whole request, connection included.
  std::chrono::milliseconds total_timeout{3000};
  // A transfer that moves nothing for this long is given up even before total_timeout; 0: off.
  std::chrono::seconds stall_timeout{0};
  // Extra request headers, each "Name: value".
  std::vector<std::string> headers;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
  bool truncated = false;  // the body was longer than the cap and was cut there
};

// "http://" + addr + path for the collector's API. An address without a host (":9191", as the
// listen flags take it for every interface) means this machine.
std::string CollectorURL(std::string_view addr, std::string_view path);

// GETs url and keeps at most max_body bytes of the body; the rest is not read (truncated is set
// and the answer is still a success). A transport failure (refused, time-out, TLS, a transfer
// cut short) is the error, with curl's text.
base::Result<HttpAnswer> HttpGet(const std::string& url, const HttpGetOptions& opts,
                                 size_t max_body);

// GETs url and, only when the status is 200, hands the body to sink piece by piece; a sink error
// stops the transfer and is returned as it is. Bodies of other statuses are not read. Returns
// the status.
base::Result<long> HttpGetStream(const std::string& url, const HttpGetOptions& opts,
                                 const std::function<base::Status(std::string_view)>& sink);

}  // namespace cmd
