// The hosts a domain-restricted reader may see. The one place of that rule: the store's reads,
// the diagnostics loader and the API take its SQL form, the live stream, ingest and the API's
// checks of rows already in memory take its predicates. The SQL form calls the same C++ test
// (a function every connection of the store registers), so a row shown in a filtered list
// always passes the in-memory test and the other way round.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"

namespace storage {

// Whether the allowed domain admits host: host without its port ("example.com:8080" is
// "example.com") equals domain or ends with "." + domain, ignoring ASCII case and trailing
// dots. Nothing else is a wildcard: "%" or "_" admit only hosts of that name. An empty domain
// admits no host.
bool DomainAdmits(std::string_view domain, std::string_view host);

// The rule of a token: a host passes when one of Allowed admits it. An empty list lets every
// host pass. The names are bound as values, never written into SQL.
struct HostRestriction {
  std::vector<std::string> Allowed;

  bool Restricted() const { return !Allowed.empty(); }
  // Appends " AND (<admits>(column, ?) OR ...)" to sql and each allowed name to args; nothing
  // when every host passes. column is a fixed column name of the caller's code.
  void AppendSql(std::string_view column, std::string* sql, std::vector<SqlValue>* args) const;
  // The same test on a host in memory, and on a domain named in a request (a path segment, a
  // "domain" parameter), which is asked for as the host it names.
  bool Allows(std::string_view host) const;
};

// Appends " AND column LIKE ? ESCAPE '\'" to sql and to args the pattern that finds text
// anywhere in the column, ignoring ASCII case, with "%", "_" and "\" of text taken literally.
// Nothing when text is empty. column is a fixed column name of the caller's code.
void AppendContains(std::string_view column, std::string_view text, std::string* sql,
                    std::vector<SqlValue>* args);

// Registers the SQL function of AppendSql on a connection; returns SQLite's result code.
int RegisterHostRule(sqlite3* db);

}  // namespace storage
