// The slow_queries totals of one write transaction, folded in memory and written once per
// (fingerprint, host) when the transaction ends instead of once per stored query.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "intake/trace.h"
#include "storage/sqlite.h"

namespace storage {

// The stored row after a run of executions equals what adding them one at a time gives: the
// count and the last seen time, the maximum with the text of the first execution that reached
// it (a later equal one does not replace it), and the total summed in execution order from
// the stored total (the SQL function kAddInOrder does that on the update side, so the result
// matches to the last bit).
//
// Holds views of the texts it is given: the traces and fingerprints passed to Add must outlive
// Write. Not thread-safe; one per transaction.
class SlowQueryTotals {
 public:
  // The upsert that Write runs once per pair; prepare it on a connection that has the
  // function (RegisterFunctions).
  static const char* const kUpsert;
  // Adds "vembra_add_in_order(x, doubles)" to the connection: x plus each double of the blob
  // in turn.
  static base::Status RegisterFunctions(Db& db);

  // Counts every query of a trace that was written for good. fingerprints[i] belongs to
  // t.Queries[i].
  void Add(const intake::Trace& t, const std::vector<std::string>& fingerprints);
  bool Empty() const { return pairs_.empty(); }
  size_t Pairs() const { return pairs_.size(); }

  // Runs upsert once per pair, in the order the pairs were first seen. A failed pair is
  // logged as "Warning: slow_queries upsert failed: <error>" and skipped, unless it ended the
  // transaction or may pass (kUnavailable): that is returned, and the transaction must be
  // rolled back. upsert_error, when given, is why the upsert could not be prepared; it fails
  // every pair the same way.
  base::Status Write(Db& db, Stmt& upsert, const base::Status& upsert_error);

 private:
  struct Pair {
    std::string_view fingerprint, host;
    std::string_view sample;  // the text of the first execution at max
    double max = 0;
    int64_t last_seen = 0;
    std::vector<double> ms;  // every execution's time, in order
  };
  struct Key {
    std::string_view fingerprint, host;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  std::vector<Pair> pairs_;
  std::unordered_map<Key, size_t, KeyHash> index_;
};

}  // namespace storage
