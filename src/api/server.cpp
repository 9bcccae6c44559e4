// Beast sessions and listener. Each session runs on its own strand; a complete request is handed
// to the worker pool and the answer is posted back to the strand for writing.
#include "api/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <thread>
#include <vector>

#include "api/upgrade.h"
#include "base/log.h"

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" +
             std::to_string(ep.port());
    }
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// The key of the per-peer caps: an IPv4 address (also when mapped into IPv6), or the /64 of an
// IPv6 address, which one client is commonly given whole.
std::string peerKey(const asio::ip::address& addr) {
  if (addr.is_v4()) return addr.to_string();
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

// A recurring problem logged at most once a minute, with how often it happened meanwhile.
class Throttle {
 public:
  // True when a line is due; *count is then the occurrences since the last line, this one
  // included.
  bool Due(int64_t* count) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    count_++;
    if (last_ && now - *last_ < std::chrono::minutes(1)) return false;
    last_ = now;
    *count = std::exchange(count_, 0);
    return true;
  }

 private:
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  int64_t count_ = 0;
};

std::string whatOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

constexpr std::string_view kNoSniff = "nosniff";

std::string errorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return base::ErrnoText(ec.value());
  }
  return ec.message();
}

// Names the calling thread (so that top -H and perf tell the server's threads apart) and lowers
// its priority by step, once per thread: pool threads run only this server's work. Best effort:
// a failure leaves the thread as it was.
void prepareThread(const char* name, int step) {
  thread_local bool done = false;
  if (done) return;
  done = true;
  (void)::pthread_setname_np(::pthread_self(), name);
  if (step <= 0) return;
  errno = 0;
  const int cur = ::getpriority(PRIO_PROCESS, 0);  // this thread's niceness on Linux
  if (cur == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(cur + step, 19));
}

int64_t streamPlaces(const ServerOptions& o) {
  return o.max_streams >= 0 ? o.max_streams : o.max_connections / 2;
}

int workPerPeer(const ServerOptions& o) {
  return o.max_work_per_peer > 0 ? o.max_work_per_peer : std::max(1, o.workers / 2);
}

// The read buffer's cap. Beast cannot hold a header field of 64 KiB or more and throws
// std::length_error on one; the header limit keeps such a field out of a request's header, and
// this cap keeps it out of a chunked body's trailer, which no limit of the parser covers.
constexpr size_t kMaxBufferBytes = 65536;

// Sessions waiting for an answer that their handler gives later (Response::later). A session
// waits here, not inside the Deliver handed to the handler, which only names it: the server
// closes the registry before it goes, so that a Deliver called or dropped after that touches
// nothing of the server's.
class DeferredAnswers {
 public:
  using Send = std::function<void(Response)>;

  // Keeps send (which holds its session) until Give or Close; 0 once closed.
  uint64_t Hold(Send send) {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    const uint64_t id = next_++;
    waiting_.emplace(id, std::move(send));
    return id;
  }

  // Sends r for the answer named id; nothing when it was given already or the registry is
  // closed. The send runs under the lock: Close cannot finish, and the server go, while it
  // hands the answer to the connection.
  void Give(uint64_t id, Response r) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    Send send = std::move(it->second);
    waiting_.erase(it);
    send(std::move(r));
  }

  // Drops the answers still waiting, with their sessions; later Holds and Gives do nothing.
  void Close() {
    std::unordered_map<uint64_t, Send> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(waiting_);
    }
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, Send> waiting_;
};

}  // namespace

struct Server::Impl {
  Impl(Dispatch d, ServerOptions o, Screen s)
      : dispatch(std::move(d)),
        screen(std::move(s)),
        opts(o),
        places(o.max_connections, o.max_connections_per_peer, streamPlaces(o)),
        work_per_peer(workPerPeer(o)),
        workers(static_cast<size_t>(std::max(o.workers, 1))),
        quick(static_cast<size_t>(std::max(o.quick_workers, 1))),
        acceptor(ioc) {
    opts.max_header_bytes = std::min<uint32_t>(opts.max_header_bytes, kMaxBufferBytes);
  }
  ~Impl() {
    // Pending handlers hold sessions, whose destructors use the members above ioc.
    workers.join();
    quick.join();
  }

