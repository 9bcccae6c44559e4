// The URI pattern rule of the endpoint statistics.
#include "intake/route.h"

namespace intake {

namespace {

// Plain ASCII ranges do not depend on the locale and accept any char value, including the negative
// ones that std::isdigit must not be given.
bool segDigit(char c) { return c >= '0' && c <= '9'; }
bool segHex(char c) { return segDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool segUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool segLower(char c) { return c >= 'a' && c <= 'z'; }

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!segDigit(c)) return false;
  }
  // The empty segments around a leading, doubled or trailing slash are not numbers.
  return !s.empty();
}

bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !segHex(s[i])) return false;
  }
  return true;
}

bool isLongHex(std::string_view s) {
  if (s.size() < 12) return false;
  bool digit = false;
  for (char c : s) {
    if (!segHex(c)) return false;
    digit = digit || segDigit(c);
  }
  // Requiring a digit keeps letter-only text such as "abcdefabcdef" as written.
  return digit;
}

// A token of random bytes in base64 or base64url: long, and mixing digits with both cases,
// which words and slugs (small letters, digits and dashes) never do.
bool isBase64(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  // Measured after the trailing "=" are gone, so padding does not help a short token reach 20.
  if (s.size() < 20) return false;
  bool digit = false, upper = false, lower = false;
  for (char c : s) {
    if (segDigit(c)) {
      digit = true;
    } else if (segUpper(c)) {
      upper = true;
    } else if (segLower(c)) {
      lower = true;
    } else if (c != '+' && c != '-' && c != '_') {
      return false;
    }
  }
  return digit && upper && lower;
}

// The order decides where the tests overlap: "123456789012" is also long hex but becomes "{id}",
// and a long hex string of mixed case is also base64 but becomes "{hex}".
std::string_view placeholderOf(std::string_view segment) {
  if (allDigits(segment)) return "{id}";
  if (isUUID(segment)) return "{uuid}";
  if (isLongHex(segment)) return "{hex}";
  if (isBase64(segment)) return "{b64}";
  return {};
}

// s cut to at most kMaxRouteBytes without splitting a UTF-8 sequence.
std::string capped(std::string s) {
  if (s.size() <= kMaxRouteBytes) return s;
  // s[n] is the first byte to be cut off. If it continues a character, n steps back to that
  // character's first byte: with a two-byte character at 511 and 512, the cut falls at 511.
  size_t n = kMaxRouteBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  s.resize(n);
  return s;
}

}  // namespace

std::string URIPattern(std::string_view uri) {
  // Without "?" or "#" the search gives npos and substr keeps the whole URI.
  uri = uri.substr(0, uri.find_first_of("?#"));
  std::string out;
  out.reserve(uri.size());
  size_t start = 0;
  // "/product/123?x=1" is read as "", "product" and "123" and comes out as "/product/{id}".
  for (;;) {
    const size_t slash = uri.find('/', start);
    // On the last segment slash is npos; the difference is still larger than what is left, and
    // substr stops at the end.
    const std::string_view segment = uri.substr(start, slash - start);
    const std::string_view placeholder = placeholderOf(segment);
    out.append(placeholder.empty() ? segment : placeholder);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return capped(std::move(out));
}

std::string RouteOf(std::string_view uri_fingerprint, std::string_view uri) {
  // An equal pair means that no pattern was sent, so the pattern is computed here.
  if (uri_fingerprint.empty() || uri_fingerprint == uri) return URIPattern(uri);
  return capped(std::string(uri_fingerprint));
}

}  // namespace intake
