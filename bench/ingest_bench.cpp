// Ingest throughput: batches of 500 generated traces posted to POST /api/v1/ingest.
//
//   ingest_bench endpoint [-conns 8] [-seconds 20] [-gzip]
//       The endpoint alone: the API in this process with a sink that discards, loaded over
//       loopback by a forked client; prints traces/s of wall time and per CPU second of the
//       serving process (parse, normalise, HTTP), and the handler called directly on one
//       thread without sockets.
//   ingest_bench load -port P [-pid PID] [-conns 8] [-seconds 20] [-busy] [-token T] [-gzip]
//                     [-rate R]
//       Load against a running collector (bench/ingest_e2e.sh): traces accepted per second
//       and, with -pid, per CPU second of that process. Closed loop (each connection posts its
//       next batch when the last is answered) unless -rate gives the requests per second of
//       all connections together: then each request has its time on a fixed schedule, and its
//       latency counts from that time, so that a server falling behind shows in the figures
//       instead of slowing the load down.
//
// -busy keeps only traces with 10 to 50 queries, the mix storage_bench writes, so that the two
// rates compare like for like.
#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/server.h"
#include "base/deflate.h"
#include "base/flags.h"
#include "base/log.h"
#include "intake/trace_json.h"
#include "sim/trace_gen.h"
#include "storage/storage.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kBatch = 500;
constexpr int kDistinctBatches = 8;

struct Options {
  int64_t conns = 8;
  double seconds = 20;
  bool gzip = false;
  bool busy = false;
  std::string token;
  double rate = 0;  // requests per second over all connections; 0: closed loop
};

// kDistinctBatches JSON arrays of kBatch generated traces each.
std::vector<std::string> makeArrays(bool busy, double* avg_trace_bytes) {
  sim::TraceGenerator gen(42);
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  std::vector<std::string> out;
  size_t bytes = 0, traces = 0;
  for (int b = 0; b < kDistinctBatches; b++) {
    std::string a = "[";
    for (int i = 0; i < kBatch;) {
      intake::Trace t = gen.Next(now);
      if (busy && (t.Queries.size() < 10 || t.Queries.size() > 50)) continue;
      const size_t before = a.size();
      if (i > 0) a += ",";
      intake::AppendTraceJSON(a, t);
      bytes += a.size() - before;
      traces++;
      i++;
    }
    a += "]";
    out.push_back(std::move(a));
  }
  *avg_trace_bytes = static_cast<double>(bytes) / static_cast<double>(traces);
  return out;
}

