// vembra-sim: stands in for the PHP extension's workers. Creates rings of any version and
// capacity and writes records into them from several processes at once, or appends JSONL
// lines, at a chosen rate or as fast as it can.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/fd.h"
#include "base/flags.h"
#include "base/timefmt.h"
#include "intake/trace_json.h"
#include "sim/opaque_payload.h"
#include "sim/record_encoder.h"
#include "sim/ring_writer.h"
#include "sim/trace_gen.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }

struct Options {
  std::string ring;
  bool create = false;
  int64_t version = 5;
  int64_t capacity = 0;
  int64_t writers = 1;
  int64_t count = 0;
  base::Duration duration{};
  double rate = 0;
  std::string payload;
  int64_t minSize = 0;
  int64_t maxSize = 0;
  int64_t type = 0;
  int64_t seed = 0;
  bool dead = false;
  std::string jsonl;
};

// What one writer did; sent from each writer process to the parent as raw bytes.
struct Tally {
  uint64_t committed = 0;
  uint64_t dropped = 0;
  uint64_t uncommitted = 0;
  uint64_t bytes = 0;  // payload bytes committed, or JSONL bytes written
};

[[noreturn]] void fail(const std::string& msg) {
  fmt::print(stderr, "vembra-sim: {}\n", msg);
  std::exit(1);
}

