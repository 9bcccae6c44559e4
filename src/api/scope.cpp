// Reading a request's scope and writing its filters.
#include "api/scope.h"

#include "api/auth.h"
#include "api/query.h"

namespace api {

std::optional<Response> RefuseNulDomain(const Request& r) {
  // Built by length, because a plain "\0" literal would convert to an empty string, which find
  // reports in every text.
  const std::string nul(1, '\0');
  if (r.Param("domain").find(nul) == std::string::npos &&
      r.QueryText("domain").find(nul) == std::string::npos) {
    return std::nullopt;
  }
  return ErrorResponse(400, "invalid domain: it holds a NUL byte");
}

Scope ReadScope(const Request& r, int64_t now, int64_t default_window) {
  Scope s;
  s.window = queryInt(r, "window", default_window);
  s.cutoff = WindowCutoff(now, s.window);
  s.domain = r.QueryText("domain");
  s.restriction = Restriction(r);
  return s;
}

// Placeholders are positional, so text and values must grow in the same order; args must already
// hold the values of all placeholders earlier in sql.
void Scope::Filter(std::string_view column, std::string* sql,
                   std::vector<storage::SqlValue>* args) const {
  restriction.AppendSql(column, sql, args);
  storage::AppendContains(column, domain, sql, args);
}

storage::WindowScope WindowOf(const Scope& scope) {
  return storage::WindowScope{scope.cutoff, scope.restriction, scope.domain};
}

// The added text starts with AND, so sql must already end in a condition. An empty app adds
// nothing.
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
