// The cloud endpoint's requests over the collector's HTTP client.
#include "cloud/http_client.h"

#include "http/client.h"

namespace cloud {

base::Result<httpAnswer> httpDo(const httpRequest& req) {
  http::Request r;
  r.method = req.Method;
  r.url = req.URL;
  r.headers = req.Headers;
  // No wait for a "100 Continue" before a body.
  r.headers.push_back("Expect:");
  r.body = req.Body;
  r.total_timeout = req.Timeout;
  r.max_body = req.MaxAnswer;
  r.keep_headers = {"X-Vembra-Trace-Sample", "Retry-After"};
  r.stop = req.Stop;
  auto got = http::Do(r);
  if (!got) return base::Error("http: " + got.Err().Message());
  httpAnswer a;
  a.Status = got->status;
  a.Body = std::move(got->body);
  if (const std::string* v = got->Header("X-Vembra-Trace-Sample")) {
    a.HasSample = true;
    a.Sample = *v;
  }
  if (const std::string* v = got->Header("Retry-After")) a.RetryAfter = *v;
  return a;
}

}  // namespace cloud
