// Trace generator: picks a site and a page by weight, then builds the request's timeline
// (queries and outgoing calls laid out inside its duration) so that every counter agrees with
// the lists and every time fits inside the request.
#include "sim/trace_gen.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

namespace {

using intake::Trace;

// Shared unit factor: v * kNsPerMs is done in double because v is one, while 3000 * kNsPerMs in
// drawLevel stays an integer, 3,000,000,000 ns or three seconds.
constexpr uint64_t kNsPerMs = 1000000;

// Times are kept as whole nanoseconds and turned into milliseconds the way the record
// decoder does, so generated traces survive an encode/decode round trip unchanged.
double ms(uint64_t ns) { return static_cast<double>(ns) / 1000000.0; }

// Turns raw engine output into the draws the generator needs. Each draw advances the shared
// engine, so the order and number of calls decide everything that follows: adding, removing or
// moving one draw changes all later values for the same seed.
class Rand {
 public:
  // Keeps a reference and copies no state, so the engine must outlive this object, and a new Rand
  // over the same engine carries on where the last one stopped.
  explicit Rand(std::mt19937_64& g) : g_(g) {}

  // Gives 0 to n - 1. With n equal to 0 it returns 0 without using up a draw. The modulo favours
  // low values very slightly, which is negligible for the small ranges used here.
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : g_() % n; }
  // Inclusive at both ends.
  int64_t Between(int64_t lo, int64_t hi) {
    // Needs lo <= hi. Between(5, 15) calls Below(11), which gives 0 to 10, and so returns 5 to 15.
    return lo + static_cast<int64_t>(Below(static_cast<uint64_t>(hi - lo + 1)));
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and scales by 2^-53. The result lies
  // in [0, 1) and cannot reach 1, because the largest value is (2^53 - 1) / 2^53.
  double Unit() { return static_cast<double>(g_() >> 11) * 0x1p-53; }
  // Uses one draw whatever p is. The strict comparison makes p = 0 impossible and p = 1 certain.
  bool Chance(double p) { return Unit() < p; }
  // Standard normal value by the Box-Muller transform. It uses two draws per call and drops the
  // second value the transform could give, so no state is kept between calls.
  double Gauss() {
    const double u1 = 1.0 - Unit();  // (0, 1]: log stays finite
    const double u2 = Unit();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  }
  // Long-tailed positive values around a median: request, query and call durations.
  double LogNormal(double median, double sigma) { return median * std::exp(sigma * Gauss()); }
  // Nanoseconds around a median given in milliseconds, clamped to [lo, hi] ms.
  uint64_t DurationNs(double medianMs, double sigma, double loMs, double hiMs) {
    // The clamp works in milliseconds, before the conversion that cuts to whole nanoseconds. With
    // bounds of 0.02 and 50 the result runs from 20 microseconds to 50 milliseconds, however far
    // out the Gaussian lands.
    const double v = std::clamp(LogNormal(medianMs, sigma), loMs, hiMs);
    return static_cast<uint64_t>(v * kNsPerMs);
  }

  // A span argument lets T be deduced, as in Pick(prof.calls). A plain array needs T written out,
  // as in Pick<std::string_view>(kWords), because deduction does not look through the conversion
  // to span.
  template <class T>
  const T& Pick(std::span<const T> xs) {
    // xs must have at least one element, since Below(0) gives 0 and index 0 has to exist. The
    // returned reference points into the caller's table.
    return xs[Below(xs.size())];
  }
  // Picks an element with probability weight / total, so weights matter only relative to others in
  // the same table. Weights must not be negative.
  template <class T>
  const T& PickWeighted(std::span<const T> xs) {
    int total = 0;
    for (const T& x : xs) total += x.weight;
    // With the site weights 30, 20, 20, 15, 10, 5 the total is 100. A draw of 55 passes the first
    // (25 left), passes the second (5 left) and stops at the third, since 5 < 20.
    int n = static_cast<int>(Below(static_cast<uint64_t>(total)));
    for (const T& x : xs) {
      if (n < x.weight) return x;
      n -= x.weight;
    }
    // Reached only when the weights add up to 0: otherwise n starts below the total and the loop
    // returns.
    return xs.back();
  }

  // Lowercase digits, one engine draw for each, so Hex(64) moves the engine 64 steps.
  std::string Hex(int digits) {
    std::string s;
    for (int i = 0; i < digits; ++i) s += "0123456789abcdef"[Below(16)];
    return s;
  }

 private:
  std::mt19937_64& g_;
};

// The values index kProfiles in profileOf, so a new or moved entry needs the same change in that
// table.
enum class App { kWordPress, kLaravel, kPrestaShop, kPlain };

// One kind of request a site can receive. Next turns it into a concrete method, URI, status and
// duration.
struct Page {
  std::string_view method;
  std::string_view pattern;  // {id} {n} {slug} {word} {year} {month} {ts} {hex} are filled in
  // Relative to the page's own table: the WordPress weights add up to 74, so the front page with
  // 20 gets about 27% of the draws from it.
  int weight;
  // A fixed 404 does more than set the status: Next takes it as a request that does not run the
  // application, so it gets no queries, outgoing calls or marks. Other fixed statuses, such as
  // 403, still run it.
  uint16_t status;  // 0: drawn
  // Half of the drawn durations fall below this before Next applies its long tail and stretches
  // the request to hold its queries and calls.
  double medianMs;
};

struct FrameSpec {
  std::string_view file;  // relative to the document root
  uint32_t line;
};

// The texts are copied into the trace as they are. They do not pass through expand, so braces in
// them would stay.
struct ErrorSpec {
  std::string_view type;
  std::string_view msg;
};

// A simulated virtual host. Its text and component members are views, so they must refer to
// storage that lasts as long as the table, as the literals and arrays here do.
struct Site {
  std::string_view host;
  std::string_view docroot;
  std::string_view phpVer;
  uint32_t uid;
  // Next adds 0 to 11 to this. The bases in kSites lie 1000 apart, so no two sites share a process
  // id.
  uint32_t pidBase;
  App app;
  // Sends about half of the site's requests to kWooPages, and also opens extra statements, stack
  // frames and outgoing calls to all of the site's requests that run the application.
  bool woo;
  bool redis;
  int weight;
  std::span<const std::string_view> components;  // WordPress plugins and theme
};

// Source of {word} and {slug}. A slug is two independent picks from the 16 words, which gives 256
// combinations, including a word paired with itself.
constexpr std::string_view kWords[] = {
    "summer",  "garden", "coffee", "linen",   "travel", "recipe", "winter", "review",
    "classic", "studio", "vegan",  "outdoor", "guide",  "kids",   "leather", "vintage"};

constexpr Page kWordPressPages[] = {
    {"GET", "/", 20, 0, 160},
    {"GET", "/{year}/{month}/{slug}/", 25, 0, 190},
    {"GET", "/category/{word}/page/{n}/", 5, 0, 210},
    {"GET", "/?s={word}", 3, 0, 320},
    {"POST", "/wp-admin/admin-ajax.php", 8, 0, 260},
    {"GET", "/wp-cron.php?doing_wp_cron={ts}.{id}", 3, 0, 420},
    {"GET", "/feed/", 2, 0, 140},
    {"POST", "/wp-login.php", 2, 0, 380},
    {"GET", "/wp-json/wp/v2/posts?per_page=10&page={n}", 3, 0, 230},
    {"GET", "/wp-content/uploads/{year}/{month}/{slug}-1024x683.jpg", 2, 404, 90},
    {"POST", "/xmlrpc.php", 1, 403, 70},
};

// Used in place of kWordPressPages for about half the requests of a site with woo set. The other
// half still draws from the WordPress table.
constexpr Page kWooPages[] = {
    {"GET", "/product/{slug}/", 20, 0, 280},
    {"GET", "/shop/page/{n}/?orderby=price", 4, 0, 340},
    {"GET", "/cart/", 5, 0, 310},
    {"GET", "/?add-to-cart={id}", 3, 302, 290},
    {"POST", "/?wc-ajax=checkout", 2, 0, 950},
    {"GET", "/?wc-ajax=get_refreshed_fragments", 6, 0, 150},
};

// A page with a fixed status skips drawStatus, so creating an order here gives 201 each time and
// cannot become a server error.
constexpr Page kLaravelPages[] = {
    {"GET", "/api/v1/orders?page={n}", 20, 0, 85},
    {"GET", "/api/v1/orders/{id}", 25, 0, 45},
    {"POST", "/api/v1/orders", 8, 201, 160},
    {"GET", "/api/v1/products?search={word}", 15, 0, 120},
    {"PUT", "/api/v1/users/{id}", 4, 0, 70},
    {"DELETE", "/api/v1/sessions/{hex}", 2, 204, 30},
    {"POST", "/oauth/token", 5, 0, 140},
    {"GET", "/health", 6, 0, 4},
};

constexpr Page kPrestaPages[] = {
    {"GET", "/", 15, 0, 240},
    {"GET", "/{id}-{slug}.html", 30, 0, 310},
    {"GET", "/{n}-{word}", 12, 0, 360},
    {"GET", "/koszyk?action=show", 6, 0, 280},
    {"POST", "/module/ps_shoppingcart/ajax", 8, 0, 190},
    {"GET", "/zamowienie", 3, 0, 520},
    {"GET", "/img/p/{n}/{id}-home_default.jpg", 3, 404, 60},
};

// The two 404 pages have medians of 3 and 4 ms, in line with requests that end before any
// application code runs.
constexpr Page kPlainPages[] = {
    {"GET", "/index.php?page={word}", 30, 0, 35},
    {"GET", "/news.php?id={id}", 25, 0, 55},
    {"POST", "/contact.php", 4, 0, 90},
    {"GET", "/admin/login.php", 3, 0, 25},
    {"GET", "/.env", 2, 404, 3},
    {"GET", "/images/{slug}.png", 3, 404, 4},
};

constexpr std::string_view kShopComponents[] = {"wp-core",    "woocommerce",   "elementor",
                                                "wordpress-seo", "wp-rocket", "contact-form-7",
                                                "astra"};
constexpr std::string_view kBlogComponents[] = {"wp-core", "akismet", "jetpack", "wordpress-seo",
                                                "classic-editor", "twentytwentyfour"};
constexpr std::string_view kNewsComponents[] = {"wp-core", "elementor", "wp-rocket",
                                                "wordpress-seo", "ad-inserter", "newspaper"};

// The weights add up to 100, so each reads as a percentage of traffic. Sites that are not
// WordPress leave components empty, which is fine because Next reads that list for WordPress only.
constexpr Site kSites[] = {
    {"shop.example.com", "/home/shop/public_html", "8.2.14", 1001, 21000, App::kWordPress, true,
     true, 30, kShopComponents},
    {"blog.example.org", "/home/blog/public_html", "8.1.27", 1002, 22000, App::kWordPress, false,
     false, 20, kBlogComponents},
    {"news.example.net", "/var/www/news/htdocs", "8.3.2", 1003, 23000, App::kWordPress, false,
     true, 20, kNewsComponents},
    {"api.example.io", "/srv/api/public", "8.3.2", 1004, 24000, App::kLaravel, false, true, 15,
     {}},
    {"sklep.example.pl", "/home/sklep/domains/sklep.example.pl/public_html", "7.4.33", 1005,
     25000, App::kPrestaShop, false, false, 10, {}},
    {"legacy.example.com", "/var/www/legacy", "7.4.33", 1006, 26000, App::kPlain, false, false, 5,
     {}},
};

// Innermost frame of a query's backtrace, with its counterpart for outgoing calls below. backtrace
// puts it first and picks the middle frames from the callers table.
constexpr FrameSpec kWordPressDB = {"wp-includes/class-wpdb.php", 2349};
constexpr FrameSpec kWordPressHTTP = {"wp-includes/class-wp-http.php", 400};
constexpr FrameSpec kWordPressCallers[] = {
    {"wp-includes/option.php", 176},
    {"wp-includes/class-wp-query.php", 3314},
    {"wp-includes/meta.php", 1169},
    {"wp-includes/post.php", 7482},
    {"wp-includes/class-wp-term-query.php", 887},
    {"wp-content/plugins/elementor/core/files/manager.php", 95},
    {"wp-content/themes/astra/inc/core/common-functions.php", 1210},
    {"wp-includes/class-wp-hook.php", 324},
    {"wp-includes/plugin.php", 517},
    {"wp-settings.php", 695},
};
// Mixed into the middle of backtraces on a site with woo set: each middle frame has a 30% chance
// of coming from here instead of from the profile's callers.
constexpr FrameSpec kWooCallers[] = {
    {"wp-content/plugins/woocommerce/includes/class-wc-session-handler.php", 310},
    {"wp-content/plugins/woocommerce/includes/data-stores/class-wc-product-data-store-cpt.php",
     112},
    {"wp-content/plugins/woocommerce/includes/class-wc-cart.php", 1491},
};
constexpr FrameSpec kWordPressEntry = {"index.php", 17};

constexpr FrameSpec kLaravelDB = {"vendor/laravel/framework/src/Illuminate/Database/Connection.php",
                                  423};
constexpr FrameSpec kLaravelHTTP = {"vendor/guzzlehttp/guzzle/src/Client.php", 189};
constexpr FrameSpec kLaravelCallers[] = {
    {"vendor/laravel/framework/src/Illuminate/Database/Query/Builder.php", 2913},
    {"vendor/laravel/framework/src/Illuminate/Database/Eloquent/Builder.php", 724},
    {"app/Http/Controllers/Api/OrderController.php", 41},
    {"app/Repositories/ProductRepository.php", 88},
    {"app/Http/Middleware/Authenticate.php", 23},
    {"vendor/laravel/framework/src/Illuminate/Pipeline/Pipeline.php", 183},
};
constexpr FrameSpec kLaravelEntry = {"public/index.php", 51};

constexpr FrameSpec kPrestaDB = {"classes/db/DbPDO.php", 136};
constexpr FrameSpec kPrestaHTTP = {"classes/Tools.php", 1935};
constexpr FrameSpec kPrestaCallers[] = {
    {"classes/db/Db.php", 675},
    {"classes/ObjectModel.php", 281},
    {"classes/Product.php", 4315},
    {"controllers/front/ProductController.php", 260},
    {"modules/ps_shoppingcart/ps_shoppingcart.php", 120},
    {"classes/controller/Controller.php", 296},
};
constexpr FrameSpec kPrestaEntry = {"index.php", 28};

constexpr FrameSpec kPlainDB = {"lib/db.php", 57};
constexpr FrameSpec kPlainHTTP = {"lib/http.php", 24};
constexpr FrameSpec kPlainCallers[] = {
    {"lib/articles.php", 33},
    {"lib/session.php", 71},
    {"news.php", 18},
};
constexpr FrameSpec kPlainEntry = {"index.php", 12};

constexpr ErrorSpec kWordPressErrors[] = {
    {"E_DEPRECATED", "Creation of dynamic property WC_Product_Simple::$_vendor_id is deprecated"},
    {"E_WARNING", "Undefined array key \"page_template\""},
    {"E_WARNING", "Attempt to read property \"ID\" on null"},
    {"E_USER_NOTICE",
     "Function _load_textdomain_just_in_time was called <strong>incorrectly</strong>. Translation "
     "loading for the <code>woocommerce</code> domain was triggered too early."},
    {"E_DEPRECATED",
     "strpos(): Passing null to parameter #1 ($haystack) of type string is deprecated"},
    {"E_NOTICE", "Trying to access array offset on value of type bool"},
};
constexpr ErrorSpec kLaravelErrors[] = {
    {"E_DEPRECATED",
     "Return type of App\\Support\\Collection::offsetGet($key) should either be compatible with "
     "ArrayAccess::offsetGet(mixed $offset): mixed"},
    {"E_WARNING", "Undefined array key \"currency\""},
};
constexpr ErrorSpec kPrestaErrors[] = {
    {"E_NOTICE", "Undefined index: id_product_attribute"},
    {"E_WARNING", "count(): Parameter must be an array or an object that implements Countable"},
    {"E_DEPRECATED", "Function create_function() is deprecated"},
};
constexpr ErrorSpec kPlainErrors[] = {
    {"E_NOTICE", "Undefined index: id"},
    {"E_WARNING", "mysqli_fetch_assoc() expects parameter 1 to be mysqli_result, bool given"},
    {"E_NOTICE", "Undefined variable: title"},
};
// Shared by all applications. Next adds one of these to a trace with a status of 500 or above,
// unless the level is summary.
constexpr ErrorSpec kFatalErrors[] = {
    {"E_ERROR", "Allowed memory size of 268435456 bytes exhausted (tried to allocate 20480 bytes)"},
    {"E_ERROR", "Maximum execution time of 30 seconds exceeded"},
    {"E_ERROR", "Uncaught Error: Call to undefined function wc_get_cart_url()"},
    {"E_ERROR", "Uncaught PDOException: SQLSTATE[HY000] [2002] Connection refused"},
};

constexpr std::string_view kWordPressCalls[] = {
    "https://api.wordpress.org/core/version-check/1.7/?version=6.4.3&php={php}&locale=en_US",
    "https://api.wordpress.org/plugins/update-check/1.1/",
    "https://api.wordpress.org/themes/update-check/1.1/",
    "https://fonts.googleapis.com/css2?family=Inter:wght@400;700&display=swap",
};
constexpr std::string_view kWooCalls[] = {
    "https://api.stripe.com/v1/payment_intents",
    "https://api.stripe.com/v1/customers/cus_{hex}",
    "https://woocommerce.com/wp-json/wccom/marketplace-suggestions/1.0/suggestions.json",
};
constexpr std::string_view kLaravelCalls[] = {
    "https://api.mailgun.net/v3/mg.example.io/messages",
    "https://hooks.slack.com/services/T0000/B0000/{hex}",
    "http://10.0.0.12:9200/products/_search?q={word}",
    "https://api.stripe.com/v1/charges",
};
constexpr std::string_view kPrestaCalls[] = {
    "https://api.addons.prestashop.com/?format=json&iso_lang=pl&method=listing&action=native",
    "https://api-shipx-pl.easypack24.net/v1/points?city={word}",
};
constexpr std::string_view kPlainCalls[] = {
    "https://www.google.com/recaptcha/api/siteverify",
};

// The order matters: Next gives the marks rising times in table order, and the number of entries
// sets the spacing between them.
constexpr std::string_view kWordPressMarks[] = {"muplugins_loaded", "plugins_loaded", "init",
                                                "wp_loaded", "template_redirect", "wp_footer"};
constexpr std::string_view kLaravelMarks[] = {"bootstrap", "middleware", "controller",
                                              "response"};
constexpr std::string_view kPrestaMarks[] = {"init", "dispatcher", "controller", "display"};
constexpr std::string_view kPlainMarks[] = {"start", "render"};

// Everything that depends on the kind of application rather than on the single site. The spans and
// views point at the static tables above and own nothing.
struct AppProfile {
  std::string_view name;  // Trace.App
  uint8_t source;         // 1 PDO, 0 mysqli
  std::span<const Page> pages;
  FrameSpec dbFrame;
  FrameSpec httpFrame;
  std::span<const FrameSpec> callers;
  FrameSpec entry;
  std::span<const ErrorSpec> errors;
  std::span<const std::string_view> calls;
  std::span<const std::string_view> marks;
};

// The table is built on the first call and lives until the program ends, so callers may keep the
// returned reference.
const AppProfile& profileOf(App app) {
  static const AppProfile kProfiles[] = {
      {"wordpress", 0, kWordPressPages, kWordPressDB, kWordPressHTTP, kWordPressCallers,
       kWordPressEntry, kWordPressErrors, kWordPressCalls, kWordPressMarks},
      {"laravel", 1, kLaravelPages, kLaravelDB, kLaravelHTTP, kLaravelCallers, kLaravelEntry,
       kLaravelErrors, kLaravelCalls, kLaravelMarks},
      {"prestashop", 1, kPrestaPages, kPrestaDB, kPrestaHTTP, kPrestaCallers, kPrestaEntry,
       kPrestaErrors, kPrestaCalls, kPrestaMarks},
      {"", 0, kPlainPages, kPlainDB, kPlainHTTP, kPlainCallers, kPlainEntry, kPlainErrors,
       kPlainCalls, kPlainMarks},
  };
  // The rows must stay in the order of App: kLaravel has the value 1 and must find the laravel row
  // at index 1.
  return kProfiles[static_cast<int>(app)];
}

// Fills the {...} placeholders of a URI or URL pattern.
std::string expand(Rand& r, std::string_view pattern, const Site& site, int64_t now) {
  // For "/{year}/{month}/" the first round copies "/", appends a year and sets i to 7, just past
  // the first closing brace. The next round starts from there.
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    const size_t open = pattern.find('{', i);
    if (open == std::string_view::npos) break;
    // Each '{' needs a '}' later in the pattern, because the scan goes on from one past close.
    const size_t close = pattern.find('}', open);
    out.append(pattern.substr(i, open - i));
    const std::string_view key = pattern.substr(open + 1, close - open - 1);
    if (key == "id") {
      // Every placeholder gets its own draw, so a key used twice in one pattern would normally
      // give two different values.
      out += std::to_string(r.Between(1, 25000));
    } else if (key == "n") {
      out += std::to_string(r.Between(2, 40));
    } else if (key == "slug") {
      out += r.Pick<std::string_view>(kWords);
      out += '-';
      out += r.Pick<std::string_view>(kWords);
    } else if (key == "word") {
      out += r.Pick<std::string_view>(kWords);
    } else if (key == "year") {
      out += std::to_string(r.Between(2019, 2025));
    } else if (key == "month") {
      out += fmt::format("{:02}", r.Between(1, 12));
    } else if (key == "ts") {
      out += std::to_string(now);
    } else if (key == "hex") {
      out += r.Hex(16);
    } else if (key == "php") {
      out += site.phpVer;
    }
    // A key that matched none of the branches has added nothing by now, so an unknown placeholder
    // disappears from the result.
    i = close + 1;
  }
  // Copies the text after the last placeholder, or the whole pattern when it has none. If the
  // pattern ends in a placeholder, i equals its size and the tail is empty.
  out.append(pattern.substr(std::min(i, pattern.size())));
  return out;
}

