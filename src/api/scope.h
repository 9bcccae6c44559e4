// The scope of a query request, read the same way by every handler: the window and its cutoff,
// the "domain" filter and the token's restriction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "storage/host_restriction.h"
#include "storage/storage.h"
#include "storage/sqlite.h"

namespace api {

struct Scope {
  int64_t window = 0;  // minutes, from "window"
  int64_t cutoff = 0;  // the first Unix second inside the window
  std::string domain;  // "domain", empty when not given: hosts containing it literally
  storage::HostRestriction restriction;  // the token's

  // Appends the restriction and then the domain filter over column (a fixed column name of the
  // caller's code) to a statement and its values.
  void Filter(std::string_view column, std::string* sql, std::vector<storage::SqlValue>* args) const;
};

// The traces of the window answers that scope admits.
storage::WindowScope WindowOf(const Scope& scope);

// 400 when the domain a request names (the {domain} segment or the "domain" parameter) holds a
// NUL byte: SQLite reads a pattern only up to it, and what is left matches every host.
std::optional<Response> RefuseNulDomain(const Request& r);

// The scope of r at now (Unix seconds); the window is default_window when not given.
Scope ReadScope(const Request& r, int64_t now, int64_t default_window = 60);

// The "app" filter of the trace and domain lists: "unknown" or "-" asks for traces without one.
void AppFilter(const Request& r, std::string* sql, std::vector<storage::SqlValue>* args);

}  // namespace api
