// The route table: exact and {param} path patterns per method, guards per route, and one
// mounted sub-router whose guards run before its own route matching (so an unknown path under
// the mount is still guarded). Fixed once built; Serve may run on many threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth.h"
#include "api/http.h"

namespace api {

using Handler = std::function<Response(const Request&)>;

class Router {
 public:
  // pattern: "/a/{name}/b"; each {name} matches one non-empty path segment.
  void Handle(std::string method, std::string_view pattern, Handler h,
              std::vector<Guard> guards = {});
  // A sub-router for every path under prefix ("/api/v1"); its guards run before matching.
  Router& Mount(std::string prefix, std::vector<Guard> guards);

  // Answers r: the matching route, else 405 (path known, method not) or 404.
  Response Serve(Request& r) const;
  // Runs only the guards that Serve would run for r (its body not yet read): their refusal,
  // or nullopt when they let it pass or no route takes it.
  std::optional<Response> Screen(Request& r) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" marks a parameter
    Handler handler;
    std::vector<Guard> guards;
  };
  struct Mounted {
    std::string prefix;
    std::vector<Guard> guards;
    std::unique_ptr<Router> router;
  };
  Response serve(Request& r, bool guards_only) const;
  // Matches path segments against the routes; *found is false when none has the path. With
  // guards_only the handler is not called: a passed route answers an empty 200.
  Response match(Request& r, const std::vector<std::string>& segs, bool* found,
                 bool guards_only) const;

  std::vector<Route> routes_;
  std::vector<Mounted> mounts_;
};

// Splits a percent-encoded path into decoded segments; nullopt when an escape is broken.
std::optional<std::vector<std::string>> SplitPath(std::string_view path);

}  // namespace api
