// The grouping key of a query text: literal values replaced by "?", so executions of one
// statement with different values share one key.
#pragma once

#include <string>
#include <string_view>

#include "intake/trace.h"

namespace intake {

// One left-to-right scan over the bytes: string and number literals become "?", IN (...) lists
// collapse to "IN (?)", runs of white space become one space. Quoted identifiers ("..." and
// `...`) stay as written; letter case and comments are kept. Pure and thread-safe.
std::string FingerprintSQL(std::string_view sql);

// Computes the fingerprint of every query of t that carries none. Whoever changes a query's
// SQL afterwards clears its Fingerprint.
void FillFingerprints(Trace& t);

// The fingerprint q carries, or a fresh one when it carries none.
std::string FingerprintOf(const Query& q);

}  // namespace intake