// Paces one writer: as fast as possible at rate 0, else one record per 1/rate seconds without
// bursting to catch up after a stall.
class Pacer {
 public:
  explicit Pacer(double rate)
      : period_(rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(1.0 / rate))
                         : Clock::duration::zero()),
        next_(Clock::now()) {}
  void Wait() {
    if (period_ == Clock::duration::zero()) return;
    const auto now = Clock::now();
    if (next_ < now - std::chrono::seconds(1)) next_ = now;
    while (!g_stop && Clock::now() < next_) {
      std::this_thread::sleep_until(std::min(next_, Clock::now() + std::chrono::milliseconds(100)));
    }
    next_ += period_;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

// Builds the payload of the writer's seq-th committed record, or its seq-th JSONL line.
class PayloadMaker {
 public:
  PayloadMaker(const Options& o, uint32_t writer, uint32_t version)
      : o_(o),
        writer_(writer),
        version_(static_cast<int>(version)),
        rng_(static_cast<uint64_t>(o.seed) * 1000003 + writer),
        gen_(static_cast<uint64_t>(o.seed) * 1000003 + writer) {
    std::uniform_int_distribution<int> byte(0, 255);
    filler_.resize(64 * 1024);
    for (auto& c : filler_) c = static_cast<char>(byte(rng_));
  }

  const std::string& Make(uint64_t seq) {
    buf_.clear();
    if (o_.payload == "trace") {
      sim::AppendTraceRecord(&buf_, trace(seq), version_);
      return buf_;
    }
    std::uniform_int_distribution<int64_t> size(o_.minSize, o_.maxSize);
    const auto n = static_cast<size_t>(size(rng_));
    // Start the filler somewhere else each time, so payloads are not all alike.
    const size_t start = seq * 4099 % filler_.size();
    sim::AppendOpaquePayload(&buf_, writer_, seq, n, std::string_view(filler_).substr(start));
    return buf_;
  }

  const std::string& Line(uint64_t seq) {
    buf_.clear();
    intake::AppendTraceJSON(buf_, trace(seq));
    buf_.push_back('\n');
    return buf_;
  }

 private:
  // A realistic trace that still says who wrote it: the writer's process id and, as the
  // request number, the sequence number.
  intake::Trace trace(uint64_t seq) {
    intake::Trace t = gen_.Next(base::NowUnix());
    t.PID = static_cast<uint32_t>(::getpid());
    t.RID = seq;
    return t;
  }

  const Options& o_;
  uint32_t writer_;
  int version_;
  std::mt19937_64 rng_;
  sim::TraceGenerator gen_;
  std::string filler_;
  std::string buf_;
};

bool keepGoing(const Options& o, uint64_t done, Clock::time_point deadline) {
  if (g_stop) return false;
  if (o.count > 0 && done >= static_cast<uint64_t>(o.count)) return false;
  if (o.duration > base::Duration::zero() && Clock::now() >= deadline) return false;
  return true;
}

Tally runRingWriter(const Options& o, uint32_t writer) {
  auto w = sim::RingWriter::Open(o.ring);
  if (!w) fail(w.Err().Message());
  PayloadMaker maker(o, writer, w->Version());
  Pacer pacer(o.rate);
  Tally t;
  const auto deadline = Clock::now() + o.duration;
  for (uint64_t attempts = 0; keepGoing(o, attempts, deadline); ++attempts) {
    pacer.Wait();
    // Sequence numbers count committed records only, so each writer's committed records are
    // numbered 0, 1, 2, ... without gaps, whatever was dropped.
    const std::string& p = maker.Make(t.committed);
    if (w->Write(p, static_cast<uint8_t>(o.type))) {
      ++t.committed;
      t.bytes += p.size();
    } else {
      ++t.dropped;
    }
  }
  if (o.dead) {
    // The point is to leave a record behind, so wait a while for room in a full ring.
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    while (!w->WriteUncommitted(maker.Make(t.committed))) {
      ++t.dropped;
      if (g_stop || Clock::now() > giveUp) return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ++t.uncommitted;
  }
  return t;
}

Tally runJSONLWriter(const Options& o, uint32_t writer) {
  base::UniqueFd fd(::open(o.jsonl.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.valid()) fail(fmt::format("open {}: {}", o.jsonl, base::ErrnoText(errno)));
  PayloadMaker maker(o, writer, 5);
  Pacer pacer(o.rate);
  Tally t;
  const auto deadline = Clock::now() + o.duration;
  for (uint64_t seq = 0; keepGoing(o, seq, deadline); ++seq) {
    pacer.Wait();
    const std::string& line = maker.Line(seq);
    // One write per line: with O_APPEND, lines of concurrent writers never interleave.
    if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      fail(fmt::format("write {}: {}", o.jsonl, base::ErrnoText(errno)));
    }
    ++t.committed;
    t.bytes += line.size();
  }
  return t;
}

Tally runWriter(const Options& o, uint32_t writer) {
  return o.jsonl.empty() ? runRingWriter(o, writer) : runJSONLWriter(o, writer);
}

// Runs the writers as child processes, like PHP-FPM workers, and adds up what they did.
Tally runWriters(const Options& o) {
  if (o.writers == 0) return Tally{};
  if (o.writers == 1) return runWriter(o, 0);
  int fds[2];
  if (::pipe(fds) != 0) fail(fmt::format("pipe: {}", base::ErrnoText(errno)));
  std::vector<pid_t> children;
  for (int64_t i = 0; i < o.writers; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) fail(fmt::format("fork: {}", base::ErrnoText(errno)));
    if (pid == 0) {
      ::close(fds[0]);
      Tally t = runWriter(o, static_cast<uint32_t>(i));
      // A write of this size to a pipe is atomic, so tallies of children never mix.
      if (::write(fds[1], &t, sizeof t) != sizeof t) ::_exit(1);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(fds[1]);
  Tally sum;
  Tally t;
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fds[0], &t, sizeof t);
    if (n < 0 && errno == EINTR) {
      if (g_stop) {
        for (pid_t c : children) ::kill(c, SIGTERM);
      }
      continue;
    }
    if (n != sizeof t) break;
    sum.committed += t.committed;
    sum.dropped += t.dropped;
    sum.uncommitted += t.uncommitted;
    sum.bytes += t.bytes;
    ++got;
  }
  ::close(fds[0]);
  bool ok = got == children.size();
  for (pid_t c : children) {
    int status = 0;
    while (::waitpid(c, &status, 0) < 0 && errno == EINTR) {
    }
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (!ok) fail("a writer process failed");
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  base::FlagSet fs("vembra-sim");
  fs.String(&o.ring, "ring", "/dev/shm/vembra", "ring buffer file to write");
  fs.Bool(&o.create, "create", false, "create (or replace) the ring file before writing");
  fs.Int(&o.version, "version", 5, "record format version written into a created ring (1-5)");
  fs.Int(&o.capacity, "capacity", 16 << 20, "data area size in bytes of a created ring");
  fs.Int(&o.writers, "writers", 1, "number of writer processes (0: only create the ring)");
  fs.Int(&o.count, "count", 1000, "records per writer (0: no limit)");
  fs.DurationVar(&o.duration, "duration", base::Duration::zero(),
                 "stop each writer after this long (0: no limit)");
  fs.Float(&o.rate, "rate", 0, "records per second per writer (0: as fast as possible)");
  fs.String(&o.payload, "payload", "trace",
            "record payload: trace (realistic trace records in the ring's format version) or "
            "opaque (tagged filler of -min-size to -max-size bytes)");
  fs.Int(&o.minSize, "min-size", 2048, "smallest opaque payload in bytes");
  fs.Int(&o.maxSize, "max-size", 8192, "largest opaque payload in bytes");
  fs.Int(&o.type, "type", 0, "record type byte (0 is a trace record)");
  fs.Int(&o.seed, "seed", 1, "seed of the payload generator");
  fs.Bool(&o.dead, "dead", false,
          "each writer finally reserves one more record (waiting up to 5s for room) and exits "
          "without committing it");
  fs.String(&o.jsonl, "jsonl", "", "append JSONL trace lines to this file instead of a ring");
  std::vector<std::string> args(argv + 1, argv + argc);
  fs.ParseOrExit(args);

  if (o.writers < 0 || o.writers > 1024) fail("-writers must be between 0 and 1024");
  if (o.count < 0) fail("-count must not be negative");
  if (o.rate < 0) fail("-rate must not be negative");
  if (o.payload != "trace" && o.payload != "opaque") fail(fmt::format("unknown -payload {}", o.payload));
  if (o.minSize < 16 || o.maxSize < o.minSize || o.maxSize > (64 << 20)) {
    fail("payload sizes must satisfy 16 <= -min-size <= -max-size <= 64 MiB");
  }
  if (o.type < 0 || o.type > 0xFD) fail("-type must be between 0 and 253");
  if (o.writers > 0 && o.count == 0 && o.duration == base::Duration::zero()) {
    fmt::print(stderr, "vembra-sim: writing until stopped (SIGINT or SIGTERM)\n");
  }
  if (o.create && o.jsonl.empty()) {
    if (o.version < 1 || o.version > 5) fail("-version must be between 1 and 5");
    if (o.capacity <= 0) fail("-capacity must be positive");
    auto st = sim::CreateRingFile(o.ring, static_cast<uint32_t>(o.version),
                                  static_cast<uint64_t>(o.capacity));
    if (!st) fail(st.Err().Message());
  }

  struct sigaction sa {};
  sa.sa_handler = onStop;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  const auto start = Clock::now();
  const Tally t = runWriters(o);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("{} writers: {} committed, {} dropped, {} left uncommitted, {} bytes in {} "
             "({:.0f} records/s, {:.1f} MB/s)\n",
             o.writers, t.committed, t.dropped, t.uncommitted, t.bytes,
             base::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)),
             secs > 0 ? static_cast<double>(t.committed) / secs : 0.0,
             secs > 0 ? static_cast<double>(t.bytes) / secs / 1e6 : 0.0);
  return 0;
}
