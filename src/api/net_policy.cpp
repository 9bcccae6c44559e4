// The rules of a collector without a secret: Host names, origins and form-shaped requests.
#include "api/net_policy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>

#include "api/auth.h"
#include "base/quote.h"
#include "base/text.h"

namespace api {

namespace {

std::string canonicalName(std::string_view name) {
  std::string out = base::AsciiLower(name);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Requests that change something: everything but the methods that only read.
bool changesState(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool isUpgrade(const Request& r) {
  return base::AsciiLower(r.Header("Upgrade")).find("websocket") != std::string::npos;
}

// The content types a page may send anywhere without asking the server first.
bool isFormType(std::string_view content_type) {
  const std::string media =
      base::AsciiLower(base::TrimSpace(content_type.substr(0, content_type.find(';'))));
  return media == "text/plain" || media == "application/x-www-form-urlencoded" ||
         media == "multipart/form-data";
}

// True when origin ("scheme://host[:port]") is the request's own Host.
bool sameOrigin(std::string_view origin, std::string_view host_header) {
  std::string_view port = "80";
  if (origin.rfind("http://", 0) == 0) {
    origin.remove_prefix(7);
  } else if (origin.rfind("https://", 0) == 0) {
    origin.remove_prefix(8);
    port = "443";
  } else {
    return false;  // "null" and every other scheme
  }
  auto from = SplitHostPort(origin, port);
  auto self = SplitHostPort(host_header, "80");
  return from && self && from->host == self->host && from->port == self->port;
}

Response refuse(std::string message) { return ErrorResponse(403, message); }

}  // namespace

std::optional<HostPort> SplitHostPort(std::string_view a, std::string_view default_port) {
  HostPort hp;
  std::string_view port;
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = base::AsciiLower(a.substr(1, close - 1));
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    size_t colon = a.find(':');
    if (colon != std::string_view::npos) {
      if (a.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
      port = a.substr(colon + 1);
      a = a.substr(0, colon);
    }
    hp.host = canonicalName(a);
  }
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  hp.port = std::string(port.empty() ? default_port : port);
  if (hp.host.empty()) return std::nullopt;
  return hp;
}

std::vector<std::string> MachineNames() {
  std::vector<std::string> names;
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return names;
  names.push_back(canonicalName(buf));
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(buf, nullptr, &hints, &res) == 0) {
    if (res != nullptr && res->ai_canonname != nullptr) {
      std::string fqdn = canonicalName(res->ai_canonname);
      if (!fqdn.empty() && fqdn != names.front()) names.push_back(std::move(fqdn));
    }
    ::freeaddrinfo(res);
  }
  return names;
}

std::vector<std::string> SplitNames(std::string_view list) {
  std::vector<std::string> out;
  for (std::string_view item : base::SplitList(list)) {
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

std::string ExposureWarning(std::string_view addr, bool secret_set) {
  if (secret_set) return {};
  if (isLoopbackAddr(addr)) return {};
  if (auto hp = SplitHostPort(addr, "0"); hp && hp->host == "localhost") return {};
  return "WARNING: listening on " + std::string(addr) +
         ", beyond this machine, without a secret: whoever reaches it reads every trace. Set "
         "-secret (or [auth] secret), or listen on 127.0.0.1.";
}

NetPolicy::NetPolicy(bool secret_set, const std::vector<std::string>& extra_hosts)
    : secret_set_(secret_set) {
  if (secret_set_) return;
  // Looked up once per process: the machine's names do not change under a running server.
  static const std::vector<std::string> machine = MachineNames();
  names_ = machine;
  names_.push_back("localhost");
  for (const auto& h : extra_hosts) {
    std::string n = canonicalName(h);
    if (!n.empty()) names_.push_back(std::move(n));
  }
}

namespace {

// Where a request carries two values of a header that names where it comes from or is sent to,
// this server and whatever stands in front of it may each read a different one.
std::optional<Response> duplicated(const Request& r) {
  for (std::string_view name : {"Host", "Origin"}) {
    int seen = 0;
    for (const auto& h : r.headers) {
      if (base::EqualFoldAscii(h.first, name) && ++seen > 1) {
        return ErrorResponse(400, "duplicate " + std::string(name) + " header");
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Response> NetPolicy::Check(const Request& r) const {
  if (auto dup = duplicated(r)) return dup;
  if (secret_set_) return std::nullopt;
  // A name that is not this machine's may have been pointed at it by whoever owns the name
  // (DNS rebinding), which would make a foreign page same-origin with the collector.
  const std::string host_header = r.Header("Host");
  if (!host_header.empty()) {
    auto hp = SplitHostPort(host_header, "80");
    if (!hp || (!isIPLiteral(hp->host) &&
                std::find(names_.begin(), names_.end(), hp->host) == names_.end())) {
      return refuse("unknown host " + base::Quote(host_header) +
                    ": without a secret only IP addresses, localhost, this machine's names and "
                    "those of -allowed-hosts or [server] allowed_hosts are served");
    }
  }
  // Any request of another site's page costs this server work, and a read may be a slow one:
  // only the dashboard page itself may be reached from elsewhere (a link to it), and a preflight
  // is answered without the CORS headers that would let anything follow it.
  const bool page =
      (r.path == "/" && (r.method == "GET" || r.method == "HEAD") && !isUpgrade(r)) ||
      r.method == "OPTIONS";
  const std::string origin = r.Header("Origin");
  const std::string site = base::AsciiLower(r.Header("Sec-Fetch-Site"));
  if (!page && ((!origin.empty() && !sameOrigin(origin, host_header)) ||
                (!site.empty() && site != "same-origin" && site != "none"))) {
    return refuse("cross-origin request refused: without a secret only pages of this server "
                  "may use it");
  }
  const std::string type = r.Header("Content-Type");
  if (changesState(r.method) && isFormType(type)) {
    return refuse("content type " + base::Quote(type) +
                  " refused without a secret: send application/json");
  }
  return std::nullopt;
}

}  // namespace api
