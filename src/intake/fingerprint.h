// The grouping key of a query text: literal values replaced by "?", so executions of one
// statement with different values share one key.
#pragma once

#include <string>
#include <string_view>

namespace intake {

// One left-to-right scan over the bytes: string and number literals become "?", IN (...) lists
// collapse to "IN (?)", runs of white space become one space. Quoted identifiers ("..." and
// `...`) stay as written; letter case and comments are kept. Pure and thread-safe.
std::string FingerprintSQL(std::string_view sql);

}  // namespace intake