  void accept();
  void onAccept(const boost::system::error_code& ec, tcp::socket socket);
  void admit(tcp::socket& socket);
  void refuse(tcp::socket& socket, std::string_view message);

  // Runs task on the quick pool or the workers; a shared task waits while its peer holds its
  // share of the workers. task must not throw.
  void run(bool quick_lane, bool shared, const std::string& peer, std::function<void()> task);
  void sharedDone(const std::string& peer);

  // Takes n bytes of the bodies' memory; false when they do not fit.
  bool takeBodyMemory(uint64_t n) {
    uint64_t cur = body_in_use.load();
    do {
      if (cur + n > opts.body_memory_bytes) return false;
    } while (!body_in_use.compare_exchange_weak(cur, cur + n));
    return true;
  }

  // Counts and logs (once a minute at most) a failure that ended a connection.
  void contained(const std::string& remote, const std::exception_ptr& e) {
    faults++;
    int64_t n = 0;
    if (fault_log.Due(&n)) {
      base::Log("http: connection from {} ended by an internal error: {} ({} in the last minute)",
                remote, whatOf(e), n);
    }
  }

  // Declared before ioc so that they outlive the sessions its destructor drops.
  Dispatch dispatch;
  Screen screen;
  ServerOptions opts;
  ConnectionPlaces places;
  const int work_per_peer;
  std::atomic<uint64_t> body_in_use{0};
  std::atomic<int64_t> faults{0};
  Throttle fault_log;
  // Shared with the Deliver functions, which may outlive the server.
  const std::shared_ptr<DeferredAnswers> deferred = std::make_shared<DeferredAnswers>();
  Throttle accept_log;

  struct Share {
    int running = 0;
    std::deque<std::function<void()>> waiting;
  };
  std::mutex shares_mu;
  std::unordered_map<std::string, Share> shares;

  asio::io_context ioc;
  asio::thread_pool workers;
  asio::thread_pool quick;
  tcp::acceptor acceptor;
  bool at_limit_logged = false;  // touched only by the acceptor's handlers
  std::optional<asio::steady_timer> retry;
};

void Server::Impl::run(bool quick_lane, bool shared, const std::string& peer,
                       std::function<void()> task) {
  if (quick_lane) {
    asio::post(quick, [this, task = std::move(task)] {
      prepareThread("http-quick", opts.nice);
      task();
    });
    return;
  }
  auto job = [this, task = std::move(task)] {
    prepareThread("http-worker", opts.nice);
    task();
  };
  if (!shared) return asio::post(workers, std::move(job));
  {
    std::lock_guard lock(shares_mu);
    Share& s = shares[peer];
    if (s.running >= work_per_peer) {
      s.waiting.push_back(std::move(job));
      return;
    }
    s.running++;
  }
  asio::post(workers, std::move(job));
}

void Server::Impl::sharedDone(const std::string& peer) {
  std::function<void()> next;
  {
    std::lock_guard lock(shares_mu);
    auto it = shares.find(peer);
    if (it == shares.end()) return;
    if (it->second.waiting.empty()) {
      if (--it->second.running <= 0) shares.erase(it);
      return;
    }
    next = std::move(it->second.waiting.front());
    it->second.waiting.pop_front();
  }
  asio::post(workers, std::move(next));
}

namespace {

// The memory of one body being read, given back when the last holder lets go.
class BodyMemory {
 public:
  BodyMemory(Server::Impl* srv, uint64_t n) : srv_(srv), n_(n) {}
  ~BodyMemory() { srv_->body_in_use -= n_; }
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;

 private:
  Server::Impl* srv_;
  uint64_t n_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl* srv, std::string remote, std::string peer,
          ConnectionSlot slot)
      : stream_(std::move(socket)),
        buffer_(kMaxBufferBytes),
        srv_(srv),
        slot_(std::move(slot)),
        remote_(std::move(remote)),
        peer_(std::move(peer)),
        header_deadline_(std::chrono::steady_clock::now() + srv->opts.header_timeout) {}

  void Start();