// Comma-separated ids for an IN list. Each step adds 1 to 9, so the ids rise strictly and none
// repeats, as in "120,127,128". With n = 0 the string is empty.
std::string idList(Rand& r, int n) {
  std::string s;
  int64_t id = r.Between(10, 20000);
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += std::to_string(id);
    id += r.Between(1, 9);
  }
  return s;
}

// One database statement of the site's application, with its row count.
std::string sqlFor(Rand& r, App app, const Site& site, int64_t now, uint32_t* rows) {
  // Drawn before the switch, so it takes one draw even for statements that do not use an id.
  const int64_t id = r.Between(1, 25000);
  switch (app) {
    case App::kWordPress:
      // Without woo the draw stops at 7, so case 8 and the default, which read shop tables, are
      // reached only on a site with woo set.
      switch (r.Below(site.woo ? 10 : 8)) {
        case 0: {
          static constexpr std::string_view kOptions[] = {
              "siteurl", "home", "blogname", "active_plugins", "cron", "rewrite_rules",
              "widget_block"};
          *rows = 1;
          return fmt::format("SELECT option_value FROM wp_options WHERE option_name = '{}' LIMIT 1",
                             r.Pick<std::string_view>(kOptions));
        }
        case 1:
          *rows = 1;
          return fmt::format("SELECT * FROM wp_posts WHERE ID = {} LIMIT 1", id);
        case 2: {
          // The row count follows the list length at 3 to 20 rows for each id, from 6 rows for two
          // ids up to 240 for twelve.
          const int n = static_cast<int>(r.Between(2, 12));
          *rows = static_cast<uint32_t>(n * r.Between(3, 20));
          return fmt::format(
              "SELECT post_id, meta_key, meta_value FROM wp_postmeta WHERE post_id IN ({}) ORDER "
              "BY meta_id ASC",
              idList(r, n));
        }
        case 3: {
          const int n = static_cast<int>(r.Between(1, 10));
          *rows = static_cast<uint32_t>(r.Between(n, 4 * n));
          return fmt::format(
              "SELECT t.*, tt.*, tr.object_id FROM wp_terms AS t INNER JOIN wp_term_taxonomy AS "
              "tt ON t.term_id = tt.term_id INNER JOIN wp_term_relationships AS tr ON "
              "tr.term_taxonomy_id = tt.term_taxonomy_id WHERE tt.taxonomy IN ('category', "
              "'post_tag', 'post_format') AND tr.object_id IN ({}) ORDER BY t.name ASC",
              idList(r, n));
        }
        case 4:
          *rows = 10;
          // The offset is a multiple of the page size, from 0 to 300, and the row count of 10
          // matches a full page.
          return fmt::format(
              "SELECT SQL_CALC_FOUND_ROWS wp_posts.ID FROM wp_posts WHERE 1=1 AND "
              "wp_posts.post_type = 'post' AND ((wp_posts.post_status = 'publish')) ORDER BY "
              "wp_posts.post_date DESC LIMIT {}, 10",
              10 * r.Between(0, 30));
        case 5:
          *rows = 1;
          return fmt::format(
              "UPDATE `wp_options` SET `option_value` = '{}' WHERE `option_name` = "
              "'_transient_timeout_wc_term_counts'",
              now + 86400);
        case 6:
          *rows = 1;
          // Doubled braces are how fmt writes a literal brace, so the value comes out as a:0:{}
          // and only the hex placeholder is filled.
          return fmt::format(
              "INSERT INTO `wp_options` (`option_name`, `option_value`, `autoload`) VALUES "
              "('_transient_feed_{}', 'a:0:{{}}', 'no') ON DUPLICATE KEY UPDATE `option_name` = "
              "VALUES(`option_name`), `option_value` = VALUES(`option_value`), `autoload` = "
              "VALUES(`autoload`)",
              r.Hex(32));
        case 7:
          *rows = static_cast<uint32_t>(r.Between(5, 40));
          return fmt::format(
              "SELECT user_id, meta_key, meta_value FROM wp_usermeta WHERE user_id IN ({}) ORDER "
              "BY umeta_id ASC",
              r.Between(1, 400));
        case 8:
          *rows = 1;
          return fmt::format(
              "SELECT session_value FROM wp_woocommerce_sessions WHERE session_key = '{}'",
              r.Between(1, 5000));
        default:
          *rows = static_cast<uint32_t>(r.Between(1, 6));
          return fmt::format(
              "SELECT order_item_id, order_item_name, order_item_type FROM "
              "wp_woocommerce_order_items WHERE order_id = {} ORDER BY order_item_id",
              id);
      }
    case App::kLaravel:
      switch (r.Below(6)) {
        case 0:
          *rows = 1;
          return fmt::format("select * from `users` where `id` = {} limit 1", id);
        case 1:
          *rows = 1;
          return fmt::format("select * from `personal_access_tokens` where `token` = '{}' limit 1",
                             r.Hex(64));
        case 2:
          *rows = static_cast<uint32_t>(r.Between(0, 15));
          // The row count may be 0 but stays within the limit of 15, and the offset moves in steps
          // of that limit.
          return fmt::format(
              "select `orders`.* from `orders` where `orders`.`user_id` = {} and "
              "`orders`.`user_id` is not null order by `created_at` desc limit 15 offset {}",
              id, 15 * r.Between(0, 20));
        case 3: {
          const int n = static_cast<int>(r.Between(1, 20));
          *rows = static_cast<uint32_t>(n);
          return fmt::format("select * from `products` where `products`.`id` in ({})",
                             idList(r, n));
        }
        case 4:
          *rows = 1;
          return fmt::format(
              "update `users` set `last_seen_at` = '{}', `users`.`updated_at` = '{}' where `id` = "
              "{}",
              now, now, id);
        default:
          *rows = 1;
          return fmt::format(
              "insert into `jobs` (`queue`, `attempts`, `reserved_at`, `available_at`, "
              "`created_at`, `payload`) values ('default', 0, NULL, {}, {}, "
              "'{{\"uuid\":\"{}\",\"job\":\"SendOrderMail\"}}')",
              now, now, r.Hex(32));
      }
    case App::kPrestaShop:
      switch (r.Below(5)) {
        case 0:
          *rows = 1;
          return fmt::format(
              "SELECT * FROM `ps_product` a LEFT JOIN `ps_product_lang` `b` ON a.`id_product` = "
              "b.`id_product` AND b.`id_lang` = 1 AND b.`id_shop` = 1 WHERE (a.`id_product` = {}) "
              "LIMIT 1",
              id);
        case 1:
          *rows = static_cast<uint32_t>(r.Between(200, 900));
          // Fixed text with no arguments, so it is returned without fmt. At 200 to 900 rows it is
          // the largest result of this application's statements.
          return "SELECT c.`name`, cl.`id_lang`, IF(cl.`id_lang` IS NULL, c.`value`, cl.`value`) "
                 "AS value, c.id_shop_group, c.id_shop FROM `ps_configuration` c LEFT JOIN "
                 "`ps_configuration_lang` cl ON (c.`id_configuration` = cl.`id_configuration`)";
        case 2:
          *rows = 1;
          return fmt::format("SELECT SQL_NO_CACHE * FROM `ps_cart` WHERE id_cart = {}", id);
        case 3:
          *rows = 1;
          return fmt::format(
              "UPDATE `ps_connections` SET `date_add` = FROM_UNIXTIME({}) WHERE id_connections = "
              "{}",
              now, id);
        default: {
          *rows = 1;
          const std::string_view word = r.Pick<std::string_view>(kWords);
          return fmt::format(
              "INSERT INTO `ps_connections_source` (`id_connections`, `http_referer`, "
              "`request_uri`, `keywords`, `date_add`) VALUES ('{}', 'https://www.google.com/', "
              "'{}/{}-{}.html', '', FROM_UNIXTIME({}))",
              id, site.host, id % 5000, word, now);
        }
      }
    case App::kPlain:
      switch (r.Below(4)) {
        case 0:
          *rows = 20;
          return "SELECT id, title, body FROM articles WHERE published = 1 ORDER BY created_at "
                 "DESC LIMIT 20";
        case 1:
          *rows = 1;
          return fmt::format("SELECT * FROM users WHERE email = 'user{}@example.com'", id);
        case 2:
          *rows = 1;
          return fmt::format("UPDATE counters SET hits = hits + 1 WHERE page_id = {}", id);
        default:
          *rows = 1;
          return fmt::format(
              "INSERT INTO access_log (ip, path, ts) VALUES ('203.0.113.{}', '/news.php?id={}', "
              "{})",
              r.Between(1, 254), id, now);
      }
  }
  // Every case above returns, so this is reached only for a value outside App. The row count is
  // then left untouched.
  return {};
}

