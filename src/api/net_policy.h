// What a collector without a secret admits from the network. Without tokens nothing else stops
// a web page the operator happens to visit from using the collector through the operator's
// browser, so: no CORS, a Host that names this machine (a rebound DNS name does not), no
// cross-origin request but a link to the dashboard page, and no form-shaped request that changes
// something. With a secret or without, two Host or Origin headers are refused (400).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace api {

class NetPolicy {
 public:
  NetPolicy() = default;
  // secret_set: tokens guard the routes and these rules are off (CORS stays open). extra_hosts:
  // names besides IP literals, localhost and this machine's own names that a Host may carry.
  NetPolicy(bool secret_set, const std::vector<std::string>& extra_hosts);

  // True when answers carry the CORS headers.
  bool CorsOpen() const { return secret_set_; }
  // The answer (403, or 400 for a duplicate Host or Origin) for a request these rules refuse,
  // else nullopt; decided from the method, the path and the headers alone.
  std::optional<Response> Check(const Request& r) const;

 private:
  bool secret_set_ = true;
  std::vector<std::string> names_;  // lower case, no trailing dot
};

// This machine's host name and its fully qualified name (when the resolver knows one), lower
// case; what a browser on the machine or the LAN may put in Host.
std::vector<std::string> MachineNames();

// "host[:port]" of a Host header or an origin's authority, lower case and without a trailing
// dot on the name, with its port (default_port when none is given).
struct HostPort {
  std::string host;  // an IPv6 literal without brackets
  std::string port;
};
std::optional<HostPort> SplitHostPort(std::string_view authority, std::string_view default_port);

// A comma-separated list of names (a flag's or the configuration's), trimmed, without empty
// items.
std::vector<std::string> SplitNames(std::string_view list);

// The banner's warning for a server listening on addr ("host:port", ":port") beyond this
// machine while no secret is set; empty when it listens on loopback only or has a secret.
std::string ExposureWarning(std::string_view addr, bool secret_set);

}  // namespace api