 private:
  // A completion handler that runs fn on this session with every exception contained: the
  // connection ends (answered 500 when no answer has begun), the process goes on.
  template <class... A>
  auto on(void (Session::*fn)(A...)) {
    return [self = shared_from_this(), fn](A... args) {
      self->contain([&] { (self.get()->*fn)(args...); });
    };
  }

  template <class F>
  void contain(F&& f) {
    try {
      f();
    } catch (...) {
      srv_->contained(remote_, std::current_exception());
      if (!answering_) {
        try {
          return fail(500, "internal server error");
        } catch (...) {
        }
      }
      close();
    }
  }

  // Waits for the first bytes of the next request under the idle time-out; the header
  // time-out starts only once something arrives. The first request's header is due within the
  // header time-out of the accept: a connection gets no idle time before it has asked anything.
  // Meanwhile the connection is idle: a newcomer may take its place when every place is taken.
  void waitForRequest() {
    answering_ = false;
    idle_ = true;
    slot_.Idle([weak = weak_from_this(), ex = stream_.get_executor()] {
      try {
        asio::post(ex, [weak] {
          if (auto self = weak.lock(); self && self->idle_) {
            self->evicted_ = true;
            self->close();
          }
        });
      } catch (...) {  // out of memory: the connection keeps its place a while longer
      }
    });
    if (first_request_) return readHeader();
    if (buffer_.size() > 0) {
      header_deadline_ = std::chrono::steady_clock::now() + srv_->opts.header_timeout;
      return readHeader();
    }
    stream_.expires_after(srv_->opts.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096), on(&Session::onFirstBytes));
  }

  void onFirstBytes(const boost::system::error_code& ec, size_t n) {
    if (ec || evicted_) return close();
    buffer_.commit(n);
    header_deadline_ = std::chrono::steady_clock::now() + srv_->opts.header_timeout;
    readHeader();
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(srv_->opts.max_header_bytes);
    parser_->body_limit(srv_->opts.max_body_bytes);
    first_request_ = false;
    stream_.expires_at(header_deadline_);
    http::async_read_header(stream_, buffer_, *parser_, on(&Session::onHeader));
  }

  void onHeader(const boost::system::error_code& ec, size_t) {
    idle_ = false;
    slot_.Busy();
    if (evicted_) return close();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return fail(431, "request header too large");
    }
    // A declared length beyond the cap is known from the header alone.
    if (ec == http::error::body_limit) {
      if (!admitRequest()) return;
      return dispatchRequest(true);
    }
    if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
        ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted) {
      return close();
    }
    if (ec) return fail(400, "malformed request");
    if (!admitRequest()) return;
    if (parser_->is_done()) return dispatchRequest(false);
    // Room for the whole body among the bodies being read; one of unknown length may grow to
    // the cap.
    const uint64_t need = std::min(parser_->content_length().value_or(srv_->opts.max_body_bytes),
                                   srv_->opts.body_memory_bytes);
    if (!srv_->takeBodyMemory(need)) {
      Response busy = ErrorResponse(503, "too many request bodies are being read; retry shortly");
      busy.SetHeader("Retry-After", "1");
      return refuse(std::move(busy));
    }
    body_memory_ = std::make_shared<BodyMemory>(srv_, need);
    stream_.expires_after(srv_->opts.body_timeout);
    auto& req = parser_->get();
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                      req.version());
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](const boost::system::error_code& wec,
                                                          size_t) {
                          self->contain([&] {
                            if (wec) return self->close();
                            self->readBody();
                          });
                        });
      return;
    }
    readBody();
  }

  void readBody() { http::async_read(stream_, buffer_, *parser_, on(&Session::onBody)); }

  void onBody(const boost::system::error_code& ec, size_t) {
    bool too_large = false;
    if (ec == http::error::body_limit) {
      too_large = true;
    } else if (ec == http::error::buffer_overflow) {
      return fail(431, "chunk header or trailer too large");
    } else if (ec == beast::error::timeout || ec == asio::error::eof ||
               ec == http::error::partial_message || ec == asio::error::connection_reset) {
      return close();
    } else if (ec) {
      return fail(400, "malformed request");
    }
    dispatchRequest(too_large);
  }

  // The request as handlers see it, from what the parser holds (the body as read so far).
  Request makeRequest() {
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = ParseQuery(std::string_view(req.target).substr(q + 1));
    req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.remote_addr = remote_;
    for (const auto& f : msg) {
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    return req;
  }

  // Asks the screen about a request whose header has arrived; false when it was refused, and
  // its answer is on the way. A request with a body for a route that takes none is refused
  // here as well.
  bool admitRequest() {
    admission_ = Admission{};
    if (srv_->screen) {
      Request req = makeRequest();
      admission_ = srv_->screen(req);
    }
    if (admission_.refusal) {
      refuse(std::move(*admission_.refusal));
      return false;
    }
    if (!admission_.takes_body && !parser_->is_done()) {
      refuse(ErrorResponse(413, "this request takes no body"));
      return false;
    }
    return true;
  }

  // Answers a request unread: the connection closes after the answer unless it had no body.
  void refuse(Response answer) {
    auto& msg = parser_->get();
    keep_alive_ = msg.keep_alive() && parser_->is_done();
    version_ = msg.version();
    parser_.reset();
    write(std::move(answer));
  }

  // Hands the parsed request to its pool; the answer comes back to this strand.
  void dispatchRequest(bool too_large) {
    auto& msg = parser_->get();
    auto req = std::make_shared<Request>(makeRequest());
    req->body = std::move(msg.body());
    req->body_too_large = too_large;
    keep_alive_ = msg.keep_alive() && !too_large;
    version_ = msg.version();
    last_request_ = parser_->release();  // its body has moved; kept for a handler that upgrades
    parser_.reset();
    answering_ = true;

    stream_.expires_never();
    const bool shared = admission_.shared;
    srv_->run(admission_.quick, shared, peer_,
              [self = shared_from_this(), req, memory = std::move(body_memory_), shared]() mutable {
                self->work(std::move(req), std::move(memory));
                if (shared) self->srv_->sharedDone(self->peer_);
              });
  }

  // On a pool thread: the dispatch, then the answer (at once, or when a deferred one comes).
  void work(std::shared_ptr<Request> req, std::shared_ptr<BodyMemory> memory) noexcept {
    Response resp;
    try {
      resp = srv_->dispatch(*req);
    } catch (...) {
      srv_->contained(remote_, std::current_exception());
      resp = Response{};
      resp.status = 500;
      keep_alive_ = false;
    }
    req.reset();
    memory.reset();  // the body is gone with the request
    if (!resp.later) return deliver(std::move(resp));
    const uint64_t id = srv_->deferred->Hold(
        [self = shared_from_this()](Response r) { self->deliver(std::move(r)); });
    if (id == 0) return;  // the server is going: the connection closes unanswered
    Response::Deliver once = [deferred = srv_->deferred, id](Response r) {
      deferred->Give(id, std::move(r));
    };
    try {
      auto later = std::move(resp.later);
      later(once);
    } catch (...) {
      srv_->contained(remote_, std::current_exception());
      Response failed;
      failed.status = 500;
      once(std::move(failed));
    }
  }

  // From any thread: the answer goes to this strand to be written.
  void deliver(Response r) noexcept {
    try {
      asio::post(stream_.get_executor(), [self = shared_from_this(), r = std::move(r)]() mutable {
        self->contain([&] { self->write(std::move(r)); });
      });
    } catch (...) {
      // Out of memory: the connection closes unanswered when its last holder lets go.
      srv_->contained(remote_, std::current_exception());
    }
  }

  void write(Response r) {
    answering_ = true;
    if (r.take_over) {
      if (slot_.BecomeStream()) return handOver(r.take_over);
      // The streams' share is full: the rest of the places stay for plain requests.
      keep_alive_ = false;
      r = ErrorResponse(503, "too many live stream connections");
    }
    if (r.status == 500 && r.body.empty()) r = ErrorResponse(500, "internal server error");
    last_request_ = {};
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version_);
    res->result(static_cast<unsigned>(r.status));
    for (auto& [k, v] : r.headers) res->insert(k, v);
    // No answer of this server is to be read as anything but its declared type.
    if (res->find("X-Content-Type-Options") == res->end()) {
      res->set("X-Content-Type-Options", kNoSniff);
    }
    res->body() = std::move(r.body);
    res->keep_alive(keep_alive_);
    res->prepare_payload();
    stream_.expires_after(srv_->opts.write_timeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](const boost::system::error_code& ec,
                                                       size_t) {
                        self->contain([&] {
                          if (ec) return self->close();
                          if (!self->keep_alive_) return self->lingeringClose();
                          self->waitForRequest();
                        });
                      });
  }

  // The connection leaves the HTTP session, with its place under the connection cap: none of
  // the session's deadlines applies to it any more.
  void handOver(const std::function<void(UpgradedConnection&)>& take) {
    stream_.expires_never();
    UpgradedConnection c{stream_.release_socket(), std::move(buffer_), std::move(last_request_),
                         remote_, std::move(slot_)};
    take(c);
  }

  // Answers a request that could not be read and closes the connection.
  void fail(int status, std::string_view message) {
    keep_alive_ = false;
    version_ = 11;
    parser_.reset();
    write(ErrorResponse(status, message));
  }

  // Closing with unread request bytes would reset the connection and could destroy the answer
  // before the client reads it: stop sending, then drain for a moment before closing.
  void lingeringClose() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(16384),
                            [self = shared_from_this()](const boost::system::error_code& ec,
                                                        size_t) {
                              self->contain([&] {
                                if (ec) return self->close();
                                self->drain();
                              });
                            });
  }

  void close() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Server::Impl* srv_;  // outlives every session
  ConnectionSlot slot_;
  std::string remote_;
  std::string peer_;  // the key of the per-peer caps
  std::chrono::steady_clock::time_point header_deadline_;
  bool first_request_ = true;
  bool idle_ = false;       // waiting for a request: a newcomer may take the place
  bool evicted_ = false;    // closed for a newcomer
  bool answering_ = false;  // an answer for the current request is under way
  Admission admission_;
  std::shared_ptr<BodyMemory> body_memory_;
  http::request<http::string_body> last_request_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
};

