// The log-scale latency ladder, its percentiles and its compact encoding.
#include "storage/latency_histogram.h"

#include <algorithm>
#include <cmath>

namespace storage {

namespace {

constexpr uint8_t kFormat = 1;

const double kLogGamma = std::log(LatencyHistogram::kGamma);

// Writes seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes
// 0xAC 0x02.
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Consumes the bytes it reads from the front of in, even on failure, but writes v only on success.
// Input that stops early, or ten bytes without a last one, gives false.
bool getVarint(std::string_view& in, uint64_t* v) {
  uint64_t x = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    x |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      *v = x;
      return true;
    }
  }
  return false;
}

// floor(n * pct / 100) without overflow, capped at n - 1.
uint64_t rankOf(uint64_t n, uint64_t pct) {
  // Splitting n keeps the products small: 250 at 95 gives 2 * 95 + 50 * 95 / 100 = 237. An n of 0
  // would wrap below, so Summary returns before asking.
  const uint64_t r = n / 100 * pct + n % 100 * pct / 100;
  return r < n ? r : n - 1;
}

}  // namespace

int LatencyHistogram::BucketOf(double ms) {
  if (!(ms > kMinMs)) return 0;  // also NaN
  const double i = std::ceil(std::log(ms / kMinMs) / kLogGamma);
  // Tested before the cast, since converting an infinite or too large double to int is undefined.
  if (!(i < kBuckets - 1)) return kBuckets - 1;
  return std::max(1, static_cast<int>(i));
}

double LatencyHistogram::ValueOf(int bucket) {
  if (bucket <= 0) return kMinMs / 2;
  const double upper = kMinMs * std::exp(kLogGamma * bucket);
  // This point has the same relative distance to both ends of the bucket, upper / kGamma and
  // upper.
  return 2 * upper / (1 + kGamma);
}

void LatencyHistogram::AddCount(int bucket, uint64_t n) {
  const int b = std::clamp(bucket, 0, kBuckets - 1);
  total_ += n;
  if (dense_.empty()) {
    auto it = std::lower_bound(sparse_.begin(), sparse_.end(), b,
                               [](const auto& e, int x) { return e.first < x; });
    if (it != sparse_.end() && it->first == b) {
      it->second += n;
      return;
    }
    if (sparse_.size() < kSparseMax) {
      sparse_.insert(it, {b, n});
      return;
    }
    // The sparse list is full and lacks b, so its counts move to an array indexed by bucket, long
    // enough for b and the highest bucket held; n itself is added below.
    dense_.resize(static_cast<size_t>(std::max(b, sparse_.back().first)) + 1);
    for (const auto& [i, count] : sparse_) dense_[static_cast<size_t>(i)] = count;
    sparse_.clear();
    sparse_.shrink_to_fit();
  }
  const auto i = static_cast<size_t>(b);
  if (dense_.size() <= i) dense_.resize(i + 1);
  dense_[i] += n;
}

void LatencyHistogram::Merge(const LatencyHistogram& o) {
  o.forEach([this](int bucket, uint64_t count) { AddCount(bucket, count); });
}

bool LatencyHistogram::MergeEncoded(std::string_view blob) {
  if (blob.empty() || static_cast<uint8_t>(blob.front()) != kFormat) return false;
  blob.remove_prefix(1);
  // Read twice, checked whole before anything is added, so a damaged value leaves this one as
  // it was; windows merge many of these, so nothing is allocated on the way.
  const auto walk = [](std::string_view in, auto&& add) {
    uint64_t bucket = 0;
    bool first = true;
    while (!in.empty()) {
      uint64_t delta = 0, count = 0;
      if (!getVarint(in, &delta) || !getVarint(in, &count)) return false;
      // Only the first gap may be 0, since buckets must rise. Bounding delta before the sum keeps
      // the sum from overflowing.
      if ((!first && delta == 0) || delta >= kBuckets || bucket + delta >= kBuckets ||
          count == 0) {
        return false;
      }
      first = false;
      bucket += delta;
      add(static_cast<int>(bucket), count);
    }
    return true;
  };
  if (!walk(blob, [](int, uint64_t) {})) return false;
  walk(blob, [this](int bucket, uint64_t count) { AddCount(bucket, count); });
  return true;
}

std::string LatencyHistogram::Encode() const {
  std::string out(1, static_cast<char>(kFormat));
  int prev = 0;
  // Storing gaps needs the buckets in rising order: 5 and 9 are written as 5 and 4.
  forEach([&](int bucket, uint64_t count) {
    putVarint(out, static_cast<uint64_t>(bucket - prev));
    putVarint(out, count);
    prev = bucket;
  });
  return out;
}

LatencyHistogram::Percentiles LatencyHistogram::Summary(double max_ms) const {
  Percentiles out;
  if (total_ == 0) return out;
  const uint64_t ranks[3] = {rankOf(total_, 50), rankOf(total_, 95), rankOf(total_, 99)};
  double* values[3] = {&out.p50, &out.p95, &out.p99};
  size_t next = 0;
  uint64_t upto = 0;  // durations in the buckets so far, this one included
  // Ranks count from 0 and never fall, so one pass fills all three values. With bucket counts 6
  // and 4 the ranks are 5, 9 and 9: the first bucket gives p50, the second both p95 and p99.
  forEach([&](int bucket, uint64_t count) {
    upto += count;
    while (next < 3 && ranks[next] < upto) *values[next++] = std::min(ValueOf(bucket), max_ms);
  });
  return out;
}

}  // namespace storage
