// HTTP GET for the operator tools, over the collector's HTTP client.
#include "cmd/http_get.h"

#include "http/client.h"

namespace cmd {
namespace {

// Builds GET requests from the tools' options and runs them through the shared HTTP client. Both
// calls start from getRequest, so time-outs, headers and redirects behave alike; HttpGet adds a
// body cap and returns the text, while HttpGetStream passes the body on to a sink.
http::Request getRequest(const std::string& url, const HttpGetOptions& opts) {
  http::Request r;
  r.url = url;
  r.headers = opts.headers;
  r.connect_timeout = opts.connect_timeout;
  r.total_timeout = opts.total_timeout;
  r.stall_timeout = opts.stall_timeout;
  // A release mirror may redirect.
  r.follow_redirects = true;
  r.user_agent = true;
  r.stop_at_max = true;
  return r;
}

}  // namespace

std::string CollectorURL(std::string_view addr, std::string_view path) {
  std::string url = "http://";
  if (addr.starts_with(':')) url += "127.0.0.1";
  url += addr;
  url += path;
  return url;
}

base::Result<HttpAnswer> HttpGet(const std::string& url, const HttpGetOptions& opts,
                                 size_t max_body) {
  http::Request r = getRequest(url, opts);
  r.max_body = max_body;
  auto got = http::Do(r);
  if (!got) return std::move(got).Err();
  return HttpAnswer{got->status, std::move(got->body), got->truncated};
}

base::Result<long> HttpGetStream(const std::string& url, const HttpGetOptions& opts,
                                 const std::function<base::Status(std::string_view)>& sink) {
  return http::Stream(getRequest(url, opts), sink);
}

}  // namespace cmd