void Session::Start() {
  asio::dispatch(stream_.get_executor(), on(&Session::waitForRequest));
}

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc),
                        beast::bind_front_handler(&Impl::onAccept, this));
}

void Server::Impl::refuse(tcp::socket& socket, std::string_view message) {
  // A short answer on a fresh socket fits its send buffer: a non-blocking write either goes
  // out at once or is dropped with the connection.
  const std::string body = "{\"error\":\"" + std::string(message) + "\"}";
  const std::string busy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  asio::write(socket, asio::buffer(busy.data(), busy.size()), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

void Server::Impl::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors and the like: wait a little instead of spinning, then go on.
    int64_t n = 0;
    if (accept_log.Due(&n)) {
      base::Log("http: accept error: {} ({} in the last minute); retrying every 100ms",
                errorText(ec), n);
    }
    retry.emplace(ioc, std::chrono::milliseconds(100));
    retry->async_wait([this](const boost::system::error_code& wec) {
      if (!wec) accept();
    });
    return;
  }
  try {
    admit(socket);
  } catch (...) {
    contained("a new connection", std::current_exception());
    boost::system::error_code cec;
    socket.close(cec);
  }
  accept();
}

void Server::Impl::admit(tcp::socket& socket) {
  // A peer whose address cannot be read (it reset the connection before the accept) is
  // nobody this server can account for or trust: its connection is closed unread.
  boost::system::error_code pec;
  const tcp::endpoint peer = socket.remote_endpoint(pec);
  if (pec) {
    socket.close(pec);
    return;
  }
  const std::string addr = peerKey(peer.address());
  uint64_t id = 0;
  switch (places.Take(addr, &id)) {
    case ConnectionPlaces::Refusal::kFull:
      if (!at_limit_logged) {
        base::Log("http: connection limit of {} reached, none idle; refusing new connections "
                  "with 503",
                  opts.max_connections);
        at_limit_logged = true;
      }
      refuse(socket, "too many open connections");
      break;
    case ConnectionPlaces::Refusal::kPeerFull:
      refuse(socket, "too many open connections from your address");
      break;
    case ConnectionPlaces::Refusal::kNone:
      if (at_limit_logged) {
        base::Log("http: below the connection limit again");
        at_limit_logged = false;
      }
      ConnectionSlot slot(&places, addr, id);
      std::make_shared<Session>(std::move(socket), this, endpointText(peer), addr,
                                std::move(slot))
          ->Start();
      break;
  }
}

