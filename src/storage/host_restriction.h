// The hosts a domain-restricted reader may see. The one place of that rule: the store's reads,
// the diagnostics loader and the API take its SQL form, the live stream and the API's checks of
// rows already in memory take its predicates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"

namespace storage {

// A host passes when it contains one of Allowed, ignoring ASCII case (SQL LIKE in a statement).
// An empty list lets every host pass. The names are bound as values, never written into SQL.
struct HostRestriction {
  std::vector<std::string> Allowed;

  bool Restricted() const { return !Allowed.empty(); }
  // Appends " AND (column LIKE ? OR ...)" to sql and "%name%" for each allowed name to args;
  // nothing when every host passes. column is a fixed column name of the caller's code.
  void AppendSql(std::string_view column, std::string* sql, std::vector<SqlValue>* args) const;
  // The same test on a host in memory.
  bool Allows(std::string_view host) const;
  // Whether a domain named in a request may be asked for: it contains an allowed name or is
  // contained in one (case-sensitive).
  bool AllowsNamed(std::string_view domain) const;
};

}  // namespace storage