double cpuSecondsSelf() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// utime + stime of another process, from /proc (clock ticks).
double cpuSecondsOf(int64_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) ut = std::stod(field);
    if (i == 15) st = std::stod(field);
  }
  return (ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// What the client process reports back through a pipe.
struct Summary {
  int64_t requests = 0;
  int64_t traces = 0;
  int64_t failures = 0;
  double seconds = 0;
};

struct LoadResult {
  int64_t requests = 0;
  int64_t traces = 0;
  int64_t failures = 0;
  std::string first_failure;
  double seconds = 0;
  std::vector<double> latency_ms;  // from the first byte sent to the whole answer, per request
};

// One keep-alive connection posting until the deadline.
void postLoop(uint16_t port, int conn, const Options& o, const std::vector<std::string>& bodies,
              SteadyClock::time_point start, SteadyClock::time_point deadline, LoadResult* out) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    out->failures++;
    out->first_failure = "connect failed";
    ::close(fd);
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buf;
  char chunk[65536];
  for (int64_t seq = 0; SteadyClock::now() < deadline; seq++) {
    const std::string& array = bodies[static_cast<size_t>(conn + seq) % bodies.size()];
    // Each envelope has a batch id of its own, so de-duplication is exercised but never hit.
    std::string prefix, suffix;
    if (!o.gzip) {
      prefix = fmt::format("{{\"batch_id\":\"bench-{}-{}-{}\",\"agent\":\"ingest_bench\",\"traces\":",
                           ::getpid(), conn, seq);
      suffix = "}";
    }
    std::string head = fmt::format(
        "POST /api/v1/ingest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n{}{}\r\n",
        prefix.size() + array.size() + suffix.size(),
        o.gzip ? "Content-Encoding: gzip\r\n" : "",
        o.token.empty() ? "" : "Authorization: Bearer " + o.token + "\r\n");
    auto sent_at = SteadyClock::now();
    if (o.rate > 0) {
      // Connection conn's requests are every conns/rate seconds, offset by conn/rate.
      const auto due = start + std::chrono::duration_cast<SteadyClock::duration>(
                                   std::chrono::duration<double>(
                                       (static_cast<double>(seq) * static_cast<double>(o.conns) +
                                        conn) /
                                       o.rate));
      if (due >= deadline) break;
      std::this_thread::sleep_until(due);
      sent_at = due;
    }
    iovec iov[4] = {{head.data(), head.size()},
                    {prefix.data(), prefix.size()},
                    {const_cast<char*>(array.data()), array.size()},
                    {suffix.data(), suffix.size()}};
    int first = 0;
    while (first < 4) {
      ssize_t n = ::writev(fd, iov + first, 4 - first);
      if (n <= 0) {
        out->failures++;
        out->first_failure = "write failed";
        ::close(fd);
        return;
      }
      size_t left = static_cast<size_t>(n);
      while (first < 4 && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < 4) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    // The answer: header, then Content-Length bytes.
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        out->failures++;
        out->first_failure = "connection closed";
        ::close(fd);
        return;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    size_t cl = buf.find("Content-Length: ");
    if (cl == std::string::npos) cl = buf.find("content-length: ");
    const size_t body_len = cl < head_end ? std::stoul(buf.substr(cl + 16)) : 0;
    while (buf.size() < head_end + 4 + body_len) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
    }
    out->latency_ms.push_back(
        std::chrono::duration<double, std::milli>(SteadyClock::now() - sent_at).count());
    const std::string body = buf.substr(head_end + 4, body_len);
    const int status = std::stoi(buf.substr(9, 3));
    buf.erase(0, head_end + 4 + body_len);
    out->requests++;
    size_t acc = body.find("\"accepted\":");
    if (status == 202 && acc != std::string::npos) {
      out->traces += std::stoll(body.substr(acc + 11));
    } else {
      out->failures++;
      if (out->first_failure.empty()) out->first_failure = fmt::format("{} {}", status, body);
    }
  }
  ::close(fd);
}

LoadResult runLoad(uint16_t port, const Options& o, const std::vector<std::string>& bodies) {
  std::vector<LoadResult> per(static_cast<size_t>(o.conns));
  std::vector<std::thread> threads;
  const auto start = SteadyClock::now();
  const auto deadline = start + std::chrono::duration_cast<SteadyClock::duration>(
                                    std::chrono::duration<double>(o.seconds));
  for (int c = 0; c < o.conns; c++) {
    threads.emplace_back(postLoop, port, c, std::cref(o), std::cref(bodies), start, deadline,
                         &per[static_cast<size_t>(c)]);
  }
  for (auto& t : threads) t.join();
  LoadResult all;
  all.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  for (const auto& r : per) {
    all.requests += r.requests;
    all.traces += r.traces;
    all.failures += r.failures;
    if (all.first_failure.empty()) all.first_failure = r.first_failure;
    all.latency_ms.insert(all.latency_ms.end(), r.latency_ms.begin(), r.latency_ms.end());
  }
  std::sort(all.latency_ms.begin(), all.latency_ms.end());
  return all;
}

std::vector<std::string> makeBodies(const Options& o, double* avg_trace_bytes) {
  auto arrays = makeArrays(o.busy, avg_trace_bytes);
  if (o.gzip) {
    for (auto& a : arrays) a = *base::Deflate(a, 6);
  }
  return arrays;
}

