// Route matching with parameters, mounted guards, and the middleware chain (CORS, OPTIONS,
// recovery, compression).
#include "api/router.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>

#include "api/middleware.h"

namespace api {
namespace {

// Makes a handler whose body shows which route matched and what its parameters held: "/x/a%2Fb"
// gives "x a/b". A parameter the route lacks adds nothing, hence "root " with its space. The name
// is captured by value because the handler outlives this call.
Handler echo(std::string name) {
  return [name](const Request& r) {
    Response resp = JSONResponse("\"" + name + " " + r.Param("id") + r.Param("d") + "\"");
    return resp;
  };
}

// A guard that refuses each request and counts its calls. The counter belongs to the caller and
// must outlive the router.
Guard deny(int* calls) {
  return [calls](Request&) -> std::optional<Response> {
    ++*calls;
    return ErrorResponse(401, "missing authentication token");
  };
}

TEST(Router, MatchesRoutesMountAndDefaults) {
  int guard_calls = 0;
  Router root;
  root.Handle("GET", "/", echo("root"));
  root.Handle("GET", "/api/v1/open", echo("open"));
  // Routes added to v1 are relative to the prefix, so "/traces/{id}" is reached as
  // "/api/v1/traces/5".
  Router& v1 = root.Mount("/api/v1", {deny(&guard_calls)});
  v1.Handle("GET", "/traces/{id}", echo("trace"));
  // A router without a mount, where 404, 405 and 400 show without a guard answering first.
  Router free_root;
  free_root.Handle("GET", "/x/{id}", echo("x"));
  free_root.Handle("POST", "/x/{id}", echo("xpost"));

  const struct {
    Router* router;
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {&root, "GET", "/", 200, "\"root \"\n"},
      {&root, "GET", "/index.html", 404, "{\"error\":\"not found\"}\n"},
      {&root, "GET", "/api/v1/open", 200, "\"open \"\n"},  // before the mount's guard
      {&root, "GET", "/api/v1/traces/5", 401, "{\"error\":\"missing authentication token\"}\n"},
      {&root, "GET", "/api/v1/unknown", 401, "{\"error\":\"missing authentication token\"}\n"},
      {&free_root, "GET", "/x/a%2Fb", 200, "\"x a/b\"\n"},
      {&free_root, "POST", "/x/1", 200, "\"xpost 1\"\n"},
      {&free_root, "PUT", "/x/1", 405, "{\"error\":\"method not allowed\"}\n"},
      {&free_root, "GET", "/x/", 404, "{\"error\":\"not found\"}\n"},
      {&free_root, "GET", "/x/1/2", 404, "{\"error\":\"not found\"}\n"},
      {&free_root, "GET", "/x/%zz", 400, "{\"error\":\"malformed path\"}\n"},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    Response resp = c.router->Serve(r);
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(resp.body, c.body) << c.method << " " << c.path;
  }
  // Only "/api/v1/traces/5" and "/api/v1/unknown" reach the guard. The second shows that it runs
  // before the route is looked up, so a caller without a token cannot tell which paths exist.
  EXPECT_EQ(guard_calls, 2);
}

// Unpacks a whole body in one call; window_bits also selects the wrapper zlib expects.
std::string inflate(const std::string& data, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, window_bits), Z_OK);
  // Z_FINISH in a single call needs room for the entire output. 1 MiB is ample for bodies of about
  // 5 KB.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // This calls zlib's function, not this helper: it is found through the type of its z_stream
  // argument.
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(Middleware, CorsOptionsRecoveryCompression) {
  // 5002 characters, and JSONResponse appends a newline, which is why the comparisons below add
  // one.
  const std::string big_json = "[" + std::string(5000, '1') + "]";
  Next handler = [&](Request& r) -> Response {
    if (r.path == "/boom") throw std::runtime_error("boom");
    if (r.path == "/png") {
      Response p;
      p.SetHeader("Content-Type", "image/png");
      p.body = "binary";
      return p;
    }
    return JSONResponse(big_json);
  };
  // An empty encoding means that no Content-Encoding is expected. In the row with "gzip;q=0" the
  // zero weight rules gzip out, so deflate is chosen although gzip is preferred when both are
  // allowed.
  const struct {
    std::string method, path, accept;
    int status;
    std::string encoding;
  } cases[] = {
      {"OPTIONS", "/api/v1/traces", "gzip", 204, ""},
      {"GET", "/", "gzip, deflate", 200, "gzip"},
      {"GET", "/", "deflate", 200, "deflate"},
      {"GET", "/", "gzip;q=0, deflate;q=0.5", 200, "deflate"},
      {"GET", "/", "br", 200, ""},
      {"GET", "/", "", 200, ""},
      {"GET", "/png", "gzip", 200, ""},
      {"GET", "/boom", "", 500, ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.path = r.target = c.path;
    if (!c.accept.empty()) r.headers.emplace_back("Accept-Encoding", c.accept);
    Response resp = RunMiddleware(r, handler);
    SCOPED_TRACE(c.method + " " + c.path + " " + c.accept);
    EXPECT_EQ(resp.status, c.status);
    // Checked for every row, since a browser page could not read even the 500 answer without these
    // headers.
    EXPECT_EQ(resp.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(resp.Header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(resp.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(resp.Header("Content-Encoding"), c.encoding);
    if (c.status == 204) {
      EXPECT_EQ(resp.body, "");
    }
    if (c.status == 500) {
      EXPECT_EQ(resp.body, "{\"error\":\"internal server error\"}\n");
    }
    if (c.encoding == "gzip") {
      // In zlib 15 is the largest window and adding 16 asks for the gzip wrapper. Plain 15 below
      // means the zlib wrapper, which is what HTTP calls deflate.
      EXPECT_EQ(inflate(resp.body, 15 + 16), big_json + "\n");
    }
    if (c.encoding == "deflate") {
      EXPECT_EQ(inflate(resp.body, 15), big_json + "\n");
    }
    // With an unsupported encoding or none offered, the body must arrive unchanged.
    if (c.encoding.empty() && c.status == 200 && c.path == "/") {
      EXPECT_EQ(resp.body, big_json + "\n");
    }
  }
}

// Parameters after the semicolon do not affect the decision, and an empty type counts as not
// compressible.
TEST(Middleware, CompressibleTypes) {
  for (const char* t : {"application/json", "text/html; charset=utf-8", "text/plain; version=0.0.4",
                        "image/svg+xml", "application/javascript", "text/css"}) {
    EXPECT_TRUE(IsCompressible(t)) << t;
  }
  for (const char* t : {"image/png", "application/octet-stream", ""}) {
    EXPECT_FALSE(IsCompressible(t)) << t;
  }
}

}  // namespace
}  // namespace api
