// The log-scale latency ladder, its percentiles and its compact encoding.
#include "storage/latency_histogram.h"

#include <algorithm>
#include <cmath>

namespace storage {

namespace {

constexpr uint8_t kFormat = 1;

const double kLogGamma = std::log(LatencyHistogram::kGamma);

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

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
  const uint64_t r = n / 100 * pct + n % 100 * pct / 100;
  return r < n ? r : n - 1;
}

}  // namespace

int LatencyHistogram::BucketOf(double ms) {
  if (!(ms > kMinMs)) return 0;  // also NaN
  const double i = std::ceil(std::log(ms / kMinMs) / kLogGamma);
  if (!(i < kBuckets - 1)) return kBuckets - 1;
  return std::max(1, static_cast<int>(i));
}

double LatencyHistogram::ValueOf(int bucket) {
  if (bucket <= 0) return kMinMs / 2;
  const double upper = kMinMs * std::exp(kLogGamma * bucket);
  return 2 * upper / (1 + kGamma);
}

void LatencyHistogram::AddCount(int bucket, uint64_t n) {
  const auto i = static_cast<size_t>(std::clamp(bucket, 0, kBuckets - 1));
  if (counts_.size() <= i) counts_.resize(i + 1);
  counts_[i] += n;
  total_ += n;
}

void LatencyHistogram::Merge(const LatencyHistogram& o) {
  if (counts_.size() < o.counts_.size()) counts_.resize(o.counts_.size());
  for (size_t i = 0; i < o.counts_.size(); i++) counts_[i] += o.counts_[i];
  total_ += o.total_;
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
  size_t prev = 0;
  for (size_t i = 0; i < counts_.size(); i++) {
    if (counts_[i] == 0) continue;
    putVarint(out, i - prev);
    putVarint(out, counts_[i]);
    prev = i;
  }
  return out;
}

LatencyHistogram::Percentiles LatencyHistogram::Summary(double max_ms) const {
  Percentiles out;
  if (total_ == 0) return out;
  const uint64_t ranks[3] = {rankOf(total_, 50), rankOf(total_, 95), rankOf(total_, 99)};
  double* values[3] = {&out.p50, &out.p95, &out.p99};
  size_t next = 0;
  uint64_t below = 0;  // durations in the buckets before i
  for (size_t i = 0; i < counts_.size() && next < 3; i++) {
    below += counts_[i];
    while (next < 3 && ranks[next] < below) {
      *values[next++] = std::min(ValueOf(static_cast<int>(i)), max_ms);
    }
  }
  return out;
}

}  // namespace storage
