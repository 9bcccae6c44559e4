// Query fingerprinting by a single byte scan (no SQL parsing).
#include "intake/fingerprint.h"

namespace intake {

namespace {

// Turns a query text into its grouping key in two passes over the bytes. The scan walks sql by
// index and appends to out, with one branch per kind of token that moves the index past it; a byte
// no branch claims is copied. The second pass folds repeated spaces and trims the ends.
// FillFingerprints and FingerprintOf run this only for a query whose Fingerprint is empty, so a
// stored value wins.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLetterOrUnderscore(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// True when the output so far, without trailing spaces, ends in "IN" (any case).
bool endsWithIn(const std::string& out) {
  // Outside quoted text, tabs and newlines reach out as plain spaces, so skipping ' ' is enough.
  size_t n = out.size();
  while (n > 0 && out[n - 1] == ' ') n--;
  return n >= 2 && upper(out[n - 2]) == 'I' && upper(out[n - 1]) == 'N';
}

}  // namespace

std::string FingerprintSQL(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    const char c = sql[i];
    if (isBlank(c)) {
      out.push_back(' ');
      while (i < n && isBlank(sql[i])) i++;
      continue;
    }
    if (c == '\'') {
      out.push_back('?');
      i++;
      // Both escape forms stay inside the literal: a backslash takes the next byte with it and a
      // doubled quote does not close, so 'it''s' yields a single ?. An unterminated literal runs
      // to the end of the text.
      while (i < n) {
        if (sql[i] == '\\' && i + 1 < n) {
          i += 2;
        } else if (sql[i] == '\'') {
          if (i + 1 < n && sql[i + 1] == '\'') {
            i += 2;
          } else {
            i++;
            break;
          }
        } else {
          i++;
        }
      }
      continue;
    }
    if (c == '"' || c == '`') {
      const size_t end = sql.find(c, i + 1);
      // Without a closing quote the rest of the text is copied as it stands.
      const size_t stop = end == std::string_view::npos ? n : end + 1;
      out.append(sql.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (isDigit(c) || (c == '.' && i + 1 < n && isDigit(sql[i + 1]))) {
      if (i > 0 && isLetterOrUnderscore(sql[i - 1])) {
        out.push_back(c);
        i++;
      } else if (c == '0' && i + 1 < n && (sql[i + 1] == 'x' || sql[i + 1] == 'X')) {
        out.push_back('?');
        i += 2;
        while (i < n && isHexDigit(sql[i])) i++;
      } else {
        out.push_back('?');
        while (i < n && (isDigit(sql[i]) || sql[i] == '.' || sql[i] == 'e' || sql[i] == 'E' ||
                         sql[i] == '+' || sql[i] == '-')) {
          i++;
        }
      }
      continue;
    }
    if (c == '(' && endsWithIn(out)) {
      out.push_back('(');
      int depth = 1;
      i++;
      // Depth finds the bracket that closes the list: in IN (1, (2), 3) the first ) only brings it
      // from 2 to 1. If the text ends first, the output is still closed.
      while (i < n && depth > 0) {
        if (sql[i] == '(') depth++;
        if (sql[i] == ')') depth--;
        i++;
      }
      out.append("?)");
      continue;
    }
    out.push_back(c);
    i++;
  }

  // Collapse the double spaces left by the scan (from quoted text, mostly), then trim.
  std::string folded;
  folded.reserve(out.size());
  for (char ch : out) {
    if (ch == ' ' && !folded.empty() && folded.back() == ' ') continue;
    folded.push_back(ch);
  }
  size_t b = 0, e = folded.size();
  auto trimmable = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
  };
  while (b < e && trimmable(folded[b])) b++;
  while (e > b && trimmable(folded[e - 1])) e--;
  // A text of nothing but white space leaves b equal to e and gives an empty key.
  return folded.substr(b, e - b);
}

void FillFingerprints(Trace& t) {
  for (Query& q : t.Queries)
    if (q.Fingerprint.empty()) q.Fingerprint = FingerprintSQL(q.SQL);
}

std::string FingerprintOf(const Query& q) {
  return q.Fingerprint.empty() ? FingerprintSQL(q.SQL) : q.Fingerprint;
}

}  // namespace intake
