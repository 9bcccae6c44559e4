// The OTLP exporter: queues the sampled traces of every stored batch, and from its own task sends
// batches of them as spans to the configured traces endpoint, keeping what the backend cannot
// take now in an on-disk buffer that is replayed oldest first, also after a restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <condition_variable>

#include "base/deflate.h"
#include "base/duration.h"
#include "base/error.h"
#include "cloud/buffer.h"
#include "config/config.h"
#include "intake/trace.h"
#include "otlp/encode.h"
#include "otlp/spans.h"
#include "ports/records.h"

namespace otlp {

using collector::ExportStatus;

// A trace kept alive by the batch it came in (an aliasing pointer), so that the exporter's
// queue holds the daemon's traces instead of copies.
using TraceRef = std::shared_ptr<const intake::Trace>;
using TraceRefs = std::vector<TraceRef>;

// The fastest level: spans compress well at it (8:1), and the daemon's CPU is what export
// spends.
inline constexpr base::Deflater::Options kGzip{.level = 1};

struct ExporterOptions {
  size_t BatchSize = 512;  // traces per request
  base::Duration FlushEvery = std::chrono::seconds(2);  // a partial batch waits at most this long
  // Traces waiting in memory at most. From half of it on, traces are taken with a falling
  // probability, so that a backend slower than the input costs skipped traces, never memory
  // or the input's time.
  size_t MaxQueued = 8192;
  base::Duration MinBackoff = std::chrono::seconds(1);
  base::Duration MaxBackoff = std::chrono::minutes(5);
  std::string HostName;  // empty: this machine's name
};

// Threads: Observe and Status from any thread at any time; Start and Stop once each from the
// owner. Observe never waits on the network or the disk.
class Exporter {
 public:
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  void Start();
  // Ends the sending task, then sends what is queued while the backend answers (within one
  // time-out) and writes the rest to the buffer. Safe to call twice.
  void Stop();
  // Queues the sampled traces of a batch while there is room; returns at once. The batch is
  // shared, not copied, when most of it is taken; the few traces taken from a mostly skipped
  // batch are copied, so that they do not keep the whole batch in memory.
  void Observe(std::shared_ptr<const std::vector<intake::Trace>> traces);
  ExportStatus Status();

  // The request body for traces, as it is sent (before compression). For tests and benchmarks.
  std::string Body(const std::vector<intake::Trace>& traces) const;

 private:
  friend base::Result<std::unique_ptr<Exporter>> NewExporter(config::OtlpConfig cfg,
                                                            ExporterOptions opts);
  Exporter(config::OtlpConfig cfg, ExporterOptions opts, std::unique_ptr<cloud::CloudBuffer> buffer);

  enum class outcome { kAccepted, kRetry, kDropped };

  void run(std::stop_token st);
  // Sends (or buffers, while backing off) every full batch, and a partial one when all is set.
  void drain(bool all);
  void sendBatch(TraceRefs traces);
  // Delivers buffered files oldest first until one fails; false when one failed.
  bool replay();
  outcome deliver(const TraceRefs& traces);
  // Appends batch to out in the configured protocol.
  void encode(const SpanBatch& batch, std::string& out) const;
  void toBuffer(const TraceRefs& traces);
  bool backingOff();
  // error goes into the status; the log line adds detail (the backend's answer), which the
  // status, shown without a token, never holds.
  void noteFailure(int status, const std::string& error, const std::string& retryAfter,
                   std::string_view detail = {});
  void noteSuccess(size_t traces, size_t spans, const std::string& answer);

  config::OtlpConfig cfg_;
  ExporterOptions opts_;
  Protocol protocol_;
  bool gzip_;
  std::chrono::milliseconds timeout_;
  // How long Stop may spend sending what is queued, and its end once Stop has begun.
  static constexpr std::chrono::seconds kFinalFlushTime{2};
  std::chrono::steady_clock::time_point finalDeadline_{};
  std::vector<std::string> headers_;  // "Name: value", sent and never logged
  MappingSettings mapping_;
  std::unique_ptr<cloud::CloudBuffer> buffer_;

  std::mutex mu_;  // guards everything below
  std::deque<TraceRef> queue_;
  size_t reserved_ = 0;  // places taken by an Observe that is still copying its traces
  uint64_t rng_ = 0x853c49e6748fea9bULL;
  ExportStatus st_;
  base::Duration backoff_{0};
  std::chrono::steady_clock::time_point backoffUntil_{};

  std::string lastLogged_;  // the last failure logged, so an outage is reported once
  std::string partialLogged_;
  uint64_t bufferSeq_ = 0;

  // The sending task's own (and Stop's, after the task has ended).
  bool mayHaveBuffered_ = true;  // files from an earlier run, or stored since the last replay
  base::Deflater deflater_{kGzip};
  SpanBatch spans_{mapping_};  // the last request's spans
  std::string body_, packed_;  // the last request's body before and after compression
  static constexpr size_t kKeepBody = 32 << 20;  // several times a usual batch's JSON body

  std::stop_source done_;
  std::condition_variable_any wake_;
  std::jthread task_;
  bool started_ = false, stopped_ = false;
};

// Checks the settings, parses the headers and resource attributes, creates the buffer
// directory.
base::Result<std::unique_ptr<Exporter>> NewExporter(config::OtlpConfig cfg, ExporterOptions opts = {});

}  // namespace otlp
