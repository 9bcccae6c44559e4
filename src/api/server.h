// The HTTP/1.1 server: one listener and one session per connection on an io_context run by a
// few threads; every request is answered by a dispatch function that runs on a worker pool, so
// blocking storage work never holds an I/O thread. Cheap requests have a small pool of their
// own, so that they never wait behind slow reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "base/error.h"

namespace api {

inline constexpr int kDefaultMaxConnectionsPerPeer = 64;
inline constexpr int kDefaultMaxConnections = 1024;
// Bodies being read at once, together: a few agents' full batches.
inline constexpr uint64_t kDefaultBodyMemoryBytes = 64ull * 1024 * 1024;

// The connection cap that a process with this soft limit of open files can keep: what is left
// once the database, its read connections, the rings, the buffer files and the process's own
// descriptors have theirs.
int ConnectionCapForFiles(uint64_t soft_file_limit);

// The key under which the per-peer caps count a client address ("10.0.0.5", "::1"): the IPv4
// address (also when mapped into IPv6), or the IPv6 address's /64 ("2001:db8:1:2::/64"), which
// one client is commonly given whole.
std::string PeerKey(std::string_view address);

struct ServerOptions {
  int io_threads = 2;
  int workers = 4;
  // A connection that has sent nothing for this long after its last answer is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // To the end of a request's header: from the accept for a connection's first request (a
  // connection that stays silent holds its place this long at most), from the first byte of
  // each later one.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // Reading the body, and writing the answer.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  uint32_t max_header_bytes = 64 * 1024;
  // Larger bodies reach the dispatch cut, marked body_too_large.
  uint64_t max_body_bytes = 8 * 1024 * 1024;
  int max_connections = kDefaultMaxConnections;
  // Places one peer address may hold at once, so that one client cannot lock the others out.
  int max_connections_per_peer = kDefaultMaxConnectionsPerPeer;
  // Places that connections handed over by a handler (live streams) may hold; the rest stays
  // for plain requests. Below 0: half of max_connections.
  int max_streams = -1;
  // Added to the niceness of the server's own threads, I/O and workers (Linux schedules each
  // thread on its own): when the machine is short of CPU, answering gives way to trace intake
  // instead of taking a share per thread. 0 leaves them as they are; Run's caller is untouched.
  int nice = 10;
  // Threads of the pool that answers the requests the screen calls quick.
  int quick_workers = 2;
  // Workers that the shared requests of one peer may hold at once; the rest of its requests
  // wait their turn without holding one. Below 1: half the workers (at least one).
  int max_work_per_peer = -1;
  // The bodies being read at once share this many bytes (a body of unknown length counts as
  // max_body_bytes); a request whose body does not fit is answered 503 unread.
  uint64_t body_memory_bytes = kDefaultBodyMemoryBytes;
};

using Dispatch = std::function<Response(Request&)>;

// What the server learns from a request's header alone (its body is empty and unread).
struct Admission {
  // Sent at once, and the body never read: no "100 Continue" goes to such a request.
  std::optional<Response> refusal;
  // False: a request that has a body is answered 413 before any of it is read.
  bool takes_body = true;
  // Answered on the quick pool: never waits behind the workers.
  bool quick = false;
  // Counted against the peer's share of the workers (max_work_per_peer).
  bool shared = false;
};
// Runs on an I/O thread: it must not block.
using Screen = std::function<Admission(Request&)>;

class Server {
 public:
  Server(Dispatch dispatch, ServerOptions opts = {}, Screen screen = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds addr ("host:port", ":port" for every interface, "[v6]:port"). Error text as
  // "listen tcp <addr>: bind: address already in use".
  base::Status Listen(const std::string& addr);
  // The bound port (useful after ":0").
  uint16_t Port() const;
  // Serves until Stop; returns the error that ended the accept loop, if any.
  base::Status Run();
  // Ends Run: closes the listener and stops the threads (open sessions are dropped). Safe from
  // any thread; the Server must outlive Run's return.
  void Stop();

  int64_t OpenConnections() const;
  // Failures contained on a connection's path (an exception of the parser, an allocation, a
  // handler); each ended its connection, never the process.
  int64_t ContainedFaults() const;

  struct Impl;  // listener, pools and sessions; defined in server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace api
