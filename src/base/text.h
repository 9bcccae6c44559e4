// Small text helpers shared by the parsers, the protocols and the operator tools: trimming,
// list splitting, ASCII case, hex encoding and the FNV-1a hash. Each is written here once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The items of a comma-separated list (or one separated by sep), each trimmed as TrimSpace
// does, in order; empty items are kept, so callers can count positions or skip them. An empty
// list has no items.
inline std::vector<std::string_view> SplitList(std::string_view list, char sep = ',') {
  std::vector<std::string_view> items;
  while (!list.empty()) {
    const size_t at = list.find(sep);
    items.push_back(TrimSpace(list.substr(0, at)));
    if (at == std::string_view::npos) break;
    list.remove_prefix(at + 1);
  }
  return items;
}

// c made small when it is an ASCII capital.
inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// s with ASCII capitals made small; other bytes as they are.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Whether a and b are equal but for the case of ASCII letters.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// n bytes as 2n lower-case hex digits, appended to out.
inline void AppendHex(std::string& out, const void* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(bytes);
  out.reserve(out.size() + 2 * n);
  for (size_t i = 0; i < n; i++) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
}

inline std::string HexEncode(const void* bytes, size_t n) {
  std::string out;
  AppendHex(out, bytes, n);
  return out;
}

// FNV-1a, 64 bits, over the bytes of s. Continuing from the hash of what came before (h) hashes
// the concatenation.
inline constexpr uint64_t kFnv1aOffset = 0xcbf29ce484222325ULL;
inline uint64_t Fnv1a64(std::string_view s, uint64_t h = kFnv1aOffset) {
  for (char c : s) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ULL;
  return h;
}

// A URL as it may be shown (logs, status answers): without its "user:password@" part, every
// query value replaced by REDACTED ("?api_key=REDACTED", a bare item becomes "REDACTED") and
// without its fragment; those are where endpoints carry credentials.
inline std::string RedactURL(std::string_view url) {
  std::string out;
  const size_t scheme = url.find("://");
  const size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t rest = std::min(url.find_first_of("?#", host), url.size());
  std::string_view authority_path = url.substr(host, rest - host);
  const size_t slash = authority_path.find('/');
  const size_t at = authority_path.substr(0, slash).rfind('@');
  out.append(url.substr(0, host));
  out.append(at == std::string_view::npos ? authority_path : authority_path.substr(at + 1));
  if (rest == url.size() || url[rest] != '?') return out;
  std::string_view query = url.substr(rest + 1);
  query = query.substr(0, query.find('#'));
  out += '?';
  for (;;) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    if (const size_t eq = item.find('='); eq != std::string_view::npos) {
      out.append(item.substr(0, eq + 1));
      out += "REDACTED";
    } else if (!item.empty()) {
      out += "REDACTED";
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace base