std::string PeerKey(std::string_view address) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(address, ec);
  return ec ? std::string(address) : peerKey(addr);
}

int ConnectionCapForFiles(uint64_t soft_file_limit) {
  // The database and its read connections with their journals, the rings, the cloud and
  // export buffers, the log and the listener: a few hundred at most.
  constexpr uint64_t kKept = 256;
  constexpr uint64_t kMost = 65536;
  const uint64_t cap = soft_file_limit > 2 * kKept ? soft_file_limit - kKept : soft_file_limit / 2;
  return static_cast<int>(std::clamp<uint64_t>(cap, 16, kMost));
}

Server::Server(Dispatch dispatch, ServerOptions opts, Screen screen)
    : impl_(std::make_unique<Impl>(std::move(dispatch), opts, std::move(screen))) {}

Server::~Server() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  impl_->ioc.stop();
  impl_->workers.join();
  impl_->quick.join();
  impl_->deferred->Close();
}

base::Status Server::Listen(const std::string& addr) {
  auto fail = [&](const boost::system::error_code& ec, std::string_view op) {
    return base::Error("listen tcp " + addr + ": " + std::string(op) + ": " + errorText(ec));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return base::Error("listen tcp " + addr + ": address " + addr + ": missing port in address");
  }
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    unsigned long p = 0;
    try {
      p = std::stoul(port);
    } catch (...) {
      return base::Error("listen tcp " + addr + ": unknown port");
    }
    if (p > 65535) return base::Error("listen tcp " + addr + ": invalid port");
    candidates.emplace_back(tcp::v6(), static_cast<uint16_t>(p));
    candidates.emplace_back(tcp::v4(), static_cast<uint16_t>(p));
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return fail(ec, "lookup");
    for (const auto& e : results) candidates.push_back(e.endpoint());
  }
  boost::system::error_code last;
  for (const auto& ep : candidates) {
    tcp::acceptor& a = impl_->acceptor;
    boost::system::error_code e;
    if (a.is_open()) a.close(e);
    a.open(ep.protocol(), e);
    if (e) {
      last = e;
      continue;
    }
    if (ep.protocol() == tcp::v6() && host.empty()) a.set_option(asio::ip::v6_only(false), e);
    a.set_option(asio::socket_base::reuse_address(true), e);
    a.bind(ep, e);
    if (e) {
      last = e;
      a.close(e);
      if (last == asio::error::address_in_use) break;
      continue;
    }
    a.listen(asio::socket_base::max_listen_connections, e);
    if (e) {
      last = e;
      a.close(e);
      continue;
    }
    return base::OkStatus();
  }
  return fail(last, "bind");
}

uint16_t Server::Port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

int64_t Server::OpenConnections() const { return impl_->places.Open(); }

int64_t Server::ContainedFaults() const { return impl_->faults.load(); }

base::Status Server::Run() {
  if (!impl_->acceptor.is_open()) return base::Error("server is not listening");
  impl_->accept();
  // The I/O threads are all the server's own, so lowering their priority leaves the caller's.
  std::vector<std::thread> threads;
  for (int i = 0; i < std::max(impl_->opts.io_threads, 1); i++) {
    threads.emplace_back([this] {
      prepareThread("http-io", impl_->opts.nice);
      // A handler that throws (inside the library's own operations, where no session can
      // catch it) has ended its connection by unwinding; the thread goes on serving the rest.
      for (;;) {
        try {
          impl_->ioc.run();
          return;
        } catch (...) {
          impl_->contained("a connection", std::current_exception());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return base::OkStatus();
}

void Server::Stop() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    impl->ioc.stop();
  });
}

}  // namespace api
