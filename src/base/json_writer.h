// A streaming JSON writer that appends to a caller's string: fixed key order, no allocations
// beyond the growth of that string, and numbers in their shortest round-trip form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Appends s as a JSON string literal. <, > and & are written as \u003c, \u003e, \u0026 so the
// output can sit inside HTML; bytes that are not valid UTF-8 become \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

// Appends f as a JSON number: "3" not "3.0", plain decimals from 1e-6 up to 1e21, exponent
// form ("1e-7", "1e+21") outside that range. NaN and infinities, which JSON cannot carry,
// are written as null.
void AppendJSONFloat(std::string& out, double f);

// The JSON number text of f (as AppendJSONFloat).
std::string FormatJSONFloat(double f);

// Writes one JSON value into *out. Commas are placed automatically; the caller is responsible
// for balancing Begin/End calls. *out must stay alive while the writer is in use.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }

  // Writes the key of the next object member.
  void Key(std::string_view key) {
    comma();
    AppendJSONString(out_, key);
    out_.push_back(':');
    need_comma_ = false;
  }

  void String(std::string_view v) { comma(), AppendJSONString(out_, v), need_comma_ = true; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v) { comma(), AppendJSONFloat(out_, v), need_comma_ = true; }
  void Bool(bool v) { comma(), out_.append(v ? "true" : "false"), need_comma_ = true; }
  void Null() { comma(), out_.append("null"), need_comma_ = true; }
  // Writes already-encoded JSON text as one value.
  void Raw(std::string_view json) { comma(), out_.append(json), need_comma_ = true; }

 private:
  void comma() {
    if (need_comma_) out_.push_back(',');
  }
  void open(char c) {
    comma();
    out_.push_back(c);
    need_comma_ = false;
  }
  void close(char c) {
    out_.push_back(c);
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;
};

}  // namespace base
