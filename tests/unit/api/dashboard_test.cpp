// The page at "/": served byte for byte from web/, with a policy whose hashes are those of the
// page's own inline script and style (a wrong hash would leave the page dead in every browser).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "api/api.h"
#include "temp_dir.h"

namespace api {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The CSP hash source of a block: base64 of its SHA-256.
std::string cspHash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

std::string between(const std::string& page, const std::string& open, const std::string& close) {
  size_t a = page.find(open);
  size_t b = page.find(close, a);
  if (a == std::string::npos || b == std::string::npos) return {};
  return page.substr(a + open.size(), b - a - open.size());
}

class DashboardPage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = storage::OpenStorage(dir_.File("t.db"));
    ASSERT_TRUE(store.Ok()) << store.Err().Message();
    store_ = std::move(*store);
    api_ = NewAPI(*store_, "secret");  // the page itself needs no token
  }
  Response get(const std::string& path) {
    Request r;
    r.method = "GET";
    r.path = r.target = path;
    return api_->Serve(r);
  }

  testsupport::TempDir dir_;
  std::unique_ptr<storage::Storage> store_;
  std::unique_ptr<API> api_;
};

TEST_F(DashboardPage, ServedAsBuiltFromTheSource) {
  Response resp = get("/");
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.Header("Content-Type"), "text/html; charset=utf-8");
  std::string source = readFile(VEMBRA_WEB_DIR "/dashboard.html");
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(resp.body, source);
  EXPECT_NE(resp.body.find("<title>🔦 Vembra</title>"), std::string::npos);
}

TEST_F(DashboardPage, PolicyAllowsExactlyItsOwnInlineScriptAndStyle) {
  Response resp = get("/");
  std::string csp = resp.Header("Content-Security-Policy");
  std::string script = between(resp.body, "<script>", "</script>");
  std::string style = between(resp.body, "<style>", "</style>");
  ASSERT_FALSE(script.empty());
  ASSERT_FALSE(style.empty());
  EXPECT_EQ(csp, "default-src 'none'; script-src " + cspHash(script) + "; style-src " +
                     cspHash(style) +
                     "; connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                     "frame-ancestors 'none'");
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
  // Not to be framed (older browsers read X-Frame-Options only), nor to tell other sites
  // where their links were followed from.
  EXPECT_EQ(resp.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(resp.Header("Referrer-Policy"), "no-referrer");
}

TEST_F(DashboardPage, LoadsNothingFromElsewhere) {
  std::string page = get("/").body;
  // Every src or href in the markup is inline data, apart from the header's cloud link, whose
  // address the script sets.
  std::regex attr(R"re(\b(src|href)\s*=\s*"([^"]*)")re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), attr); it != std::sregex_iterator();
       ++it) {
    EXPECT_EQ((*it)[2].str().rfind("data:", 0), 0u) << (*it)[0].str();
  }
  for (const char* banned : {"@import", "url(http", "<link rel=\"stylesheet\"", "<iframe"}) {
    EXPECT_EQ(page.find(banned), std::string::npos) << banned;
  }
}

}  // namespace
}  // namespace api
