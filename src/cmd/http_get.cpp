// HTTP GET over libcurl for the operator tools.
#include "cmd/http_get.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>

#include "base/version.h"

namespace cmd {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the write callback sees: either a buffer with a cap, or a sink that takes only 200s.
struct Transfer {
  CURL* curl = nullptr;
  // Buffered mode.
  std::string* body = nullptr;
  size_t max_body = 0;
  bool truncated = false;
  // Streaming mode.
  const std::function<base::Status(std::string_view)>* sink = nullptr;
  bool skipped = false;  // the status was not 200, so the body was not read
  std::optional<base::Error> sink_error;
};

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->sink != nullptr) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      t->skipped = true;
      return 0;
    }
    base::Status st = (*t->sink)(std::string_view(data, len));
    if (!st) {
      t->sink_error = std::move(st).Err();
      return 0;
    }
    return len;
  }
  const size_t room = t->max_body - t->body->size();
  if (len > room) {
    t->body->append(data, room);
    t->truncated = true;
    return 0;  // ends the transfer; what was kept is the answer
  }
  t->body->append(data, len);
  return len;
}

// Runs one GET with the write callback bound to t; returns the status or the transport error.
base::Result<long> perform(const std::string& url, const HttpGetOptions& opts, Transfer& t) {
  globalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::Error("curl: cannot create a handle");
  CURL* c = curl.get();
  t.curl = c;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* list = nullptr;
  for (const std::string& h : opts.headers) {
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return base::Error("curl: cannot add a header");
    }
    list = next;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  const std::string agent = fmt::format("vembra-collector/{}", base::kVersion);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A release mirror may redirect; an https address never lets itself be led to plain http.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                   url.rfind("https:", 0) == 0 ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.total_timeout.count()));
  if (opts.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts.stall_timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK) return status;
  if (rc == CURLE_WRITE_ERROR) {
    if (t.sink_error) return std::move(*t.sink_error);
    if (t.truncated || t.skipped) return status;
  }
  return base::Error(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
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
  HttpAnswer a;
  Transfer t;
  t.body = &a.body;
  t.max_body = max_body;
  base::Result<long> status = perform(url, opts, t);
  if (!status) return std::move(status).Err();
  a.status = *status;
  a.truncated = t.truncated;
  return a;
}

base::Result<long> HttpGetStream(const std::string& url, const HttpGetOptions& opts,
                                 const std::function<base::Status(std::string_view)>& sink) {
  Transfer t;
  t.sink = &sink;
  return perform(url, opts, t);
}

}  // namespace cmd
