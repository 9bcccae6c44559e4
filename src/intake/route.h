// The route of a request: the grouping key of the endpoint statistics, so that /product/123 and
// /product/456 count as one endpoint.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace intake {

// Routes longer than this are cut (at a UTF-8 character boundary): a site that puts payloads in
// its paths must not make every key of the route table kilobytes long.
inline constexpr size_t kMaxRouteBytes = 512;

// The URI reduced to a pattern, for traces whose extension sent none. The query string and
// fragment are dropped; then each path segment (between "/") that is, as a whole,
//   - ASCII digits                                  becomes "{id}",
//   - a UUID (8-4-4-4-12 hex digits)                becomes "{uuid}",
//   - 12 or more hex digits, at least one a digit   becomes "{hex}",
//   - 20 or more base64 or base64url characters
//     (A-Z a-z 0-9 + - _ and trailing =) with a digit,
//     a capital and a small letter                  becomes "{b64}";
// every other segment stays as written (words and slugs are what tell routes apart). Pure.
std::string URIPattern(std::string_view uri);

// The route of a trace from the stored pair: the extension's URI pattern when it sent one that
// differs from the URI, otherwise URIPattern of the URI. The store keeps the URI in
// uri_fingerprint when the extension sent none, so the stored columns give the same route as
// the trace did when it was written.
std::string RouteOf(std::string_view uri_fingerprint, std::string_view uri);

}  // namespace intake
