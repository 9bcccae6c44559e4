// The token guards in front of protected routes and the helpers that limit what a
// domain-restricted token sees.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "storage/host_restriction.h"

namespace api {

// A guard runs before a handler: it answers the request itself (a refusal) or lets it pass,
// possibly attaching what it learnt (the claims) to the request.
using Guard = std::function<std::optional<Response>(Request&)>;

// The query parameter that carries a token, read by exactly this (decoded) name.
inline constexpr std::string_view kTokenParam = "token";
// True for a query parameter name, decoded as the query reader decodes it, whose value no log
// may show: kTokenParam itself, and what was likely meant as it, in any letter case, with
// control bytes or white space in it, or percent-encoded once more. A superset of what the
// guards read, so that whatever they take as a token is never logged.
bool NamesToken(std::string_view decoded_name);

// The value after the exact prefix "Bearer " of the Authorization header, or empty.
std::string extractBearerToken(const Request& r);
// The bearer token, else the first "token" query parameter, else empty.
std::string extractToken(const Request& r);

// The domains that limit r: empty when no claims are attached or the role is "admin".
std::vector<std::string> AllowedDomains(const Request& r);
// True when claims are attached, the role is not "admin" and the domain list is not empty.
bool IsRestricted(const Request& r);

// The token's restriction (of AllowedDomains): as SQL for reads, as a predicate for rows already
// in memory and for a domain named in the request.
storage::HostRestriction Restriction(const Request& r);

// For an optional domain: the domain itself when given (after the domain check); the single
// allowed domain when none is given; otherwise a 403 answer.
struct DomainChoice {
  std::string domain;
  std::optional<Response> refusal;
};
DomainChoice DefaultDomain(const Request& r, const std::string& given);

inline constexpr std::string_view kDomainNotAllowed = "domain not in your allowed list";

// True for a peer address in 127.0.0.0/8 (also IPv4-mapped) or ::1, with or without a port;
// false for anything else, an address that cannot be read included.
bool isLoopbackAddr(std::string_view remote);

// The three guards; each keeps its own copy of the secret.
Guard AuthGuard(std::string secret);
Guard WSAuthGuard(std::string secret);
Guard IngestGuard(std::string secret);

}  // namespace api
