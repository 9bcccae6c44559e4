// One live-stream client over a WebSocket: the upgrade, then one reader (which only notices
// pongs, oversized messages and the end of the connection) and one writer (which drains the
// client's send queue and pings), both on the connection's strand.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/live_hub.h"
#include "api/upgrade.h"

namespace api {

struct LiveTimings {
  // How often the writer pings.
  std::chrono::milliseconds ping_every{std::chrono::seconds(54)};
  // Without a pong for this long (from the upgrade, then from each pong) the client is closed.
  std::chrono::milliseconds pong_wait{std::chrono::seconds(60)};
  // One write (message, ping or close frame) may take this long.
  std::chrono::milliseconds write_wait{std::chrono::seconds(54)};
};

// Incoming messages above this size close the client.
inline constexpr size_t kLiveMaxIncoming = 512;

// Completes the upgrade of c (a failure is logged as "WS upgrade error: ..." after the
// WebSocket layer has answered the HTTP error) and runs the client until it ends. domains: the
// token's allowed domains, empty when unrestricted. Call on any thread; returns at once.
void ServeLiveClient(UpgradedConnection& c, std::shared_ptr<Hub> hub,
                     std::vector<std::string> domains, LiveTimings timings = {});

}  // namespace api
