// Token signing and verification with OpenSSL's HMAC and simdjson for the claims.
#include "api/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <simdjson.h>

#include <ctime>

#include "api/http.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace api {

namespace {

// A character's position here is its 6-bit value, so the order must match the ranges in
// alphabetIndex: 'A' is 0, 'a' 26, '0' 52, '-' 62 and '_' 63.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// The header of every token this server issues: {"alg":"HS256","typ":"JWT"}.
constexpr std::string_view kHeaderJSON = R"({"alg":"HS256","typ":"JWT"})";

int alphabetIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups of four, so the unpadded result always fits: one byte reserves 4
  // characters and uses 2.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char matters where char is signed: a byte such as 0xff would
  // otherwise widen to all ones and overwrite its neighbours in v.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes become one 24-bit number, read off as four 6-bit indexes from the top: "Man" is
    // 0x4d616e, giving 19, 22, 5, 46, or "TWFu".
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes may remain. They are placed as if followed by zero bytes, and only characters
  // that carry data bits are written: "M" gives "TQ", "Ma" gives "TWE".
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
  }
  return out;
}

base::Result<std::string> Base64URLDecode(std::string_view text) {
  // A last group of one character holds 6 bits, too few for a byte, so no encoding has this
  // length.
  if (text.size() % 4 == 1) return base::Error("illegal base64 data: impossible length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = alphabetIndex(c);
    if (v < 0) return base::Error("illegal base64 data");
    // acc is never cleared: older bits shift out of the top harmlessly, since at most the low 12
    // bits are still needed.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // For "TQ", acc is 19 * 64 + 16 = 1232 with 12 bits pending; bits drops to 4 and 1232 >> 4
      // is 77, 'M'. The 4 bits left over produce no output.
      out.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  return out;
}

std::string signHS256(std::string_view text, std::string_view secret) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const void* key = secret.empty() ? &kEmpty : static_cast<const void*>(secret.data());
  HMAC(EVP_sha256(), key, static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  // The 32-byte MAC becomes 43 characters.
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string EncodeClaims(const JWTClaims& c) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("sub");
  w.String(c.Sub);
  w.Key("role");
  w.String(c.Role);
  if (!c.Domains.empty()) {
    w.Key("domains");
    w.BeginArray();
    for (const auto& d : c.Domains) w.String(d);
    w.EndArray();
  }
  w.Key("exp");
  w.Int(c.Exp);
  w.Key("iat");
  w.Int(c.Iat);
  w.EndObject();
  return out;
}

base::Result<std::string> GenerateToken(std::string_view secret, const std::string& sub,
                                        const std::string& role,
                                        const std::vector<std::string>& domains, int64_t exp,
                                        int64_t iat) {
  if (iat == 0) iat = static_cast<int64_t>(::time(nullptr));
  JWTClaims c{sub, role, domains, exp, iat};
  // The signature covers the encoded text with its dot, not the raw JSON, so VerifyToken can hash
  // the received characters without rebuilding the claims.
  std::string signing = Base64URLEncode(kHeaderJSON) + "." + Base64URLEncode(EncodeClaims(c));
  std::string sig = signHS256(signing, secret);
  return signing + "." + sig;
}

namespace {

// Decodes the claims the way a lenient struct decoder does: keys matched ignoring ASCII case,
// unknown keys skipped, null leaving a field at zero, any other type mismatch failing.
bool decodeClaims(std::string_view json, JWTClaims* out) {
  simdjson::ondemand::parser parser;
  // The on-demand parser reads past the end of its input and needs padding there. This copy
  // supplies it and must live as long as doc, which reads from it lazily.
  simdjson::padded_string padded(json);
  simdjson::ondemand::document doc;
  if (parser.iterate(padded).get(doc) != simdjson::SUCCESS) return false;
  simdjson::ondemand::json_type type;
  if (doc.type().get(type) != simdjson::SUCCESS) return false;
  // A bare null is accepted and leaves the claims untouched, provided nothing follows it.
  if (type == simdjson::ondemand::json_type::null) {
    bool is_null = false;
    return doc.is_null().get(is_null) == simdjson::SUCCESS && is_null &&
           doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
  }
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return false;
  for (auto field_res : obj) {
    simdjson::ondemand::field field;
    if (std::move(field_res).get(field) != simdjson::SUCCESS) return false;
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    simdjson::ondemand::value val = field.value();
    simdjson::ondemand::json_type vt;
    if (val.type().get(vt) != simdjson::SUCCESS) return false;
    bool null = vt == simdjson::ondemand::json_type::null;
    if (null) {
      bool is_null = false;
      // type() judges by the first character only; is_null checks the whole word and consumes it,
      // so the helpers below must not read val again when null is set.
      if (val.is_null().get(is_null) != simdjson::SUCCESS || !is_null) return false;
    }
    // Null keeps what the field already holds: in {"sub":"a","sub":null} the result stays "a".
    auto text = [&](std::string* dst) {
      if (null) return true;
      std::string_view s;
      if (val.get_string().get(s) != simdjson::SUCCESS) return false;
      *dst = std::string(s);
      return true;
    };
    auto integer = [&](int64_t* dst) {
      if (null) return true;
      return val.get_int64().get(*dst) == simdjson::SUCCESS;
    };
    if (base::EqualFoldAscii(key, "sub")) {
      if (!text(&out->Sub)) return false;
    } else if (base::EqualFoldAscii(key, "role")) {
      if (!text(&out->Role)) return false;
    } else if (base::EqualFoldAscii(key, "exp")) {
      if (!integer(&out->Exp)) return false;
    } else if (base::EqualFoldAscii(key, "iat")) {
      if (!integer(&out->Iat)) return false;
    } else if (base::EqualFoldAscii(key, "domains")) {
      // A repeated key replaces the earlier list instead of extending it, and null empties it.
      out->Domains.clear();
      if (null) continue;
      simdjson::ondemand::array arr;
      if (val.get_array().get(arr) != simdjson::SUCCESS) return false;
      for (auto item_res : arr) {
        simdjson::ondemand::value item;
        if (std::move(item_res).get(item) != simdjson::SUCCESS) return false;
        bool item_null = false;
        // For an item that is not null this consumes nothing, so get_string can still read it.
        if (item.is_null().get(item_null) == simdjson::SUCCESS && item_null) {
          // A null item keeps its position as an empty string: ["a",null] gives two domains.
          out->Domains.emplace_back();
          continue;
        }
        std::string_view s;
        if (item.get_string().get(s) != simdjson::SUCCESS) return false;
        out->Domains.emplace_back(s);
      }
    }
    // Unknown keys are skipped by the iteration.
  }
  // The parser must have reached the end of the input: text after the closing brace makes the
  // decoding fail.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace

base::Result<JWTClaims> VerifyToken(std::string_view secret, std::string_view token, int64_t now) {
  size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return base::Error("invalid token format");
  size_t d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return base::Error("invalid token format");
  // For "h.p.s" this is "h.p", exactly what GenerateToken signed. The header is covered by the
  // signature but never decoded. Further dots fall into sig, which then cannot match because the
  // alphabet has no dot.
  std::string_view signing = token.substr(0, d2);
  std::string_view payload = token.substr(d1 + 1, d2 - d1 - 1);
  std::string_view sig = token.substr(d2 + 1);

  std::string want = signHS256(signing, secret);
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  if (want.size() != sig.size() || CRYPTO_memcmp(want.data(), sig.data(), want.size()) != 0) {
    return base::Error("invalid signature");
  }
  // Decoding comes after the signature check, so only payloads signed under this secret reach the
  // JSON parser.
  auto json = Base64URLDecode(payload);
  if (!json) return base::Error("invalid payload encoding");
  JWTClaims c;
  if (!decodeClaims(*json, &c)) return base::Error("invalid payload JSON");
  // The expiry second itself still counts as valid: Exp 100 passes at now 100 and fails at 101.
  if (c.Exp > 0 && c.Exp < now) return base::Error("token expired");
  return c;
}

base::Result<JWTClaims> VerifyToken(std::string_view secret, std::string_view token) {
  return VerifyToken(secret, token, static_cast<int64_t>(::time(nullptr)));
}

}  // namespace api
