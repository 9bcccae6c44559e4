// The /ws/traces handler: the guard has checked the token; the connection is taken over by a
// live-stream client limited to the token's domains.
#include "api/api.h"
#include "api/auth.h"
#include "api/upgrade.h"

namespace api {

Response API::handleWebSocket(const Request& r) const {
  if (!hub_) return ErrorResponse(404, "not found");
  Response resp;
  resp.status = 101;
  resp.take_over = [hub = hub_, domains = AllowedDomains(r),
                    timings = live_timings_](UpgradedConnection& c) {
    ServeLiveClient(c, hub, domains, timings);
  };
  return resp;
}

std::unique_ptr<API> NewAPI(storage::Storage& store, std::shared_ptr<Hub> hub,
                            std::string secret) {
  auto a = NewAPI(store, std::move(secret));
  a->SetHub(std::move(hub));
  return a;
}

}  // namespace api