void addFlags(base::FlagSet& fs, Options* o) {
  fs.Int(&o->conns, "conns", 8, "connections");
  fs.Float(&o->seconds, "seconds", 20, "seconds of load");
  fs.Bool(&o->gzip, "gzip", false, "gzip the bodies (bare arrays then, without batch ids)");
  fs.Bool(&o->busy, "busy", false, "only traces with 10 to 50 queries");
  fs.String(&o->token, "token", "", "bearer token");
  fs.Float(&o->rate, "rate", 0, "requests per second over all connections (0: closed loop)");
}

class DiscardSink final : public collector::TraceSink {
 public:
  base::Result<collector::IngestResult> IngestBatch(std::vector<intake::Trace> traces,
                                                    std::string) override {
    return collector::IngestResult{static_cast<int64_t>(traces.size()), false};
  }
};

int endpoint(const std::vector<std::string>& args) {
  base::FlagSet fs("ingest_bench endpoint");
  Options o;
  addFlags(fs, &o);
  fs.ParseOrExit(args);

  double avg = 0;
  const auto bodies = makeBodies(o, &avg);
  // The client runs in a child process, forked before any thread starts, so that this
  // process's CPU time is the server's alone. It waits for the port, then loads.
  int to_child[2], to_parent[2];
  if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    uint16_t port = 0;
    if (::read(to_child[0], &port, sizeof port) != sizeof port) ::_exit(1);
    char go = 'g';
    (void)!::write(to_parent[1], &go, 1);
    LoadResult lr = runLoad(port, o, bodies);
    Summary sum{lr.requests, lr.traces, lr.failures, lr.seconds};
    (void)!::write(to_parent[1], &sum, sizeof sum);
    if (!lr.first_failure.empty()) fmt::print(stderr, "first failure: {}\n", lr.first_failure);
    ::_exit(0);
  }
  char dir_tmpl[] = "/tmp/ingest-bench-XXXXXX";
  if (::mkdtemp(dir_tmpl) == nullptr) return 1;
  const std::string dir = dir_tmpl;
  auto store = storage::OpenStorage(dir + "/unused.db");
  if (!store) {
    fmt::print(stderr, "open: {}\n", store.Err().Message());
    return 1;
  }
  auto handler = api::NewAPI(**store, "");
  handler->SetSink(std::make_shared<DiscardSink>());
  // Every request is logged by the middleware; that is part of the cost, the text is not.
  int devnull = ::open("/dev/null", O_WRONLY);
  base::SetLogFd(devnull);

  fmt::print("ingest endpoint, sink discards: batches of {} traces ({:.0f} B a trace{}), load {}\n",
             kBatch, avg, o.gzip ? ", gzip bodies" : "", loadAverage());

  // The handler alone on this thread: body parse, record decoding, normalisation, answer.
  {
    int64_t traces = 0;
    const double c0 = cpuSecondsSelf();
    const auto w0 = SteadyClock::now();
    for (int round = 0; round < 4; round++) {
      for (size_t i = 0; i < bodies.size(); i++) {
        api::Request r;
        r.method = "POST";
        r.path = r.target = "/api/v1/ingest";
        r.remote_addr = "127.0.0.1:1";
        if (o.gzip) {
          r.headers.emplace_back("Content-Encoding", "gzip");
          r.body = bodies[i];
        } else {
          r.body = fmt::format("{{\"batch_id\":\"direct-{}-{}\",\"traces\":{}}}", round, i, bodies[i]);
        }
        api::Response resp = api::Await(handler->Serve(r));
        if (resp.status != 202) {
          fmt::print(stderr, "unexpected answer {} {}\n", resp.status, resp.body);
          return 1;
        }
        traces += kBatch;
      }
    }
    const double cpu = cpuSecondsSelf() - c0;
    const double wall = std::chrono::duration<double>(SteadyClock::now() - w0).count();
    fmt::print("  handler on one thread, no sockets: {} traces, {:.0f} traces per CPU second "
               "({:.0f}/s wall)\n",
               traces, static_cast<double>(traces) / cpu, static_cast<double>(traces) / wall);
  }

  api::Server server([&handler](api::Request& req) { return handler->Serve(req); });
  if (auto st = server.Listen("127.0.0.1:0"); !st) {
    fmt::print(stderr, "listen: {}\n", st.Err().Message());
    return 1;
  }
  const uint16_t port = server.Port();
  std::thread serving([&server] { (void)server.Run(); });
  if (::write(to_child[1], &port, sizeof port) != sizeof port) return 1;
  char go;
  if (::read(to_parent[0], &go, 1) != 1) return 1;
  const double c0 = cpuSecondsSelf();
  Summary r;
  if (::read(to_parent[0], &r, sizeof r) != sizeof r) return 1;
  const double cpu = cpuSecondsSelf() - c0;
  ::waitpid(child, nullptr, 0);
  server.Stop();
  serving.join();
  fmt::print("  over HTTP, {} connections, {:.1f} s: {} requests, {} traces, {} failures\n",
             o.conns, r.seconds, r.requests, r.traces, r.failures);
  fmt::print("  {:.0f} traces/s wall; server CPU {:.2f} s = {:.2f} cores busy; "
             "{:.0f} traces per CPU second\n",
             static_cast<double>(r.traces) / r.seconds, cpu, cpu / r.seconds,
             static_cast<double>(r.traces) / cpu);
  fmt::print("  load average after: {}\n", loadAverage());
  (void)(*store)->Close();
  ::unlink((dir + "/unused.db").c_str());
  ::unlink((dir + "/unused.db-wal").c_str());
  ::unlink((dir + "/unused.db-shm").c_str());
  ::rmdir(dir.c_str());
  return r.failures == 0 ? 0 : 1;
}

