// API tokens: compact HS256 tokens over one shared secret, with their claims. The header part is
// fixed when signing and never trusted when verifying: the signature is always HS256 under the
// server's secret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace api {

struct JWTClaims {
  std::string Sub;                   // "sub"
  std::string Role;                  // "role": "admin" or "user"
  std::vector<std::string> Domains;  // "domains", left out when empty
  int64_t Exp = 0;                   // "exp": Unix seconds; 0 never expires
  int64_t Iat = 0;                   // "iat"
  bool operator==(const JWTClaims&) const = default;
};

// base64url without padding.
std::string Base64URLEncode(std::string_view data);
// Strict inverse of Base64URLEncode: padding, other alphabets and impossible lengths fail.
base::Result<std::string> Base64URLDecode(std::string_view text);

// The base64url (no padding) HMAC-SHA-256 of text under secret.
std::string signHS256(std::string_view text, std::string_view secret);

// The claims as JSON in their fixed key order.
std::string EncodeClaims(const JWTClaims& c);

// A signed token. iat 0 means now.
base::Result<std::string> GenerateToken(std::string_view secret, const std::string& sub,
                                        const std::string& role,
                                        const std::vector<std::string>& domains, int64_t exp,
                                        int64_t iat);

// Checks the signature (constant time), then decodes the claims and the expiry against now
// (Unix seconds). Errors: "invalid token format", "invalid signature", "invalid payload
// encoding", "invalid payload JSON", "token expired".
base::Result<JWTClaims> VerifyToken(std::string_view secret, std::string_view token, int64_t now);
base::Result<JWTClaims> VerifyToken(std::string_view secret, std::string_view token);

}  // namespace api
