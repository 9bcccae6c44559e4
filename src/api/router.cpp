// Route matching with path parameters and guards.
#include "api/router.h"

namespace api {

namespace {

// One leading slash is dropped and each later slash cuts, so empty segments survive: "/a//b" gives
// "a", "", "b", while both "" and "/" give one empty segment. The result therefore always has at
// least one element.
std::vector<std::string> splitRaw(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool isParam(const std::string& seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

std::optional<Response> runGuards(const std::vector<Guard>& guards, Request& r) {
  for (const auto& g : guards) {
    if (auto refusal = g(r)) return refusal;
  }
  return std::nullopt;
}

}  // namespace

// Cuts at slashes first and decodes afterwards, so an escaped slash stays inside its segment:
// "/a%2Fb" is the single segment "a/b".
std::optional<std::vector<std::string>> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  for (auto& raw : splitRaw(path)) {
    auto d = PathUnescape(raw);
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  return out;
}

void Router::Handle(std::string method, std::string_view pattern, Handler h,
                    std::vector<Guard> guards) {
  routes_.push_back({std::move(method), splitRaw(pattern), std::move(h), std::move(guards)});
}

Router& Router::Mount(std::string prefix, std::vector<Guard> guards) {
  mounts_.push_back({std::move(prefix), std::move(guards), std::make_unique<Router>()});
  // The sub-router lives on the heap, so this reference stays valid when later mounts make the
  // vector reallocate.
  return *mounts_.back().router;
}

Response Router::match(Request& r, const std::vector<std::string>& segs, bool* found,
                       bool guards_only) const {
  bool path_known = false;
  std::string allow;
  for (const auto& route : routes_) {
    if (route.segments.size() != segs.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; i++) {
      if (isParam(route.segments[i])) {
        ok = !segs[i].empty();
      } else {
        ok = route.segments[i] == segs[i];
      }
    }
    if (!ok) continue;
    path_known = true;
    // Keep looking, since a later route may serve this path under the wanted method. With GET and
    // PUT registered, a DELETE ends in a 405 whose Allow is "GET, PUT".
    if (route.method != r.method) {
      if (!allow.empty()) allow += ", ";
      allow += route.method;
      continue;
    }
    *found = true;
    // Parameters are stored only once path and method fit, so rejected candidates leave none
    // behind, and before the guards run, so that these can read them.
    for (size_t i = 0; i < segs.size(); i++) {
      const auto& s = route.segments[i];
      if (isParam(s)) r.params[s.substr(1, s.size() - 2)] = segs[i];
    }
    if (auto refusal = runGuards(route.guards, r)) return std::move(*refusal);
    if (guards_only) return Response{};
    return route.handler(r);
  }
  if (path_known) {
    *found = true;
    Response resp = ErrorResponse(405, "method not allowed");
    resp.SetHeader("Allow", allow);
    return resp;
  }
  *found = false;
  return ErrorResponse(404, "not found");
}

Response Router::Serve(Request& r) const { return serve(r, false); }

std::optional<Response> Router::Screen(Request& r) const {
  Response resp = serve(r, true);
  // 401 and 403 come only from guards; anything else is left for the whole request to meet.
  if (resp.status == 401 || resp.status == 403) return resp;
  return std::nullopt;
}

// This router's own routes come first, and a 405 counts as found, so such a path never reaches a
// mount. The first mount whose prefix fits gives the final answer, even a 404.
Response Router::serve(Request& r, bool guards_only) const {
  auto segs = SplitPath(r.path);
  if (!segs) return ErrorResponse(400, "malformed path");
  bool found = false;
  Response resp = match(r, *segs, &found, guards_only);
  if (found) return resp;
  for (const auto& m : mounts_) {
    // The prefix must stop at a slash or at the path's end: "/api/v1" takes "/api/v1/x" but not
    // "/api/v10".
    if (r.path != m.prefix && r.path.rfind(m.prefix + "/", 0) != 0) continue;
    if (auto refusal = runGuards(m.guards, r)) return std::move(*refusal);
    auto sub = SplitPath(std::string_view(r.path).substr(m.prefix.size()));
    if (!sub) return ErrorResponse(400, "malformed path");
    return m.router->match(r, *sub, &found, guards_only);
  }
  return resp;
}

}  // namespace api
