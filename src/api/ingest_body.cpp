// A JSON scanner that checks a whole ingest body and cuts the records out of it as raw text. It
// keeps no tree, only a stack of open containers, so an 8 MiB body costs one pass and a few
// spans; nesting is iterative, so a deep body cannot exhaust the thread's stack.
#include "api/ingest_body.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "base/quote.h"

namespace api {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string showChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

void appendCodePoint(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// Appends raw string bytes, each byte that is not part of valid UTF-8 as U+FFFD.
void appendSanitized(std::string* out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (base::DecodeUTF8(s, i, len) < 0) {
      appendCodePoint(out, kReplacement);
    } else {
      out->append(s.substr(i, len));
    }
    i += len;
  }
}

// The JSON kind of the value starting with c, for type errors.
std::string_view kindOf(char c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "boolean";
    default: return "number";
  }
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  const std::string& err() const { return err_; }
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  size_t pos() const { return i_; }
  std::string_view slice(size_t from, size_t to) const { return s_.substr(from, to - from); }
  void advance() { ++i_; }
  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }

  bool fail(std::string msg) {
    if (err_.empty()) err_ = std::move(msg);
    return false;
  }
  // The error for the byte at the current position, or for the end of the input.
  bool unexpected(std::string_view context) {
    if (atEnd()) return fail("unexpected end of JSON input");
    return fail(fmt::format("invalid character {} {}", showChar(s_[i_]), context));
  }

  // Checks one value at the current position (white space first), nested inside `depth`
  // containers, and moves past it.
  bool value(int depth);
  // Checks a string at the current position (its opening quote) and moves past it; with out,
  // also unescapes it into *out. Bytes that are not UTF-8 and lone surrogate escapes become
  // U+FFFD, or with exact are kept: the bytes as sent, a lone surrogate as its three-byte
  // generalized UTF-8 form, so that texts which differ only there stay different.
  bool string(std::string* out, bool exact = false);
  // The white space, key string and colon that begin an object member.
  bool memberKey();
  bool literal(std::string_view word);
  bool number();
  bool scalar();
  // After the top-level value: only white space may follow.
  bool end() {
    skipSpace();
    return atEnd() || unexpected("after top-level value");
  }

 private:
  bool unicodeEscape(uint32_t* cp);

  std::string_view s_;
  size_t i_ = 0;
  std::string err_;
  std::string stack_;  // the containers open inside the current value() call: '{' or '['
};

bool Scanner::memberKey() {
  skipSpace();
  if (atEnd() || peek() != '"') return unexpected("looking for beginning of object key string");
  if (!string(nullptr)) return false;
  skipSpace();
  if (atEnd() || peek() != ':') return unexpected("after object key");
  ++i_;
  return true;
}

bool Scanner::value(int depth) {
  stack_.clear();
  for (;;) {
    skipSpace();
    if (atEnd()) return unexpected("looking for beginning of value");
    const char c = peek();
    bool complete = true;  // a whole value (scalar or empty container) just ended
    if (c == '{' || c == '[') {
      const size_t levels = static_cast<size_t>(depth) + stack_.size() + 1;
      if (levels > static_cast<size_t>(kMaxIngestJSONDepth)) {
        return fail("exceeded max depth");
      }
      ++i_;
      stack_.push_back(c);
      skipSpace();
      const char close = c == '{' ? '}' : ']';
      if (!atEnd() && peek() == close) {
        ++i_;
        stack_.pop_back();
      } else if (c == '{') {
        if (!memberKey()) return false;
        complete = false;
      } else {
        complete = false;
      }
    } else if (!scalar()) {
      return false;
    }
    if (!complete) continue;
    // Close containers until one goes on with another element.
    for (;;) {
      if (stack_.empty()) return true;
      skipSpace();
      const char open = stack_.back();
      if (!atEnd() && peek() == ',') {
        ++i_;
        if (open == '{' && !memberKey()) return false;
        break;
      }
      if (!atEnd() && peek() == (open == '{' ? '}' : ']')) {
        ++i_;
        stack_.pop_back();
        continue;
      }
      return unexpected(open == '{' ? "after object key:value pair" : "after array element");
    }
  }
}

bool Scanner::scalar() {
  switch (peek()) {
    case '"': return string(nullptr);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default:
      if (peek() == '-' || isDigit(peek())) return number();
      return unexpected("looking for beginning of value");
  }
}