// The statement an N+1 pattern repeats, for one id.
std::string repeatedSQL(App app, int64_t id) {
  // The statements of one run differ only in the id. The default also takes kPlain, though Next
  // starts no such run for that application.
  switch (app) {
    case App::kLaravel:
      return fmt::format("select * from `order_items` where `order_id` = {}", id);
    case App::kPrestaShop:
      return fmt::format("SELECT * FROM `ps_stock_available` WHERE id_product = {}", id);
    default:
      return fmt::format("SELECT * FROM wp_postmeta WHERE post_id = {}", id);
  }
}

// 1 to 6 frames: the layer that issued the call, what called it, and often the entry script.
std::vector<intake::Frame> backtrace(Rand& r, const AppProfile& p, const Site& site,
                                     const FrameSpec& first) {
  // Depth 1 gives only the issuing frame and depth 2 adds the entry script. Depth 6 has the
  // issuing frame, four callers and the entry script. Frames go from innermost to outermost.
  const int depth = static_cast<int>(r.Between(1, 6));
  std::vector<intake::Frame> bt;
  bt.reserve(static_cast<size_t>(depth));
  auto add = [&](const FrameSpec& f) {
    bt.push_back({fmt::format("{}/{}", site.docroot, f.file), f.line});
  };
  add(first);
  for (int i = 1; i < depth - 1; ++i) {
    // The woo test comes first, so other sites do not spend a draw on the chance.
    add(site.woo && r.Chance(0.3) ? r.Pick<FrameSpec>(kWooCallers) : r.Pick(p.callers));
  }
  if (depth > 1) add(p.entry);
  return bt;
}

