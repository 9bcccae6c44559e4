// libcurl transfers for the cloud shipper.
#include "cloud/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include "base/text.h"

namespace cloud {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct sink {
  httpAnswer* a;
  size_t max;
};

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<sink*>(ud);
  const size_t len = size * n;
  std::string& b = s->a->Body;
  if (b.size() < s->max) b.append(p, std::min(len, s->max - b.size()));
  return len;  // the rest is read and thrown away so the transfer ends normally
}

bool headerIs(std::string_view line, std::string_view name, std::string* value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); i++)
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  *value = std::string(base::TrimSpace(line.substr(name.size() + 1)));
  return true;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* a = static_cast<httpAnswer*>(ud);
  const std::string_view line(p, size * n);
  std::string v;
  if (headerIs(line, "X-Vembra-Trace-Sample", &v)) {
    a->HasSample = true;
    a->Sample = v;
  } else if (headerIs(line, "Retry-After", &v)) {
    a->RetryAfter = v;
  } else if (line.rfind("HTTP/", 0) == 0) {
    *a = httpAnswer{};  // a new answer (after a 100 Continue, say) starts clean
  }
  return size * n;
}

}  // namespace

base::Result<httpAnswer> httpDo(const httpRequest& req) {
  globalInit();
  CURL* c = curl_easy_init();
  if (c == nullptr) return base::Error("curl: cannot create a handle");
  curl_slist* headers = nullptr;
  for (const auto& h : req.Headers) headers = curl_slist_append(headers, h.c_str());
  headers = curl_slist_append(headers, "Expect:");
  httpAnswer a;
  sink body{&a, req.MaxAnswer};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.Timeout.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (req.Method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK)
    return base::Error(std::string("http: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  a.Status = status;
  return a;
}

}  // namespace cloud
