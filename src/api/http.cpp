// Request and response helpers and the JSON response writers.
#include "api/http.h"

#include <future>

#include "base/json_writer.h"
#include "base/text.h"

namespace api {

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldAscii(k, name)) return v;
  }
  // A header sent with an empty value gives the same result as a missing one.
  return {};
}

std::optional<std::string> Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string Request::QueryText(std::string_view name) const {
  auto v = Query(name);
  return v ? *v : std::string();
}

std::optional<std::string> Request::QuerySigned(std::string_view name) const {
  const size_t q = target.find('?');
  if (q == std::string::npos) return Query(name);
  // The stored query has already lost the difference between "+" and a space, so the raw target is
  // parsed again. The pairs are a temporary of this loop, so the value can be moved out.
  for (auto& [k, v] : ParseQuery(std::string_view(target).substr(q + 1), false)) {
    if (k == name) return std::move(v);
  }
  return std::nullopt;
}

std::string Request::Param(std::string_view name) const {
  // The map is keyed by std::string with the default ordering, so the lookup needs a string built
  // from the view.
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

void Response::SetHeader(std::string_view name, std::string value) {
  // Old entries go first, so the new value always ends up last in the list.
  std::erase_if(headers, [&](const auto& h) { return base::EqualFoldAscii(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldAscii(k, name)) return v;
  }
  return {};
}

// For a deferred answer post runs after this function has returned, perhaps on another thread, so
// whatever it captures must live that long.
void AndThen(Response& r, std::function<void(Response&)> post) {
  if (!r.later) return post(r);
  // The old later moves into the new closure before the assignment, so repeated calls nest and the
  // posts run in the order they were added.
  r.later = [inner = std::move(r.later), post = std::move(post)](Response::Deliver deliver) {
    inner([post, deliver = std::move(deliver)](Response answer) {
      post(answer);
      deliver(std::move(answer));
    });
  };
}

Response Await(Response r) {
  if (!r.later) return r;
  std::promise<Response> answer;
  auto got = answer.get_future();
  auto later = std::move(r.later);
  // Delivery may happen inside this call or afterwards from another thread; the future covers
  // both.
  later([&answer](Response a) { answer.set_value(std::move(a)); });
  return got.get();
}

Response JSONResponse(std::string json) {
  Response r;
  r.SetHeader("Content-Type", "application/json");
  r.body = std::move(json);
  r.body.push_back('\n');
  return r;
}

Response ErrorResponse(int status, std::string_view message) {
  std::string body;
  base::JsonWriter w(body);
  w.BeginObject();
  w.Key("error");
  w.String(message);
  w.EndObject();
  Response r = JSONResponse(std::move(body));
  // JSONResponse leaves the status at 200, so it is set afterwards.
  r.status = status;
  return r;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%4" has size 2, and 0 + 2 >= 2 rejects it.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2B" gives 2 * 16 + 11 = 43, a plus sign, which is appended directly and so never becomes
      // a space.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

std::optional<std::string> QueryUnescape(std::string_view s, bool plus_is_space) {
  return unescape(s, plus_is_space);
}

// Pairs are split before decoding, so an escaped "&" or "=" stays part of its name or value:
// "a=1%262" yields a with "1&2".
Fields ParseQuery(std::string_view raw, bool plus_is_space) {
  Fields out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // Without the npos case, npos + 1 would wrap to 0 and the last pair would be read forever.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // A name without "=" gets an empty value; only the first "=" splits, so "a=b=c" gives a the
    // value "b=c".
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto dk = QueryUnescape(k, plus_is_space);
    auto dv = QueryUnescape(v, plus_is_space);
    if (!dk || !dv) continue;
    out.emplace_back(std::move(*dk), std::move(*dv));
  }
  return out;
}

}  // namespace api
