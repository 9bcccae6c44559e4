// Realistic, deterministic traces for the simulator, tests and benchmarks: a handful of sites
// (WordPress with and without WooCommerce, Laravel, PrestaShop, a plain PHP site) with the
// traffic, queries, calls, errors and component timings such sites produce.
#pragma once

#include <cstdint>
#include <random>

#include "intake/trace.h"

namespace sim {

// The same seed gives the same sequence of traces on every run. Every trace passes
// intake::rozsadnySlad when now_unix is a current time, and every duration, offset and memory
// value is a whole number of nanoseconds (bytes), so encoding it as a version 5 record and
// decoding it again gives back the identical trace.
class TraceGenerator {
 public:
  explicit TraceGenerator(uint64_t seed);

  // The next trace, stamped with now_unix.
  intake::Trace Next(int64_t now_unix);

 private:
  std::mt19937_64 rng_;
  uint64_t nextRID_;
};

}  // namespace sim