// One draw against cumulative limits: 90% give 200, 3% give 302, 4.5% give 404, 2% give 500 and
// 0.5% give 503. To change one share, every limit after it must move too.
uint16_t drawStatus(Rand& r) {
  const double u = r.Unit();
  if (u < 0.90) return 200;
  if (u < 0.93) return 302;
  if (u < 0.975) return 404;
  if (u < 0.995) return 500;
  return 503;
}

// Same scheme as drawStatus. About 3% of calls end with status 0, which Next later turns into a
// wait of 5 to 15 seconds.
uint16_t drawCallStatus(Rand& r) {
  const double u = r.Unit();
  if (u < 0.88) return 200;
  if (u < 0.91) return 404;
  if (u < 0.93) return 429;
  if (u < 0.97) return 502;
  return 0;  // timed out: no response
}

std::string_view drawLevel(Rand& r, uint16_t status, uint64_t durationNs) {
  // One in ten failed or slow requests still falls through to the ordinary split, so a server
  // error can also appear as summary, normal or full.
  if ((status >= 500 || durationNs > 3000 * kNsPerMs) && r.Chance(0.9)) return "alert";
  const double u = r.Unit();
  if (u < 0.55) return "summary";
  if (u < 0.85) return "normal";
  return "full";
}

// Splits free time into n + 1 random gaps, returned as the n start offsets after each gap when
// the items of the given durations are laid out one after another.
std::vector<uint64_t> layOut(Rand& r, std::span<const uint64_t> durations, uint64_t totalNs) {
  const uint64_t busy = std::accumulate(durations.begin(), durations.end(), uint64_t{0});
  // Guards the unsigned subtraction. If the items need more than the total, there is no free time
  // and they are packed from 0 without gaps.
  const uint64_t free = totalNs > busy ? totalNs - busy : 0;
  // The extra weight stands for the gap after the last item. It counts in the sum but is not
  // placed, which leaves idle time at the end.
  std::vector<double> weights(durations.size() + 1);
  // The added 0.05 keeps every weight above zero, so the sum can be divided by.
  for (double& w : weights) w = r.Unit() + 0.05;
  const double sum = std::accumulate(weights.begin(), weights.end(), 0.0);
  std::vector<uint64_t> starts(durations.size());
  uint64_t t = 0;
  for (size_t i = 0; i < durations.size(); ++i) {
    // Example: durations 10 and 20 in a total of 130 leave 100 free. Weights 0.5, 0.5 and 1 give
    // gaps of 25, 25 and 50, so the items start at 25 and 60. Cutting to whole nanoseconds only
    // shortens gaps, so the last item still ends inside the total.
    t += static_cast<uint64_t>(static_cast<double>(free) * weights[i] / sum);
    starts[i] = t;
    t += durations[i];
  }
  return starts;
}

}  // namespace

