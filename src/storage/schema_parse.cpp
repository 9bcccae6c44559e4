// The hand-written reader of the schema's CREATE TABLE text: table name and body, column
// declarations, and a column definition turned into one ALTER TABLE accepts.
#include <fmt/format.h>

#include <cctype>
#include <set>
#include <vector>

#include "base/text.h"
#include "storage/schema.h"

namespace storage {

namespace {

// The white space of the schema patterns: space, tab, line feed, form feed, carriage return.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}


// A small cursor for the two patterns below.
struct Scanner {
  std::string_view s;
  size_t i = 0;

  size_t skipSpace() {
    const size_t from = i;
    while (i < s.size() && isSpace(s[i])) i++;
    return i - from;
  }
  // A case-insensitive keyword followed by at least one space.
  bool keyword(std::string_view kw) {
    if (s.size() - i < kw.size()) return false;
    for (size_t k = 0; k < kw.size(); k++) {
      if (std::toupper(static_cast<unsigned char>(s[i + k])) != kw[k]) return false;
    }
    const size_t save = i;
    i += kw.size();
    if (skipSpace() == 0) {
      i = save;
      return false;
    }
    return true;
  }
  std::string_view word() {
    const size_t from = i;
    while (i < s.size() && isWord(s[i])) i++;
    return s.substr(from, i - from);
  }
};

// The part after the optional IF NOT EXISTS: name, "(", body, last ")", trailing space.
bool matchTableRest(Scanner sc, TableStatement* out) {
  const std::string_view name = sc.word();
  if (name.empty()) return false;
  sc.skipSpace();
  if (sc.i >= sc.s.size() || sc.s[sc.i] != '(') return false;
  const size_t open = sc.i;
  size_t close = sc.s.size();
  while (close > open + 1 && isSpace(sc.s[close - 1])) close--;
  if (close <= open + 1 || sc.s[close - 1] != ')') return false;
  out->name = std::string(name);
  out->body = std::string(sc.s.substr(open + 1, close - 1 - (open + 1)));
  return true;
}

// "name definition": the name, white space, then a definition that starts with a word
// character and has no line break (the column pattern's "." stops at line ends).
bool matchColumn(std::string_view item, std::string_view* name, std::string_view* def) {
  Scanner sc{item};
  *name = sc.word();
  if (name->empty() || sc.skipSpace() == 0) return false;
  if (sc.i >= item.size() || !isWord(item[sc.i])) return false;
  *def = item.substr(sc.i);
  return def->find('\n') == std::string_view::npos;
}

// Splits at the commas that stand outside parentheses.
std::vector<std::string_view> splitTopLevel(std::string_view body) {
  std::vector<std::string_view> items;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < body.size(); i++) {
    if (body[i] == '(') {
      depth++;
    } else if (body[i] == ')') {
      depth--;
    } else if (body[i] == ',' && depth == 0) {
      items.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  items.push_back(body.substr(start));
  return items;
}

// Upper-cases everything outside single-quoted literals, so keywords can be found whatever
// their case while a default such as 'summary' keeps its value.
std::string upperOutsideLiterals(std::string_view s) {
  std::string out(s);
  bool quoted = false;
  for (char& c : out) {
    if (c == '\'') {
      quoted = !quoted;
    } else if (!quoted) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// Replaces every occurrence of word outside single-quoted literals by one space.
std::string dropOutsideLiterals(const std::string& s, std::string_view word) {
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < s.size();) {
    if (!quoted && s.compare(i, word.size(), word) == 0) {
      out.push_back(' ');
      i += word.size();
      continue;
    }
    if (s[i] == '\'') quoted = !quoted;
    out.push_back(s[i++]);
  }
  return out;
}

bool containsOutsideLiterals(const std::string& s, std::string_view word) {
  bool quoted = false;
  for (size_t i = 0; i < s.size(); i++) {
    if (!quoted && s.compare(i, word.size(), word) == 0) return true;
    if (s[i] == '\'') quoted = !quoted;
  }
  return false;
}

}  // namespace

bool matchCreateTable(std::string_view stmt, TableStatement* out) {
  Scanner sc{stmt};
  sc.skipSpace();
  if (!sc.keyword("CREATE") || !sc.keyword("TABLE")) return false;
  Scanner withIf = sc;
  if (withIf.keyword("IF") && withIf.keyword("NOT") && withIf.keyword("EXISTS") &&
      matchTableRest(withIf, out)) {
    return true;
  }
  return matchTableRest(sc, out);
}

std::string stripSQLComments(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (const size_t dash = line.find("--"); dash != std::string_view::npos) {
      line = line.substr(0, dash);
    }
    out.append(line);
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string firstWords(std::string_view text, int n) {
  std::string out;
  int count = 0;
  size_t i = 0;
  while (count < n) {
    while (i < text.size() && (isSpace(text[i]) || text[i] == '\v')) i++;
    if (i >= text.size()) break;
    const size_t from = i;
    while (i < text.size() && !(isSpace(text[i]) || text[i] == '\v')) i++;
    if (count > 0) out.push_back(' ');
    out.append(text.substr(from, i - from));
    count++;
  }
  return out;
}

std::string addColumnDef(std::string_view name, std::string_view definition) {
  std::string text = upperOutsideLiterals(fmt::format(" {} ", definition));
  for (std::string_view word : {" PRIMARY KEY ", " AUTOINCREMENT ", " UNIQUE "}) {
    text = dropOutsideLiterals(text, word);
  }
  text = std::string(base::TrimSpace(text));
  if (containsOutsideLiterals(text, "NOT NULL") && !containsOutsideLiterals(text, "DEFAULT")) {
    const bool textual = text.starts_with("TEXT") || text.starts_with("VARCHAR") ||
                         text.starts_with("CHAR");
    text += textual ? " DEFAULT ''" : " DEFAULT 0";
  }
  return fmt::format("{} {}", name, text);
}

std::vector<ColumnDecl> declaredColumns(std::string_view body) {
  static const std::set<std::string, std::less<>> kReserved = {"PRIMARY", "UNIQUE", "FOREIGN",
                                                               "CHECK", "CONSTRAINT"};
  std::vector<ColumnDecl> out;
  for (std::string_view raw : splitTopLevel(body)) {
    std::string_view name, def;
    if (!matchColumn(base::TrimSpace(raw), &name, &def)) continue;
    if (kReserved.count(toUpper(name)) != 0) continue;
    out.push_back({name, def});
  }
  return out;
}

std::string columnKey(std::string_view name) { return base::AsciiLower(name); }

}  // namespace storage
