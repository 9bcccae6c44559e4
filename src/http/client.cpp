// libcurl transfers: one easy handle per request, released on every path.
#include "http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "base/version.h"

namespace http {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Requests may start on several threads: call_once lets one of them run the set-up while the
// others wait until it has finished.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}


// What the callbacks see: either a buffer with a cap, or a sink that takes only 200s.
struct Transfer {
  CURL* curl = nullptr;
  const Request* req = nullptr;
  Answer* answer = nullptr;
  // Streaming mode.
  const std::function<base::Status(std::string_view)>* sink = nullptr;
  bool skipped = false;  // the status was not 200, so the body was not read
  std::optional<base::Error> sink_error;
};

// libcurl takes any return value other than len as a failure and ends the transfer with
// CURLE_WRITE_ERROR. Each deliberate stop therefore leaves its reason in t (skipped, sink_error or
// truncated), which perform reads to tell it from a real failure.
size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->sink != nullptr) {
    // The status line arrives before the body, so the code is already known at the first piece.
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
  std::string& body = t->answer->body;
  // The min keeps the unsigned subtraction from wrapping. With max_body 65536 and 65000 bytes
  // held, room is 536: a piece of 1000 bytes adds 536 and sets truncated, while one of exactly 536
  // fits and does not.
  const size_t room = t->req->max_body - std::min(body.size(), t->req->max_body);
  if (len <= room) {
    body.append(data, len);
    return len;
  }
  body.append(data, room);
  t->answer->truncated = true;
  // Stopping ends the transfer with what was kept; otherwise the rest is read and thrown away
  // so that the transfer ends normally.
  return t->req->stop_at_max ? 0 : len;
}

size_t onHeader(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(p, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after a 100 Continue or a redirect) starts clean.
    t->answer->headers.clear();
    t->answer->body.clear();
    t->answer->truncated = false;
    return size * n;
  }
  const size_t colon = line.find(':');
  // The blank line that closes the headers has no colon and is passed over. The full size is still
  // returned, because a smaller one would abort the transfer.
  if (colon == std::string_view::npos) return size * n;
  const std::string_view name = line.substr(0, colon);
  for (const std::string& want : t->req->keep_headers) {
    if (base::EqualFoldAscii(name, want)) {
      // Stored under the spelling in keep_headers, not the server's. A header sent twice gives two
      // entries, and Answer::Header returns the first.
      t->answer->headers.emplace_back(want, std::string(base::TrimSpace(line.substr(colon + 1))));
      break;
    }
  }
  return size * n;
}

// Called by libcurl several times a second while a transfer runs: a non-zero return aborts it.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(user);
  return t->req->stop.stop_requested() ? 1 : 0;
}

// Runs one request with the callbacks bound to t; returns the status or the transport error.
base::Result<long> perform(const Request& req, Transfer& t) {
  globalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::Error("curl: cannot create a handle");
  CURL* c = curl.get();
  // onWrite needs the handle to ask for the status.
  t.curl = c;
  t.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* list = nullptr;
  for (const std::string& h : req.headers) {
    // Append returns the list's head, or null with the old list left intact. That list has no
    // owner until the loop ends, so a failure has to free it by hand.
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return base::Error("curl: cannot add a header");
    }
    list = next;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  const std::string agent = fmt::format("vembra-collector/{}", base::kVersion);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which would affect the whole process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                     req.url.rfind("https:", 0) == 0 ? "https" : "http,https");
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (req.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
  if (req.stall_timeout.count() > 0) {
    // Under 1 byte per second for the whole stall_timeout counts as stalled and fails the request.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stall_timeout.count()));
  }
  if (req.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Stream leaves answer null and onHeader dereferences it, so the header callback is installed
  // only for Do.
  if (t.answer != nullptr) {
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  }
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so req.body must stay unchanged until the
    // transfer ends. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  if (req.stop.stop_possible()) {
    if (req.stop.stop_requested()) return base::Error(std::string(kAbandoned));
    // Progress reports are off by default; without this, onProgress would not be called.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return base::Error(std::string(kAbandoned));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK) return status;
  if (rc == CURLE_WRITE_ERROR) {
    // The sink's own error goes first, so the caller sees it rather than libcurl's generic write
    // failure.
    if (t.sink_error) return std::move(*t.sink_error);
    // These stops were intended, so they count as success: a streamed 404 with a body makes
    // onWrite return 0, and the caller gets 404.
    if ((t.answer != nullptr && t.answer->truncated) || t.skipped) return status;
  }
  // libcurl does not fill errbuf for every failure; the generic text for the code stands in when
  // it is empty.
  return base::Error(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
}

}  // namespace

const std::string* Answer::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::EqualFoldAscii(n, name)) return &v;
  }
  return nullptr;
}

base::Result<Answer> Do(const Request& req) {
  Answer a;
  Transfer t;
  t.answer = &a;
  base::Result<long> status = perform(req, t);
  if (!status) return std::move(status).Err();
  a.status = *status;
  return a;
}

base::Result<long> Stream(const Request& req,
                          const std::function<base::Status(std::string_view)>& sink) {
  Transfer t;
  // A set sink switches onWrite to streaming. Keeping only its address is enough, since perform
  // blocks until the transfer is over.
  t.sink = &sink;
  return perform(req, t);
}

}  // namespace http
