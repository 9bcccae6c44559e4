// Running one bound statement over a connection and visiting its rows.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/sqlite.h"

namespace api {

// Prepares sql, binds args in order and calls fn(const Stmt&) for every row; the statement is
// read to its end and finalized before returning. The first error is returned.
template <class Fn>
base::Status EachRow(storage::Db& db, std::string_view sql,
                     const std::vector<storage::SqlValue>& args, Fn&& fn) {
  auto st = db.Prepare(sql);
  if (!st) return st.Err();
  if (auto s = st->BindAll(args); !s) return s.Err();
  for (;;) {
    auto row = st->Step();
    if (!row) return row.Err();
    if (!*row) return base::OkStatus();
    fn(static_cast<const storage::Stmt&>(*st));
  }
}

inline void Append(std::vector<storage::SqlValue>& to, const std::vector<storage::SqlValue>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace api
