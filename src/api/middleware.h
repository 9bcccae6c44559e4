// The middleware run around every request before route matching: request log line, recovery
// from a failing handler, response compression and the CORS headers (with OPTIONS answered at
// once).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/http.h"

namespace api {

using Next = std::function<Response(Request&)>;

// log(recover(compress(cors(next)))) for one request.
Response RunMiddleware(Request& r, const Next& next);

// The parts, exposed for tests.
Response corsMiddleware(Request& r, const Next& next);
Response recoverMiddleware(Request& r, const Next& next);
Response compressMiddleware(Request& r, const Next& next);
Response logMiddleware(Request& r, const Next& next);

// "gzip", "deflate" or empty: what Accept-Encoding allows, gzip preferred.
std::string ChooseEncoding(std::string_view accept_encoding);
// True for the textual content types worth compressing.
bool IsCompressible(std::string_view content_type);

}  // namespace api
