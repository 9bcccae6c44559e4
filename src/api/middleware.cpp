// Middleware chain: logging, recovery, compression, CORS.
#include "api/middleware.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "api/auth.h"
#include "base/deflate.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"

namespace api {

namespace {

void setCorsHeaders(Response& resp, const NetPolicy& policy) {
  if (!policy.CorsOpen()) return;
  resp.SetHeader("Access-Control-Allow-Origin", "*");
  resp.SetHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  resp.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
}

}  // namespace

Response corsMiddleware(Request& r, const Next& next, const NetPolicy& policy) {
  Response resp;
  if (r.method == "OPTIONS") {
    resp.status = 204;
  } else if (auto refusal = policy.Check(r)) {
    resp = std::move(*refusal);
  } else {
    resp = next(r);
  }
  AndThen(resp, [&policy](Response& a) { setCorsHeaders(a, policy); });
  return resp;
}

Response recoverMiddleware(Request& r, const Next& next, const NetPolicy& policy) {
  std::string what;
  try {
    return next(r);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  base::Log("panic serving {} {}: {}", r.method, RedactTarget(r.target), what);
  // The CORS headers are set before any handler runs, so a failed answer carries them too.
  Response resp = ErrorResponse(500, "internal server error");
  setCorsHeaders(resp, policy);
  return resp;
}

std::string ChooseEncoding(std::string_view accept) {
  bool gzip = false, deflate = false;
  for (std::string_view item : base::SplitList(accept)) {
    size_t semi = item.find(';');
    std::string coding = base::AsciiLower(base::TrimSpace(item.substr(0, semi)));
    bool refused = false;
    if (semi != std::string_view::npos) {
      std::string params = base::AsciiLower(item.substr(semi + 1));
      size_t q = params.find("q=");
      if (q != std::string::npos) {
        std::string_view qv = base::TrimSpace(std::string_view(params).substr(q + 2));
        // q=0, q=0.0, q=0.000: not acceptable.
        refused = !qv.empty() && qv.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (refused) continue;
    if (coding == "gzip" || coding == "x-gzip" || coding == "*") gzip = true;
    if (coding == "deflate") deflate = true;
  }
  if (gzip) return "gzip";
  if (deflate) return "deflate";
  return {};
}

bool IsCompressible(std::string_view content_type) {
  std::string ct = base::AsciiLower(base::TrimSpace(content_type.substr(0, content_type.find(';'))));
  static constexpr std::string_view kTypes[] = {
      "text/html",        "text/css",           "text/plain",          "text/javascript",
      "application/javascript", "application/x-javascript", "application/json",
      "application/atom+xml",   "application/rss+xml",      "image/svg+xml"};
  for (auto t : kTypes) {
    if (ct == t) return true;
  }
  return false;
}

namespace {

void compress(Response& resp, const std::string& accept_encoding) {
  if (resp.body.empty() || !IsCompressible(resp.Header("Content-Type")) ||
      !resp.Header("Content-Encoding").empty()) {
    return;
  }
  resp.SetHeader("Vary", "Accept-Encoding");
  std::string enc = ChooseEncoding(accept_encoding);
  if (enc.empty()) return;
  // A body zlib cannot take in one call is sent as it is.
  auto packed = base::Deflate(resp.body, 5,
                              enc == "gzip" ? base::Wrapping::kGzip : base::Wrapping::kZlib);
  if (!packed) return;
  resp.body = std::move(*packed);
  resp.SetHeader("Content-Encoding", enc);
}

}  // namespace

Response compressMiddleware(Request& r, const Next& next) {
  Response resp = next(r);
  AndThen(resp, [accept = r.Header("Accept-Encoding")](Response& a) { compress(a, accept); });
  return resp;
}

std::string RedactTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view rest = target.substr(q + 1);
  // Items end at "&" as the query reader splits them, and at ";" as other readers do; a token's
  // value runs to the next "&", as the query reader would take it.
  for (;;) {
    size_t end = rest.find_first_of("&;");
    const std::string_view pair = rest.substr(0, end);
    const size_t eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    if (eq != std::string_view::npos && (!name || NamesToken(*name))) {
      out.append(pair.substr(0, eq + 1));
      out += "REDACTED";
      end = rest.find('&');
    } else {
      out.append(pair);
    }
    if (end == std::string_view::npos) break;
    out += rest[end];
    rest.remove_prefix(end + 1);
  }
  return out;
}

Response logMiddleware(Request& r, const Next& next) {
  auto start = std::chrono::steady_clock::now();
  Response resp = next(r);
  // A deferred answer is logged when it comes, with the whole time it took.
  AndThen(resp, [start, line = fmt::format("\"{} {} {}\" from {}", r.method,
                                           RedactTarget(r.target), r.version, r.remote_addr)](
                    Response& a) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    base::Log("{} - {} {}B in {}", line, a.status, a.body.size(),
              base::FormatDuration(std::chrono::duration_cast<base::Duration>(elapsed)));
  });
  return resp;
}

Response RunMiddleware(Request& r, const Next& next, const NetPolicy& policy) {
  return logMiddleware(r, [&](Request& r1) {
    return recoverMiddleware(
        r1,
        [&](Request& r2) {
          return compressMiddleware(
              r2, [&](Request& r3) { return corsMiddleware(r3, next, policy); });
        },
        policy);
  });
}

std::optional<Response> RunScreen(Request& r, const ScreenNext& screen, const NetPolicy& policy) {
  // OPTIONS is answered by the chain itself, and a request the chain would let through is
  // decided when it has arrived whole.
  if (r.method == "OPTIONS") return std::nullopt;
  std::optional<Response> refusal = policy.Check(r);
  if (!refusal) refusal = screen(r);
  if (!refusal) return std::nullopt;
  Response answer = std::move(*refusal);
  // The policy refuses again what it refused; the screen's refusal passes it.
  return RunMiddleware(r, [&](Request&) { return std::move(answer); }, policy);
}

}  // namespace api
