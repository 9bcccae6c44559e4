// Release site access and version comparison.
#include "cmd/release.h"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "base/quote.h"
#include "base/text.h"
#include "base/version.h"
#include "cmd/http_get.h"

namespace cmd {
namespace {

// The vendor's download location; a deployment may point VEMBRA_RELEASE_BASE elsewhere.
constexpr std::string_view kBuiltInReleaseBase = "https://releases.vembra.example";

constexpr size_t kMaxText = 1 << 20;
// The LATEST file holds just a tag, so the notice needs far less than the limit for manifests.
constexpr size_t kMaxNoticeTag = 64;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
  // An empty part is not a number, which makes nowszy reject a tag such as "v1..3".
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Splits s on sep into its parts, empty ones included.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    // Without a further separator at is npos and substr takes the rest, so even an empty s yields
    // one empty part.
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Compares two decimal digit strings as numbers: -1, 0 or 1.
int compareNumbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // With leading zeros gone the longer number is the larger: "10" beats "9". At equal length text
  // order is number order, so nothing is converted and nothing can overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    // White space at the end of the line leaves start at the end, and no empty field is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string ReleaseBase() {
  const char* env = std::getenv("VEMBRA_RELEASE_BASE");
  // An empty variable counts as unset. Trailing slashes are then removed because callers append
  // paths such as "/LATEST".
  std::string base = env != nullptr && env[0] != '\0' ? env : std::string(kBuiltInReleaseBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

base::Result<std::string> pobierzTekst(const std::string& url) {
  HttpGetOptions opts;
  opts.connect_timeout = std::chrono::seconds(10);
  opts.total_timeout = std::chrono::seconds(60);
  opts.stall_timeout = std::chrono::seconds(10);
  auto answer = HttpGet(url, opts, kMaxText);
  if (!answer) return std::move(answer).Err();
  if (answer->status != 200) return base::Error(fmt::format("{} oddal {}", url, answer->status));
  return std::string(base::TrimSpace(answer->body));
}

base::Result<bool> nowszy(std::string_view tag, std::string_view own) {
  const auto bad_tag = [&] {
    return base::Error(fmt::format("nieoczekiwany znacznik wydania: {}", base::Quote(tag)));
  };
  // The empty test must come first, as front() on an empty view is undefined.
  if (tag.empty() || tag.front() != 'v') return bad_tag();
  const std::vector<std::string_view> t = split(tag.substr(1), '.');
  // The tag's suffix is not cut off as the own version's is: "v1.2.3-rc1" has the third part
  // "3-rc1" and is an error.
  if (t.size() != 3 || !allDigits(t[0]) || !allDigits(t[1]) || !allDigits(t[2])) return bad_tag();

  const std::vector<std::string_view> o = split(own.substr(0, own.find('-')), '.');
  if (o.size() != 3 || !allDigits(o[0]) || !allDigits(o[1]) || !allDigits(o[2])) {
    return base::Error(fmt::format("nieoczekiwana wersja wbudowana: {}", base::Quote(own)));
  }
  for (size_t i = 0; i < 3; ++i) {
    // The first part that differs decides: v1.10.0 against 1.9.5 compares 10 with 9 and is newer,
    // whatever follows. Equal versions fall through to false.
    const int c = compareNumbers(t[i], o[i]);
    if (c != 0) return c > 0;
  }
  return false;
}

base::Result<std::string> sumaZManifestu(std::string_view manifest, std::string_view name) {
  for (std::string_view line : split(manifest, '\n')) {
    const std::vector<std::string_view> f = fields(line);
    // Carriage returns count as white space in fields, so a manifest with CRLF line ends matches
    // too. The digest is copied because the fields are views into manifest.
    if (f.size() == 2 && f[1] == name) return std::string(f[0]);
  }
  return base::Error(fmt::format("w SHA256SUMS nie ma wpisu dla {}", name));
}

std::string dopiskoWydania() {
  HttpGetOptions opts;
  opts.connect_timeout = std::chrono::seconds(3);
  // Kept short because the caller waits for this notice. A timeout, another status or a malformed
  // tag all give the empty string, never an error.
  opts.total_timeout = std::chrono::seconds(3);
  auto answer = HttpGet(ReleaseBase() + "/LATEST", opts, kMaxNoticeTag);
  if (!answer || answer->status != 200) return "";
  const std::string tag(base::TrimSpace(answer->body));
  auto newer = nowszy(tag, base::kVersion);
  if (!newer || !*newer) return "";
  return fmt::format("  —  jest nowsze wydanie {}, zainstaluj: vembra-collector update", tag);
}

}  // namespace cmd
