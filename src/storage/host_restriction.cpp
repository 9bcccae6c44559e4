// The domain restriction as SQL and as predicates.
#include "storage/host_restriction.h"

namespace storage {

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool containsIgnoreCase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); i++) {
    size_t k = 0;
    while (k < needle.size() && lowerASCII(hay[i + k]) == lowerASCII(needle[k])) k++;
    if (k == needle.size()) return true;
  }
  return false;
}

}  // namespace

void HostRestriction::AppendSql(std::string_view column, std::string* sql,
                                std::vector<SqlValue>* args) const {
  if (Allowed.empty()) return;
  *sql += " AND (";
  for (size_t i = 0; i < Allowed.size(); ++i) {
    if (i > 0) *sql += " OR ";
    *sql += column;
    *sql += " LIKE ?";
    args->emplace_back("%" + Allowed[i] + "%");
  }
  *sql += ")";
}

bool HostRestriction::Allows(std::string_view host) const {
  if (Allowed.empty()) return true;
  for (const std::string& d : Allowed) {
    if (containsIgnoreCase(host, d)) return true;
  }
  return false;
}

bool HostRestriction::AllowsNamed(std::string_view domain) const {
  if (Allowed.empty()) return true;
  for (const std::string& a : Allowed) {
    if (domain.find(a) != std::string_view::npos || std::string_view(a).find(domain) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace storage
