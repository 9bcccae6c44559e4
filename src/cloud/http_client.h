// The HTTP client of the cloud shipper: libcurl with certificate checks on, a 30-second overall
// time-out, and a bounded part of each answer kept.
#pragma once

#include <chrono>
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
};

// A transport failure (no answer at all) is the error; any HTTP status is an answer.
base::Result<httpAnswer> httpDo(const httpRequest& req);

}  // namespace cloud
