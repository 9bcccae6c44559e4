// The domain restriction as SQL and as predicates.
#include "storage/host_restriction.h"

#include <sqlite3.h>

#include "base/text.h"

namespace storage {

namespace {

constexpr std::string_view kAdmitsFunction = "vembra_domain_admits";


std::string_view withoutTrailingDots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// admits(host, allowed): 1 when allowed admits host, 0 otherwise (also for NULL).
void admitsSQL(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The text call comes first because it may convert the value to UTF-8; the byte count taken
  // after it then measures that same text.
  auto text = [](sqlite3_value* v) -> std::string_view {
    const unsigned char* p = sqlite3_value_text(v);
    if (p == nullptr) return {};
    return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(v))};
  };
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const std::string_view host = text(argv[0]);
  const std::string_view domain = text(argv[1]);
  sqlite3_result_int(ctx, DomainAdmits(domain, host) ? 1 : 0);
}

}  // namespace

bool DomainAdmits(std::string_view domain, std::string_view host) {
  domain = withoutTrailingDots(domain);
  // A domain made only of dots is empty by now; without this return it would equal an empty host
  // and admit it.
  if (domain.empty()) return false;
  if (size_t colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  host = withoutTrailingDots(host);
  if (host.size() == domain.size()) return base::EqualFoldAscii(host, domain);
  if (host.size() < domain.size() + 1) return false;
  // The character before the suffix must be a dot. For the domain example.com, api.example.com
  // gives index 15 - 11 - 1 = 3, a dot, and passes; badexample.com gives index 2, the letter d,
  // and fails. The length test above keeps this unsigned subtraction from wrapping.
  const size_t dot = host.size() - domain.size() - 1;
  return host[dot] == '.' && base::EqualFoldAscii(host.substr(dot + 1), domain);
}

void HostRestriction::AppendSql(std::string_view column, std::string* sql,
                                std::vector<SqlValue>* args) const {
  if (Allowed.empty()) return;
  *sql += " AND (";
  // Placeholders and arguments grow in step, so args must already hold the values for every
  // placeholder earlier in sql.
  for (size_t i = 0; i < Allowed.size(); ++i) {
    if (i > 0) *sql += " OR ";
    *sql += kAdmitsFunction;
    *sql += "(";
    *sql += column;
    *sql += ", ?)";
    args->emplace_back(Allowed[i]);
  }
  *sql += ")";
}

bool HostRestriction::Allows(std::string_view host) const {
  if (Allowed.empty()) return true;
  for (const std::string& d : Allowed) {
    if (DomainAdmits(d, host)) return true;
  }
  return false;
}

void AppendContains(std::string_view column, std::string_view text, std::string* sql,
                    std::vector<SqlValue>* args) {
  if (text.empty()) return;
  std::string pattern = "%";
  for (char c : text) {
    // The escape character is itself escaped; the text 5%_a becomes the pattern %5\%\_a%.
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  *sql += " AND ";
  *sql += column;
  *sql += " LIKE ? ESCAPE '\\'";
  args->emplace_back(std::move(pattern));
}

int RegisterHostRule(sqlite3* db) {
  const std::string name(kAdmitsFunction);
  // Declaring exactly two arguments lets admitsSQL read argv[0] and argv[1] without checking the
  // count.
  return sqlite3_create_function_v2(db, name.c_str(), 2,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    admitsSQL, nullptr, nullptr, nullptr);
}

}  // namespace storage