TraceGenerator::TraceGenerator(uint64_t seed) : rng_(seed) {
  // The first request id lies between 1 and 1,000,000 and depends on the seed, so generators with
  // different seeds usually number their requests differently.
  nextRID_ = 1 + rng_() % 1000000;
}

// Builds one trace from the engine's current state. The same seed and the same sequence of times
// give the same traces. The steps depend on each other: statuses decide durations, durations may
// stretch the request, and the final duration decides the level and so how much detail is
// attached.
Trace TraceGenerator::Next(int64_t now_unix) {
  Rand r(rng_);
  const Site& site = r.PickWeighted<Site>(kSites);
  const AppProfile& prof = profileOf(site.app);
  const bool woo = site.woo && r.Chance(0.5);
  const Page& page = woo ? r.PickWeighted<Page>(kWooPages) : r.PickWeighted(prof.pages);

  Trace t;
  t.Ts = now_unix;
  t.UID = site.uid;
  t.PID = site.pidBase + static_cast<uint32_t>(r.Below(12));
  // Rises by one with each trace, whichever site the trace belongs to.
  t.RID = nextRID_++;
  t.ID = r.Hex(16);
  t.Host = site.host;
  // Only GET pages take the draw, and 1% of them become HEAD.
  t.Method = page.method == "GET" && r.Chance(0.01) ? "HEAD" : page.method;
  t.URI = expand(r, page.pattern, site, now_unix);
  t.Status = page.status != 0 ? page.status : drawStatus(r);
  t.WP = site.app == App::kWordPress;
  t.App = prof.name;
  t.Docroot = site.docroot;
  t.PhpVer = site.phpVer;

  // Static misses never reach the database; everything else runs the application.
  const bool runsApp = page.status != 404;
  double median = page.medianMs;
  // A drawn 404 still runs the application but finishes a little sooner. Fixed 404 pages already
  // have their own short medians.
  if (t.Status == 404 && runsApp) median *= 0.8;
  uint64_t durationNs = r.DurationNs(median, 0.6, 0.4, 60000);
  // Applied after the 60-second clamp, so a request can reach 20 minutes.
  if (r.Chance(0.02)) durationNs *= static_cast<uint64_t>(r.Between(4, 20));  // the long tail

  // Queries, with an N+1 run of one statement repeated for consecutive ids now and then.
  std::vector<intake::Query> queries;
  // The run covers [runBegin, runEnd). Both stay 0 when there is none, which makes the loop that
  // copies backtraces do nothing.
  size_t runBegin = 0, runEnd = 0;  // the N+1 run inside queries
  if (runsApp) {
    const bool n1 = site.app != App::kPlain && r.Chance(0.08);
    const int repeated = n1 ? static_cast<int>(r.Between(10, 25)) : 0;
    // The upper bound leaves room for the run, so a request has at most 50 queries: a run of 25
    // allows 10 to 25 others.
    const int plain = static_cast<int>(r.Between(10, 50 - repeated));
    for (int i = 0; i < plain; ++i) {
      intake::Query q;
      q.SQL = sqlFor(r, site.app, site, now_unix, &q.Rows);
      queries.push_back(std::move(q));
    }
    if (n1) {
      // Set before the level is known, so a summary trace keeps this flag although its queries are
      // dropped.
      t.N1 = 1;
      // The extra 1 allows a run after the last query as well as before the first.
      runBegin = r.Below(queries.size() + 1);
      runEnd = runBegin + static_cast<size_t>(repeated);
      int64_t id = r.Between(100, 20000);
      std::vector<intake::Query> run(static_cast<size_t>(repeated));
      for (intake::Query& q : run) {
        q.SQL = repeatedSQL(site.app, id);
        q.Rows = static_cast<uint32_t>(r.Between(1, 30));
        // Ids rise by 1 to 4, so the repeated statements differ in text but keep the same shape.
        id += r.Between(1, 4);
      }
      queries.insert(queries.begin() + static_cast<ptrdiff_t>(runBegin),
                     std::make_move_iterator(run.begin()), std::make_move_iterator(run.end()));
    }
  }

  std::vector<intake::HTTP> calls;
  if (runsApp && r.Chance(0.2)) {
    const int n = static_cast<int>(r.Between(1, 3));
    for (int i = 0; i < n; ++i) {
      intake::HTTP h;
      const bool shopCall = site.woo && r.Chance(0.5);
      h.URL = expand(r, shopCall ? r.Pick<std::string_view>(kWooCalls) : r.Pick(prof.calls), site,
                     now_unix);
      // Must be drawn before the durations below, because status 0 selects the timeout wait.
      h.Status = drawCallStatus(r);
      calls.push_back(std::move(h));
    }
  }

  // Durations of everything on the timeline; the request is stretched when they need more room.
  std::vector<uint64_t> spans;
  uint64_t dbNs = 0, httpNs = 0;
  for (size_t i = 0; i < queries.size(); ++i) {
    const bool slow = r.Chance(0.02);
    // About 2% of queries are slow, from 20 ms to 20 s. The others take from 20 microseconds to 50
    // ms.
    const uint64_t ns = slow ? r.DurationNs(120, 1.0, 20, 20000) : r.DurationNs(0.3, 0.9, 0.02, 50);
    spans.push_back(ns);
    dbNs += ns;
  }
  for (intake::HTTP& h : calls) {
    const uint64_t ns = h.Status == 0 ? static_cast<uint64_t>(r.Between(5, 15)) * 1000 * kNsPerMs
                                      : r.DurationNs(150, 0.8, 15, 8000);
    spans.push_back(ns);
    httpNs += ns;
  }
  const uint64_t fileCount = runsApp ? r.Below(300) : r.Below(3);
  // One average time is drawn and multiplied by the count, since single file operations do not
  // appear in the trace. Redis time below works the same way.
  const uint64_t fileNs = fileCount * r.DurationNs(0.015, 0.7, 0.002, 1);
  const uint64_t redisCount = site.redis && runsApp ? static_cast<uint64_t>(r.Between(5, 250)) : 0;
  const uint64_t redisNs = redisCount * r.DurationNs(0.08, 0.5, 0.02, 2);
  const uint64_t busy = dbNs + httpNs + fileNs + redisNs;
  // Keeps at least a tenth of the request free. With 900 ms busy and a duration of 950 ms the
  // limit is 855 ms, so the request is stretched to between 1000 and 1300 ms. File and Redis time
  // count here although they get no place on the timeline.
  if (busy > durationNs * 9 / 10) {
    durationNs = static_cast<uint64_t>(static_cast<double>(busy) / 0.9 * (1 + 0.3 * r.Unit()));
  }

  // Queries and calls interleave in a random order along the request.
  std::vector<size_t> order(spans.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Fisher-Yates shuffle: position i - 1 swaps with one of the positions up to and including
  // itself.
  for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[r.Below(i)]);
  std::vector<uint64_t> orderedSpans(spans.size());
  for (size_t i = 0; i < order.size(); ++i) orderedSpans[i] = spans[order[i]];
  const std::vector<uint64_t> starts = layOut(r, orderedSpans, durationNs);
  for (size_t i = 0; i < order.size(); ++i) {
    // i is the place on the timeline and k the item placed there. Only times are assigned, so the
    // lists keep their order and are not sorted by T: an N+1 run stays together in the list while
    // its start times may be scattered.
    const size_t k = order[i];
    if (k < queries.size()) {
      queries[k].Ms = ms(spans[k]);
      queries[k].T = ms(starts[i]);
    } else {
      calls[k - queries.size()].Ms = ms(spans[k]);
      calls[k - queries.size()].T = ms(starts[i]);
    }
  }

  t.DurationMs = ms(durationNs);
  // User time takes 25% to 75% of the duration and system time 1% to 8%, so together they stay
  // below it.
  t.CPUUserMs = ms(static_cast<uint64_t>(static_cast<double>(durationNs) * (0.25 + 0.5 * r.Unit())));
  t.CPUSysMs = ms(static_cast<uint64_t>(static_cast<double>(durationNs) * (0.01 + 0.07 * r.Unit())));
  // Cut to whole bytes first. Dividing by 2^20 is then exact, so the megabyte value converts back
  // to the same byte count.
  const uint64_t memBytes = static_cast<uint64_t>(
      std::clamp(r.LogNormal(runsApp ? 28.0 : 2.5, 0.5), 0.5, 900.0) * 1048576.0);
  t.MemoryMB = static_cast<double>(memBytes) / 1048576.0;
  // Each pair of counters is set only when there is something to count. The casts to 16 bits
  // cannot cut anything: the limits are 50 queries, 3 calls, 299 files and 250 Redis operations.
  if (!queries.empty()) {
    t.DBCount = static_cast<uint16_t>(queries.size());
    t.DBMs = ms(dbNs);
  }
  if (!calls.empty()) {
    t.HTTPCount = static_cast<uint16_t>(calls.size());
    t.HTTPMs = ms(httpNs);
  }
  if (fileCount > 0) {
    t.FileCount = static_cast<uint16_t>(fileCount);
    t.FileMs = ms(fileNs);
  }
  if (redisCount > 0) {
    t.RedisCount = static_cast<uint16_t>(redisCount);
    t.RedisMs = ms(redisNs);
  }

  // Uses the duration after stretching. A timed-out call takes at least 5 seconds, so its request
  // passes the three-second limit and becomes an alert nine times in ten.
  t.Level = drawLevel(r, t.Status, durationNs);
  // The lists built above are dropped here, and marks, errors and components are not drawn. The
  // engine therefore moves fewer steps for a summary than for a fuller trace.
  if (t.Level == "summary") return t;  // counters only
  const bool deep = t.Level == "full" || t.Level == "alert";

  // A normal trace keeps its statements and calls but gets no backtraces.
  if (deep) {
    for (intake::Query& q : queries) q.BT = backtrace(r, prof, site, prof.dbFrame);
    for (intake::HTTP& h : calls) h.BT = backtrace(r, prof, site, prof.httpFrame);
    // The repeated statement of an N+1 run comes from one place in the code.
    for (size_t i = runBegin + 1; i < runEnd; ++i) queries[i].BT = queries[runBegin].BT;
  }
  for (intake::Query& q : queries) q.Source = prof.source;
  // The local lists must not be read after these moves. Backtraces and sources are filled in
  // beforehand for that reason.
  t.Queries = std::move(queries);
  t.HTTPCalls = std::move(calls);

  if (runsApp) {
    // Marks at increasing points of the request.
    uint64_t at = 0;
    const size_t nMarks = prof.marks.size();
    for (size_t i = 0; i < nMarks; ++i) {
      // Each step is half to one and a half times an even share. For four marks in 100 ms that is
      // 10 to 30 ms, so they could add up to 120 ms, and the min below holds late marks at the end
      // of the request.
      at += static_cast<uint64_t>(static_cast<double>(durationNs) / static_cast<double>(nMarks + 1) *
                                  (0.5 + r.Unit()));
      t.Marks.push_back({std::string(prof.marks[i]), ms(std::min(at, durationNs))});
    }
  }

  const int warnings = r.Chance(site.app == App::kPlain ? 0.35 : 0.2)
                           ? static_cast<int>(r.Between(1, 4)) : 0;
  for (int i = 0; i < warnings; ++i) {
    const ErrorSpec& e = r.Pick(prof.errors);
    // Warnings get independent times before the end of the request, so the list is not in time
    // order.
    t.Errors.push_back({std::string(e.type), std::string(e.msg), ms(r.Below(durationNs))});
  }
  if (t.Status >= 500 && runsApp) {
    const ErrorSpec& e = r.Pick<ErrorSpec>(kFatalErrors);
    // Placed at the very end of the request and appended after the warnings, so it is both the
    // last entry and the latest.
    t.Errors.push_back({std::string(e.type), std::string(e.msg), ms(durationNs)});
  }

  // Component timings: self times share most of the request, inclusive times add what the
  // component's hooks called into.
  if (deep && site.app == App::kWordPress && runsApp) {
    t.Profiled = 1;
    std::vector<double> weights(site.components.size());
    // Log-normal weights are positive, so the sum is above zero, and a few components tend to take
    // most of the time.
    for (double& w : weights) w = r.LogNormal(1.0, 0.8);
    const double sum = std::accumulate(weights.begin(), weights.end(), 0.0);
    // Between 60% and 95% of the request is split among the components, so their self times
    // together stay below the duration.
    const double share = 0.6 + 0.35 * r.Unit();
    for (size_t i = 0; i < site.components.size(); ++i) {
      intake::Component c;
      c.Name = site.components[i];
      c.SelfNs = static_cast<uint64_t>(static_cast<double>(durationNs) * share * weights[i] / sum);
      // Adds up to 30% of the time outside the component. For a request of 200 ms and 40 ms of
      // self time, the inclusive time lies between 40 and 88 ms.
      c.InclNs = c.SelfNs + static_cast<uint64_t>(static_cast<double>(durationNs - c.SelfNs) *
                                                  0.3 * r.Unit());
      c.Ms = ms(c.InclNs);
      c.Calls = static_cast<int64_t>(std::clamp(r.LogNormal(120, 1.2), 1.0, 50000.0));
      // Based on inclusive time, like Ms. Inclusive times of different components can overlap, so
      // the percentages of one trace may add up to more than 100.
      c.Pct = c.Ms / t.DurationMs * 100;
      t.Components.push_back(std::move(c));
    }
  }
  return t;
}

}  // namespace sim
