#include "intake/route.h"

#include <gtest/gtest.h>

namespace intake {
namespace {

TEST(URIPattern, Examples) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/product/123", "/product/{id}"},
      {"/product/456?color=red#reviews", "/product/{id}"},
      {"/api/v1/orders/42/items/7", "/api/v1/orders/{id}/items/{id}"},
      {"/?s=summer", "/"},
      {"/wp-cron.php?doing_wp_cron=1765432100.123", "/wp-cron.php"},
      {"/2024/05/summer-garden/", "/{id}/{id}/summer-garden/"},
      {"/u/3f2504e0-4f89-11d3-9a0c-0305e82c3301/avatar", "/u/{uuid}/avatar"},
      {"/u/3F2504E0-4F89-11D3-9A0C-0305E82C3301", "/u/{uuid}"},
      {"/api/v1/sessions/9f86d081884c7d65", "/api/v1/sessions/{hex}"},
      {"/commit/0123456789ab", "/commit/{hex}"},
      {"/reset/aGVsbG8gd29ybGQgdGhpcyBpcyBh==", "/reset/{b64}"},
      {"/t/Zm9vYmFyLWJhei_xMjM0NTY3", "/t/{b64}"},
      // Words, slugs, short hex and versions tell routes apart and stay.
      {"/feed/", "/feed/"},
      {"/category/coffee/page/2/", "/category/coffee/page/{id}/"},
      {"/decadebeefcafe", "/decadebeefcafe"},  // hex letters only: a word
      {"/cafe12", "/cafe12"},                  // hex, but short
      {"/iphone-15-pro-max-256gb-deep-purple", "/iphone-15-pro-max-256gb-deep-purple"},
      {"/CamelCaseWordsWithoutDigits", "/CamelCaseWordsWithoutDigits"},
      {"/v1.2.3/docs", "/v1.2.3/docs"},
      {"/123-summer-garden.html", "/123-summer-garden.html"},  // mixed segments stay whole
      {"/-1/x", "/-1/x"},
      {"", ""},
      {"/", "/"},
      {"//a//", "//a//"},
      {"?only=query", ""},
      {"relative/7", "relative/{id}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(URIPattern(c.in), c.want) << "input: " << c.in;
  }
}

TEST(URIPattern, LongRoutesAreCutOnACharacterBoundary) {
  std::string uri = "/";
  while (uri.size() < kMaxRouteBytes - 1) uri += 'a';
  uri += "\xc5\x82ódź";  // the cut falls inside the first two-byte character
  const std::string route = URIPattern(uri);
  EXPECT_EQ(route.size(), kMaxRouteBytes - 1);
  EXPECT_EQ(route, uri.substr(0, kMaxRouteBytes - 1));
}

TEST(RouteOf, ExtensionPatternWinsUnlessItIsTheURI) {
  EXPECT_EQ(RouteOf("/product/:slug", "/product/red-shoes"), "/product/:slug");
  // The store writes the URI in place of a missing pattern: both mean "none sent".
  EXPECT_EQ(RouteOf("/product/9?x=1", "/product/9?x=1"), "/product/{id}");
  EXPECT_EQ(RouteOf("", "/product/9"), "/product/{id}");
}

}  // namespace
}  // namespace intake
