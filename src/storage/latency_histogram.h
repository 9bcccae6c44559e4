// Request durations counted on a log-scale ladder, small enough to keep one per route and
// minute and mergeable by adding counts, so percentiles over any window come from the merged
// minutes instead of the raw traces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace storage {

// Bucket 0 holds durations up to kMinMs (and anything not a positive number); bucket i >= 1
// holds (kMinMs * kGamma^(i-1), kMinMs * kGamma^i]. Each bucket is reported as the one value
// whose relative distance to both of its ends is the same, 2 * upper / (1 + kGamma), so any
// duration is reported within (kGamma - 1) / (kGamma + 1) < 1 % of itself: half the 2 % that
// percentiles must keep, a margin for the rounding of the bucket edges. The ladder reaches
// beyond 100 hours in kBuckets steps; longer durations share the last bucket.
class LatencyHistogram {
 public:
  static constexpr double kGamma = 1.02;
  static constexpr double kMinMs = 0.001;
  static constexpr int kBuckets = 2048;

  static int BucketOf(double ms);
  static double ValueOf(int bucket);

  void Add(double ms) { AddCount(BucketOf(ms), 1); }
  void AddCount(int bucket, uint64_t n);
  void Merge(const LatencyHistogram& o);
  // Adds an encoded histogram; false (adding nothing) when blob is not one.
  bool MergeEncoded(std::string_view blob);

  uint64_t Count() const { return total_; }
  bool Empty() const { return total_ == 0; }

  // The 50th, 95th and 99th percentiles, each the value at 0-based position floor(p n / 100)
  // of the n durations sorted ascending (the last one when that is past the end), as its
  // bucket reports it and never above max_ms (the largest duration, known exactly). Zeros when
  // empty.
  struct Percentiles {
    double p50 = 0, p95 = 0, p99 = 0;
  };
  Percentiles Summary(double max_ms) const;

  // A version byte, then for each non-empty bucket ascending the distance from the previous
  // one (from 0 for the first) and its count, both as LEB128 varints: a minute of one route
  // takes a few bytes per distinct duration bucket.
  std::string Encode() const;

 private:
  // Calls fn(bucket, count) for every non-empty bucket, ascending.
  template <class Fn>
  void forEach(Fn&& fn) const {
    if (dense_.empty()) {
      for (const auto& [bucket, count] : sparse_) fn(bucket, count);
      return;
    }
    for (size_t i = 0; i < dense_.size(); i++) {
      if (dense_[i] != 0) fn(static_cast<int>(i), dense_[i]);
    }
  }

  // A window's merge holds one histogram per route, most of them of a few requests: those keep
  // their buckets as a short sorted list, and only a histogram with many distinct buckets takes
  // a slot for every bucket up to its highest.
  static constexpr size_t kSparseMax = 48;
  std::vector<std::pair<int, uint64_t>> sparse_;  // by bucket; empty once dense
  std::vector<uint64_t> dense_;                   // by bucket, up to the highest one used
  uint64_t total_ = 0;
};

}  // namespace storage
