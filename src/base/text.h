// Small text helpers shared by the parsers and the operator tools.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace base {

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// s with ASCII capitals made small; other bytes as they are.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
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
