// The middleware run around every request before route matching: request log line, recovery
// from a failing handler, response compression and the CORS headers (with OPTIONS answered at
// once).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "api/net_policy.h"

namespace api {

using Next = std::function<Response(Request&)>;

// log(recover(compress(cors(policy(next))))) for one request. The default policy is that of a
// server with a secret: CORS open, nothing refused.
Response RunMiddleware(Request& r, const Next& next, const NetPolicy& policy = NetPolicy());

// The same chain for a request whose header alone has arrived: nullopt when the policy and
// screen let it pass (nothing is logged then; the whole request goes through RunMiddleware
// later), else the refusal as the chain would have answered it.
using ScreenNext = std::function<std::optional<Response>(Request&)>;
std::optional<Response> RunScreen(Request& r, const ScreenNext& screen, const NetPolicy& policy);

// The parts, exposed for tests.
Response corsMiddleware(Request& r, const Next& next, const NetPolicy& policy = NetPolicy());
Response recoverMiddleware(Request& r, const Next& next, const NetPolicy& policy = NetPolicy());
Response compressMiddleware(Request& r, const Next& next);
Response logMiddleware(Request& r, const Next& next);

// The request target as logged: the value of every "token" query parameter replaced, so that no
// log line holds a credential.
std::string RedactTarget(std::string_view target);

// "gzip", "deflate" or empty: what Accept-Encoding allows, gzip preferred.
std::string ChooseEncoding(std::string_view accept_encoding);
// True for the textual content types worth compressing.
bool IsCompressible(std::string_view content_type);

}  // namespace api