bool Scanner::literal(std::string_view word) {
  for (char w : word) {
    if (atEnd() || peek() != w) return unexpected(fmt::format("in literal {}", word));
    ++i_;
  }
  return true;
}

bool Scanner::number() {
  if (peek() == '-') ++i_;
  if (atEnd()) return unexpected("in numeric literal");
  if (peek() == '0') {
    ++i_;
  } else if (isDigit(peek())) {
    while (!atEnd() && isDigit(peek())) ++i_;
  } else {
    return unexpected("in numeric literal");
  }
  if (!atEnd() && peek() == '.') {
    ++i_;
    if (atEnd() || !isDigit(peek())) return unexpected("after decimal point in numeric literal");
    while (!atEnd() && isDigit(peek())) ++i_;
  }
  if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
    ++i_;
    if (!atEnd() && (peek() == '+' || peek() == '-')) ++i_;
    if (atEnd() || !isDigit(peek())) return unexpected("in exponent of numeric literal");
    while (!atEnd() && isDigit(peek())) ++i_;
  }
  return true;
}

// Four hex digits after "\u"; the position is after the 'u'.
bool Scanner::unicodeEscape(uint32_t* cp) {
  uint32_t v = 0;
  for (int k = 0; k < 4; k++) {
    const int h = atEnd() ? -1 : hexValue(peek());
    if (h < 0) return unexpected("in \\u hexadecimal character escape");
    v = v * 16 + static_cast<uint32_t>(h);
    ++i_;
  }
  *cp = v;
  return true;
}

bool Scanner::string(std::string* out, bool exact) {
  ++i_;  // the opening quote
  for (;;) {
    const size_t run = i_;
    while (!atEnd()) {
      const auto u = static_cast<unsigned char>(peek());
      if (u == '"' || u == '\\' || u < 0x20) break;
      ++i_;
    }
    if (out != nullptr && exact) {
      out->append(s_.substr(run, i_ - run));
    } else if (out != nullptr) {
      appendSanitized(out, s_.substr(run, i_ - run));
    }
    if (atEnd()) return unexpected("in string literal");
    const char c = peek();
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c != '\\') return unexpected("in string literal");
    ++i_;
    if (atEnd()) return unexpected("in string escape code");
    const char e = peek();
    ++i_;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint32_t cp = 0;
        if (!unicodeEscape(&cp)) return false;
        if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
          // A high surrogate joins the low one that follows; anything else leaves it alone.
          const size_t save = i_;
          i_ += 2;
          uint32_t lo = 0;
          if (!unicodeEscape(&lo)) return false;
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            i_ = save;
            if (!exact) cp = kReplacement;
          }
        } else if (cp >= 0xD800 && cp < 0xE000 && !exact) {
          cp = kReplacement;
        }
        if (out != nullptr) appendCodePoint(out, cp);
        continue;
      }
      default:
        --i_;
        return unexpected("in string escape code");
    }
    if (out != nullptr) out->push_back(plain);
  }
}

// The array of records at the scanner's position ('['), itself nested in `depth` containers.
// A repeated list replaces the earlier one.
bool readRecords(Scanner& sc, IngestEnvelope& env, size_t keep, int depth) {
  env.Traces.clear();
  env.Count = 0;
  sc.advance();  // '['
  sc.skipSpace();
  if (!sc.atEnd() && sc.peek() == ']') {
    sc.advance();
    return true;
  }
  for (;;) {
    sc.skipSpace();
    const size_t start = sc.pos();
    if (!sc.value(depth + 1)) return false;
    if (env.Traces.size() < keep) env.Traces.push_back(sc.slice(start, sc.pos()));
    env.Count++;
    sc.skipSpace();
    if (!sc.atEnd() && sc.peek() == ',') {
      sc.advance();
      continue;
    }
    if (!sc.atEnd() && sc.peek() == ']') {
      sc.advance();
      return true;
    }
    return sc.unexpected("after array element");
  }
}

// The members of the envelope with their types. A value of the wrong type is remembered and
// reported only once the whole body is known to be valid JSON (a syntax error comes first).
class EnvelopeReader {
 public:
  EnvelopeReader(Scanner& sc, IngestEnvelope& env, size_t keep)
      : sc_(sc), env_(env), keep_(keep) {}

