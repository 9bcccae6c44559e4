// The HTTP client's stop: a request to an endpoint that never answers is abandoned once its stop
// is requested, instead of waiting out its time-out, and one whose stop came first is not sent.
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "fake_http_server.h"
#include "http/client.h"

namespace {

using namespace std::chrono_literals;

TEST(HttpClientStop, AbandonsAHungRequestAndSendsNoneAfterIt) {
  testsupport::FakeHttpServer srv;
  testsupport::FakeAnswer hang;
  hang.mode = testsupport::FakeAnswer::Mode::kHang;
  srv.Set("/hang", hang);

  std::stop_source stop;
  http::Request req;
  req.method = "POST";
  req.url = srv.Base() + "/hang";
  req.body = "{}";
  req.total_timeout = 30s;
  req.stop = stop.get_token();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto got = http::Do(req);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Message(), http::kAbandoned);
  EXPECT_LT(took, 5s) << "the request waited for its time-out";
  EXPECT_EQ(srv.Requests().size(), 1u);

  // Already stopped: nothing is sent at all.
  auto late = http::Do(req);
  ASSERT_FALSE(late.Ok());
  EXPECT_EQ(late.Err().Message(), http::kAbandoned);
  EXPECT_EQ(srv.Requests().size(), 1u);
}

}  // namespace