int load(const std::vector<std::string>& args) {
  base::FlagSet fs("ingest_bench load");
  Options o;
  int64_t port = 0, pid = 0;
  addFlags(fs, &o);
  fs.Int(&port, "port", 0, "port of the collector on 127.0.0.1");
  fs.Int(&pid, "pid", 0, "process whose CPU time to measure");
  fs.ParseOrExit(args);
  double avg = 0;
  const auto bodies = makeBodies(o, &avg);
  const double c0 = pid > 0 ? cpuSecondsOf(pid) : 0;
  LoadResult r = runLoad(static_cast<uint16_t>(port), o, bodies);
  const double cpu = pid > 0 ? cpuSecondsOf(pid) - c0 : 0;
  fmt::print("load: {} connections, {:.1f} s, {:.0f} B a trace: {} requests, {} traces, "
             "{} failures\n",
             o.conns, r.seconds, avg, r.requests, r.traces, r.failures);
  if (!r.first_failure.empty()) fmt::print("first failure: {}\n", r.first_failure);
  fmt::print("traces_per_wall_second {:.1f}\n", static_cast<double>(r.traces) / r.seconds);
  if (!r.latency_ms.empty()) {
    auto at = [&](double q) {
      const auto i = static_cast<size_t>(q * static_cast<double>(r.latency_ms.size() - 1));
      return r.latency_ms[i];
    };
    fmt::print("latency_ms_p50 {:.1f}\nlatency_ms_p99 {:.1f}\n", at(0.50), at(0.99));
  }
  if (pid > 0) {
    fmt::print("server_cpu_seconds {:.2f}\ntraces_per_cpu_second {:.1f}\n", cpu,
               static_cast<double>(r.traces) / cpu);
  }
  return r.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string mode = args.empty() ? "endpoint" : args[0];
  if (!args.empty()) args.erase(args.begin());
  if (mode == "endpoint") return endpoint(args);
  if (mode == "load") return load(args);
  fmt::print(stderr, "usage: ingest_bench endpoint|load [options]\n");
  return 2;
}
