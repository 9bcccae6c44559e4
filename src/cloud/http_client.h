// The cloud shipper's requests, over the collector's HTTP client (http/client.h): a 30-second
// overall time-out, a bounded part of each answer kept, the sampling and Retry-After headers.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace cloud {

struct httpAnswer {
  long Status = 0;
  std::string Body;        // at most the request's MaxAnswer bytes
  bool HasSample = false;  // "X-Vembra-Trace-Sample" was present
  std::string Sample;
  std::string RetryAfter;
};

struct httpRequest {
  std::string Method;  // "GET" or "POST"
  std::string URL;
  std::vector<std::string> Headers;  // "Name: value"
  std::string Body;
  std::chrono::milliseconds Timeout{30000};
  size_t MaxAnswer = 65536;  // the rest of a longer answer is read and discarded
  std::stop_token Stop;      // abandons the request once requested
};

// A transport failure (no answer at all) is the error; any HTTP status is an answer.
base::Result<httpAnswer> httpDo(const httpRequest& req);

}  // namespace cloud
