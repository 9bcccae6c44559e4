// The request and response records that handlers, guards and middleware work on, independent of
// the HTTP library underneath, and the two response writers every endpoint uses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/token.h"

namespace api {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;       // "GET", "POST", ... as sent
  std::string target;       // the request target as sent (path and query)
  std::string path;         // the target before "?", still percent-encoded
  std::string version;      // "HTTP/1.1"
  std::string remote_addr;  // the TCP peer: "127.0.0.1:5000" or "[::1]:5000"
  Fields headers;           // in arrival order, names as sent
  Fields query;             // decoded query parameters in order
  std::string body;
  // The body went past the server's cap: body holds only its start, and the connection is
  // closed after the answer. Handlers that take bodies answer 413.
  bool body_too_large = false;
  // Filled by the router: the {name} segments of the matched route, percent-decoded.
  std::map<std::string, std::string> params;
  // Attached by the token guard after a successful check.
  std::optional<JWTClaims> claims;

  // The first value of a header (name compared ignoring ASCII case), or empty.
  std::string Header(std::string_view name) const;
  // The first value of a query parameter, or nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // The first value of a query parameter, or empty.
  std::string QueryText(std::string_view name) const;
  // The first value of a query parameter decoded with "+" kept as a plus sign, for the numeric
  // readers: "limit=+5" is a signed number, not " 5". Falls back to Query when the target holds
  // no query string (a request assembled by hand).
  std::optional<std::string> QuerySigned(std::string_view name) const;
  std::string Param(std::string_view name) const;
};

struct UpgradedConnection;  // api/upgrade.h

struct Response {
  int status = 200;
  Fields headers;
  std::string body;
  // Set by a handler that takes the connection over (the live stream's WebSocket): the server
  // writes nothing and hands it the connection instead, with the request that asked for it.
  std::function<void(UpgradedConnection&)> take_over;
  // Set by a handler whose answer comes later (ingest waiting for its commit): the server calls
  // it once the handler has returned, with the function that sends the answer, and the worker
  // is free meanwhile. Deliver may be called from any thread, at any time: the first call
  // sends the answer, and later calls, or calls after the server has gone, do nothing.
  using Deliver = std::function<void(Response)>;
  std::function<void(Deliver)> later;

  // Replaces every header of that name (ignoring ASCII case) with one value.
  void SetHeader(std::string_view name, std::string value);
  std::string Header(std::string_view name) const;
};

// Applies post to r now, or to its answer when it comes (r.later): middleware that works on
// answers stays right for deferred ones.
void AndThen(Response& r, std::function<void(Response&)> post);

// r itself, or its answer once it has come when r is deferred: for callers without a server
// (tools, tests). Blocks until then.
Response Await(Response r);

// status 200, Content-Type application/json, body json followed by a newline.
Response JSONResponse(std::string json);
// Content-Type application/json, the status, and {"error":message} followed by a newline.
Response ErrorResponse(int status, std::string_view message);

// Splits a query string into decoded pairs: "+" is a space (unless plus_is_space is false), %XX
// a byte; a pair with a broken escape is left out, the others are kept.
Fields ParseQuery(std::string_view raw, bool plus_is_space = true);
// Percent-decodes s ("+" stays as it is); nullopt on a broken escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Decodes one name or value of a query string as ParseQuery does.
std::optional<std::string> QueryUnescape(std::string_view s, bool plus_is_space = true);

}  // namespace api
