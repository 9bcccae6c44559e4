// The one 95th-percentile rule of the system: over n values sorted ascending, the value at
// 0-based position floor(0.95 n), or the last one when that position is past the end.
#pragma once

#include <cstddef>
#include <vector>

namespace base {

// floor(0.95 * n) in exact integer arithmetic, capped at n - 1; 0 for n == 0.
constexpr size_t P95Index(size_t n) {
  if (n == 0) return 0;
  const size_t i = n / 100 * 95 + n % 100 * 95 / 100;
  return i < n ? i : n - 1;
}

// The 95th percentile of values already sorted ascending; 0 when there are none.
inline double P95OfSorted(const std::vector<double>& sorted) {
  return sorted.empty() ? 0 : sorted[P95Index(sorted.size())];
}

}  // namespace base
