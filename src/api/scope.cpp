// Reading a request's scope and writing its filters.
#include "api/scope.h"

#include "api/auth.h"
#include "api/query.h"

namespace api {

Scope ReadScope(const Request& r, int64_t now, int64_t default_window) {
  Scope s;
  s.window = queryInt(r, "window", default_window);
  s.cutoff = WindowCutoff(now, s.window);
  s.domain = r.QueryText("domain");
  s.restriction = Restriction(r);
  return s;
}

void Scope::Filter(std::string_view column, std::string* sql,
                   std::vector<storage::SqlValue>* args) const {
  restriction.AppendSql(column, sql, args);
  if (!domain.empty()) {
    *sql += " AND ";
    *sql += column;
    *sql += " LIKE ?";
    args->emplace_back("%" + domain + "%");
  }
}

void AppFilter(const Request& r, std::string* sql, std::vector<storage::SqlValue>* args) {
  std::string app = r.QueryText("app");
  if (app == "unknown" || app == "-") {
    *sql += " AND app = ''";
  } else if (!app.empty()) {
    *sql += " AND app = ?";
    args->emplace_back(app);
  }
}

}  // namespace api
