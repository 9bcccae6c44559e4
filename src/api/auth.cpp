// Token guards, restriction helpers and the loopback test of the ingest guard.
#include "api/auth.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/text.h"

namespace api {

namespace {

// Decides who may call a route and which domains the caller may see. A guard finds the token in
// the header or the query, and checkToken verifies it and stores its claims in the request; a
// returned response refuses the request, an empty result lets it go on. The domain helpers later
// read those claims, so they depend on the guard having run first. With an empty secret no claims
// are set, and the helpers then treat the request as unrestricted.
std::optional<Response> checkToken(const std::string& secret, Request& r,
                                   const std::string& token) {
  if (token.empty()) return ErrorResponse(401, "missing authentication token");
  auto claims = VerifyToken(secret, token);
  if (!claims) return ErrorResponse(401, "invalid token: " + claims.Err().Message());
  r.claims = std::move(*claims);
  return std::nullopt;
}

}  // namespace

// Peels at most four further layers of percent encoding, stopping early at a malformed escape,
// then drops control bytes and spaces and compares without regard to case. So "%74oken" and "To
// ken" both count as the token parameter.
bool NamesToken(std::string_view decoded_name) {
  std::string name(decoded_name);
  // "%2574oken" is "%74oken" once decoded, "token" twice.
  for (int layer = 0; layer < 4 && name.find('%') != std::string::npos; layer++) {
    auto d = PathUnescape(name);
    if (!d) break;
    name = std::move(*d);
  }
  std::erase_if(name, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
  return base::EqualFoldAscii(name, kTokenParam);
}

std::string extractBearerToken(const Request& r) {
  std::string h = r.Header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  // A missing header and another scheme both give an empty string, which lets the callers try
  // their other source.
  if (h.size() < kPrefix.size() || h.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  return h.substr(kPrefix.size());
}

std::string extractToken(const Request& r) {
  std::string t = extractBearerToken(r);
  if (!t.empty()) return t;
  return r.QueryText(kTokenParam);
}

// An empty list has three causes: no claims, the admin role, or a token that names no domains.
// IsRestricted counts all three as unrestricted.
std::vector<std::string> AllowedDomains(const Request& r) {
  if (!r.claims || r.claims->Role == "admin") return {};
  return r.claims->Domains;
}

bool IsRestricted(const Request& r) {
  return r.claims && r.claims->Role != "admin" && !r.claims->Domains.empty();
}

storage::HostRestriction Restriction(const Request& r) { return {AllowedDomains(r)}; }

DomainChoice DefaultDomain(const Request& r, const std::string& given) {
  DomainChoice c;
  if (!given.empty()) {
    // Set even when the domain is refused, so the caller must look at refusal before using it.
    c.domain = given;
    if (!Restriction(r).Allows(given)) c.refusal = ErrorResponse(403, kDomainNotAllowed);
    return c;
  }
  if (!IsRestricted(r)) return c;
  // With one allowed domain the choice is clear; with several the request must name one, as
  // picking for it would hide the others.
  if (r.claims->Domains.size() == 1) {
    c.domain = r.claims->Domains[0];
  } else {
    c.refusal = ErrorResponse(403, "specify a domain from your allowed list");
  }
  return c;
}

bool isLoopbackAddr(std::string_view remote) {
  std::string_view host = remote;
  // Host and port: the port follows the last colon; a bare IPv6 address without brackets has
  // more than one colon and no port.
  size_t colon = remote.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view h = remote.substr(0, colon);
    bool bracketed = !h.empty() && h.front() == '[' && h.back() == ']';
    if (bracketed || h.find(':') == std::string_view::npos) host = h;
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // A peer without a readable address ("@", empty) is not known to be on this machine.
  if (host.empty()) return false;
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kLoop6, 16) == 0) return true;
    return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

Guard AuthGuard(std::string secret) {
  return [secret = std::move(secret)](Request& r) -> std::optional<Response> {
    if (secret.empty()) return std::nullopt;
    return checkToken(secret, r, extractToken(r));
  };
}

Guard WSAuthGuard(std::string secret) {
  return [secret = std::move(secret)](Request& r) -> std::optional<Response> {
    if (secret.empty()) return std::nullopt;
    // The query comes first here, the reverse of extractToken: browsers cannot set an
    // Authorization header on a WebSocket handshake.
    std::string token = r.QueryText(kTokenParam);
    if (token.empty()) token = extractBearerToken(r);
    return checkToken(secret, r, token);
  };
}

Guard IngestGuard(std::string secret) {
  // Built from a copy of the secret, before the capture below moves it away.
  Guard auth = AuthGuard(secret);
  return [secret = std::move(secret), auth](Request& r) -> std::optional<Response> {
    // With a secret set, loopback peers need a token too. Without one, auth lets every request
    // through, so the address test is what limits ingest to this machine.
    if (!secret.empty() || isLoopbackAddr(r.remote_addr)) return auth(r);
    return ErrorResponse(403, "ingest is limited to 127.0.0.1/::1 while [auth] secret is empty");
  };
}

}  // namespace api
