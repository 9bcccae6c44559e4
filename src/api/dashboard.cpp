// The dashboard page at "/": the embedded page, with a policy that lets only its own inline
// script and style run and only same-origin requests leave it, which no other page may frame.
#include "api/api.h"
#include "api/dashboard_page.h"

namespace api {

Response API::handleDashboard(const Request&) const {
  Response resp;
  resp.SetHeader("Content-Type", "text/html; charset=utf-8");
  resp.SetHeader("Content-Security-Policy", std::string(DashboardCSP()));
  resp.SetHeader("X-Frame-Options", "DENY");
  resp.SetHeader("Referrer-Policy", "no-referrer");
  resp.body = std::string(DashboardPage());
  return resp;
}

}  // namespace api