  bool read() {
    sc_.advance();  // '{'
    sc_.skipSpace();
    if (!sc_.atEnd() && sc_.peek() == '}') {
      sc_.advance();
    } else {
      for (;;) {
        sc_.skipSpace();
        if (sc_.atEnd() || sc_.peek() != '"') {
          return sc_.unexpected("looking for beginning of object key string");
        }
        std::string key;
        if (!sc_.string(&key)) return false;
        sc_.skipSpace();
        if (sc_.atEnd() || sc_.peek() != ':') return sc_.unexpected("after object key");
        sc_.advance();
        sc_.skipSpace();
        if (!member(key)) return false;
        sc_.skipSpace();
        if (!sc_.atEnd() && sc_.peek() == ',') {
          sc_.advance();
          continue;
        }
        if (!sc_.atEnd() && sc_.peek() == '}') {
          sc_.advance();
          break;
        }
        return sc_.unexpected("after object key:value pair");
      }
    }
    if (!sc_.end()) return false;
    if (!type_error_.empty()) return sc_.fail(type_error_);
    return true;
  }

 private:
  bool isNull() const { return !sc_.atEnd() && sc_.peek() == 'n'; }

  // Skips a value of the wrong type, noting the first such value.
  bool wrongType(std::string_view key, std::string_view want) {
    if (type_error_.empty()) {
      type_error_ = fmt::format("\"{}\" must be {}, not {}", key, want, kindOf(sc_.peek()));
    }
    return sc_.value(1);
  }

  bool text(std::string_view key, std::string* field, bool exact = false) {
    if (sc_.atEnd() || isNull()) return sc_.value(1);
    if (sc_.peek() != '"') return wrongType(key, "a string");
    std::string v;
    if (!sc_.string(&v, exact)) return false;
    *field = std::move(v);
    return true;
  }

  bool integer(std::string_view key, int64_t* field) {
    if (sc_.atEnd() || isNull()) return sc_.value(1);
    if (sc_.peek() != '-' && !isDigit(sc_.peek())) return wrongType(key, "an integer");
    const size_t start = sc_.pos();
    if (!sc_.number()) return false;
    // A fraction, an exponent or an overflow stops from_chars short of the token's end.
    std::string_view tok = sc_.slice(start, sc_.pos());
    int64_t v = 0;
    auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    if (ec != std::errc() || p != tok.data() + tok.size()) {
      if (type_error_.empty()) {
        type_error_ = fmt::format("\"{}\" must be an integer, not {}", key, tok);
      }
      return true;
    }
    *field = v;
    return true;
  }

  bool traces() {
    if (sc_.atEnd() || isNull()) {
      env_.Traces.clear();
      env_.Count = 0;
      return sc_.value(1);
    }
    if (sc_.peek() != '[') return wrongType("traces", "an array");
    return readRecords(sc_, env_, keep_, 1);
  }

  bool member(const std::string& key) {
    // The batch id is a key: kept byte for byte.
    if (key == "batch_id") return text(key, &env_.BatchID, true);
    if (key == "agent") return text(key, &env_.Agent);
    if (key == "sent_at") return integer(key, &env_.SentAt);
    if (key == "traces") return traces();
    return sc_.value(1);
  }

  Scanner& sc_;
  IngestEnvelope& env_;
  size_t keep_;
  std::string type_error_;
};

}  // namespace

base::Result<IngestEnvelope> ParseIngestBody(std::string_view body, size_t keep) {
  Scanner sc(body);
  sc.skipSpace();
  if (sc.atEnd()) return base::Error("empty body", base::ErrorKind::kInvalidArgument);
  IngestEnvelope env;
  if (sc.peek() == '[') {
    if (!readRecords(sc, env, keep, 0) || !sc.end()) {
      return base::Error("invalid JSON array: " + sc.err(), base::ErrorKind::kInvalidArgument);
    }
    return env;
  }
  if (sc.peek() == '{') {
    if (!EnvelopeReader(sc, env, keep).read()) {
      return base::Error("invalid JSON envelope: " + sc.err(), base::ErrorKind::kInvalidArgument);
    }
    return env;
  }
  return base::Error(
      "expected an ingest v1 envelope (JSON object) or a JSON array of trace records",
      base::ErrorKind::kInvalidArgument);
}

}  // namespace api
