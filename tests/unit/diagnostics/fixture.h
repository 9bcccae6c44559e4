// A realistic hour of one shop and its blog, stored through the real write path, that trips
// all nine rules: N+1 listings, a slow search query, a payment API, a memory-hungry export,
// gateway errors, very slow reports, autoload bloat, PHP-bound pages and an old PHP on the blog.
#pragma once

#include <string>

#include "intake/trace.h"
#include "storage/storage.h"

namespace diagnostics::testfixture {

// Fake "now" of the fixture: 2026-12-15 10:00:00 UTC.
inline constexpr int64_t kNow = 1797328800;

inline intake::Query query(std::string sql, double ms, double t) {
  intake::Query q;
  q.SQL = std::move(sql);
  q.Ms = ms;
  q.T = t;
  return q;
}

inline intake::Trace base(int i, std::string host, std::string uri, double ms) {
  intake::Trace t;
  t.Ts = kNow - 3000 + i * 40;  // inside the last hour, one every 40 s
  t.UID = 1001;
  t.PID = 4000 + static_cast<uint32_t>(i);
  t.ID = "fx-" + std::to_string(i);
  t.Host = std::move(host);
  t.Method = "GET";
  t.URI = std::move(uri);
  t.Status = 200;
  t.DurationMs = ms;
  t.MemoryMB = 24;
  t.WP = 1;
  t.Level = "normal";
  t.PhpVer = "8.2.14";
  t.DBCount = 1;
  t.DBMs = 12;
  t.Queries.push_back(query("SELECT option_name, option_value FROM wp_options WHERE autoload = 'yes'", 12, 1));
  return t;
}

// Stores the fixture's 60 traces; returns false on a storage failure.
inline bool StoreFixture(storage::Storage& store) {
  std::vector<intake::Trace> ts;
  int i = 0;
  const char* shop = "shop.example.com";
  for (; i < 24; i++) ts.push_back(base(i, shop, "/product/" + std::to_string(i % 6), 120));
  for (int k = 0; k < 8; k++, i++) {  // N+1 listings
    intake::Trace t = base(i, shop, k < 5 ? "/shop" : "/category/shoes", 380);
    t.N1 = 1;
    for (int q = 0; q < 20; q++) {
      t.Queries.push_back(query("SELECT * FROM wp_postmeta WHERE post_id = " + std::to_string(100 + q), 2, 5.0 + q));
    }
    t.DBCount = 21;
    t.DBMs = 52;
    ts.push_back(t);
  }
  for (int k = 0; k < 3; k++, i++) {  // slow search
    intake::Trace t = base(i, shop, "/?s=boots", 900);
    t.Queries.push_back(query("SELECT SQL_CALC_FOUND_ROWS wp_posts.ID FROM wp_posts WHERE wp_posts.post_content "
                              "LIKE '%boots%' ORDER BY wp_posts.post_date DESC LIMIT 0, 10",
                              650.0 + k * 200, 20));
    t.DBMs = 662 + k * 200;
    ts.push_back(t);
  }
  for (int k = 0; k < 4; k++, i++) {  // payment API
    intake::Trace t = base(i, shop, "/checkout/pay", 1500);
    t.HTTPCount = 1;
    t.HTTPMs = 1200;
    intake::HTTP h;
    h.URL = "https://api.payments.test/v1/charges?idempotency=" + std::to_string(k);
    h.Ms = 1200;
    h.Status = 200;
    h.T = 100;
    t.HTTPCalls.push_back(h);
    ts.push_back(t);
  }
  for (int k = 0; k < 2; k++, i++) {  // export
    intake::Trace t = base(i, shop, "/wp-admin/export.php", 2400);
    t.MemoryMB = 96 + k * 8;
    t.DBMs = 1900;
    ts.push_back(t);
  }
  for (int k = 0; k < 2; k++, i++) {  // gateway errors
    intake::Trace t = base(i, shop, "/checkout", 250);
    t.Status = 502;
    t.Errors.push_back(intake::Error{"E_WARNING", "upstream timed out", 200});
    ts.push_back(t);
  }
  for (int k = 0; k < 2; k++, i++) {  // very slow reports
    intake::Trace t = base(i, shop, "/wp-admin/admin.php?page=reports", 4200 + k * 800);
    t.DBMs = 4000;
    ts.push_back(t);
  }
  for (int k = 0; k < 4; k++, i++) {  // PHP-bound pages
    ts.push_back(base(i, shop, "/landing/summer", 900));
  }
  for (int k = 0; k < 5; k++, i++) {  // the blog on an old PHP, summary traces only
    intake::Trace t = base(i, "blog.example.com", "/2026/12/hello-world/", 140);
    t.PhpVer = "7.4.33";
    t.Level = "summary";
    t.Queries.clear();
    ts.push_back(t);
  }
  for (; i < 60; i++) ts.push_back(base(i, shop, "/cart", 150));
  for (const intake::Trace& t : ts) {
    if (!store.StoreTrace(t)) return false;
  }
  return true;
}

}  // namespace diagnostics::testfixture
