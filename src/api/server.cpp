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
#include <cerrno>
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

// The peer's address without its port: the key of the per-peer cap.
std::string peerAddress(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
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

}  // namespace

struct Server::Impl {
  Impl(Dispatch d, ServerOptions o, Screen s)
      : dispatch(std::move(d)),
        screen(std::move(s)),
        opts(o),
        places(o.max_connections, o.max_connections_per_peer, streamPlaces(o)),
        workers(static_cast<size_t>(o.workers)),
        acceptor(ioc) {}
  ~Impl() {
    // Pending handlers hold sessions, whose destructors use the members above ioc.
    workers.join();
  }

  void accept();
  void onAccept(const boost::system::error_code& ec, tcp::socket socket);
  void refuse(tcp::socket& socket, std::string_view message);

  // Declared before ioc so that they outlive the sessions its destructor drops.
  Dispatch dispatch;
  Screen screen;
  ServerOptions opts;
  ConnectionPlaces places;
  asio::io_context ioc;
  asio::thread_pool workers;
  tcp::acceptor acceptor;
  bool at_limit_logged = false;  // touched only by the acceptor's handlers
  std::optional<asio::steady_timer> retry;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl* srv, std::string remote, ConnectionSlot slot)
      : stream_(std::move(socket)),
        srv_(srv),
        slot_(std::move(slot)),
        remote_(std::move(remote)),
        header_deadline_(std::chrono::steady_clock::now() + srv->opts.header_timeout) {}

  void Start() {
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&Session::waitForRequest, shared_from_this()));
  }

 private:
  // Waits for the first bytes of the next request under the idle time-out; the header
  // time-out starts only once something arrives. The first request's header is due within the
  // header time-out of the accept: a connection gets no idle time before it has asked anything.
  void waitForRequest() {
    if (first_request_) return readHeader();
    if (buffer_.size() > 0) {
      header_deadline_ = std::chrono::steady_clock::now() + srv_->opts.header_timeout;
      return readHeader();
    }
    stream_.expires_after(srv_->opts.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            beast::bind_front_handler(&Session::onFirstBytes, shared_from_this()));
  }

  void onFirstBytes(const boost::system::error_code& ec, size_t n) {
    if (ec) return close();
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
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  void onHeader(const boost::system::error_code& ec, size_t) {
    if (ec == http::error::header_limit) return fail(431, "request header too large");
    // A declared length beyond the cap is known from the header alone.
    if (ec == http::error::body_limit) {
      if (screenRequest()) return;
      return dispatchRequest(true);
    }
    if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
        ec == asio::error::eof || ec == asio::error::connection_reset) {
      return close();
    }
    if (ec) return fail(400, "malformed request");
    if (screenRequest()) return;
    stream_.expires_after(srv_->opts.body_timeout);
    auto& req = parser_->get();
    if (beast::iequals(req[http::field::expect], "100-continue") && !parser_->is_done()) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                      req.version());
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](const boost::system::error_code& wec,
                                                          size_t) {
                          if (wec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::onBody, shared_from_this()));
  }

  void onBody(const boost::system::error_code& ec, size_t) {
    bool too_large = false;
    if (ec == http::error::body_limit) {
      too_large = true;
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

  // Asks the screen about a request whose header has arrived; true when it was refused, and
  // its answer is on the way. A refused request's body is never read: the connection closes
  // after the answer unless the request had none.
  bool screenRequest() {
    if (!srv_->screen) return false;
    Request req = makeRequest();
    std::optional<Response> refusal = srv_->screen(req);
    if (!refusal) return false;
    auto& msg = parser_->get();
    keep_alive_ = msg.keep_alive() && parser_->is_done();
    version_ = msg.version();
    parser_.reset();
    write(std::move(*refusal));
    return true;
  }

  // Hands the parsed request to the worker pool; the answer comes back to this strand.
  void dispatchRequest(bool too_large) {
    auto& msg = parser_->get();
    auto req = std::make_shared<Request>(makeRequest());
    req->body = std::move(msg.body());
    req->body_too_large = too_large;
    keep_alive_ = msg.keep_alive() && !too_large;
    version_ = msg.version();
    last_request_ = parser_->release();  // its body has moved; kept for a handler that upgrades
    parser_.reset();

    stream_.expires_never();
    asio::post(srv_->workers, [self = shared_from_this(), req] {
      prepareThread("http-worker", self->srv_->opts.nice);
      Response resp = self->srv_->dispatch(*req);
      asio::post(self->stream_.get_executor(), [self, r = std::move(resp)]() mutable {
        self->write(std::move(r));
      });
    });
  }

  void write(Response r) {
    if (r.take_over) {
      if (slot_.BecomeStream()) return handOver(r.take_over);
      // The streams' share is full: the rest of the places stay for plain requests.
      keep_alive_ = false;
      r = ErrorResponse(503, "too many live stream connections");
    }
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
                        if (ec) return self->close();
                        if (!self->keep_alive_) return self->lingeringClose();
                        self->waitForRequest();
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
    Response r = ErrorResponse(status, message);
    write(std::move(r));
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
                              if (ec) return self->close();
                              self->drain();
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
  std::chrono::steady_clock::time_point header_deadline_;
  bool first_request_ = true;
  http::request<http::string_body> last_request_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
};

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
    base::Log("http: accept error: {}; retrying in 100ms", errorText(ec));
    retry.emplace(ioc, std::chrono::milliseconds(100));
    retry->async_wait([this](const boost::system::error_code& wec) {
      if (!wec) accept();
    });
    return;
  }
  // A peer whose address cannot be read (it reset the connection before the accept) is
  // nobody this server can account for or trust: its connection is closed unread.
  boost::system::error_code pec;
  const tcp::endpoint peer = socket.remote_endpoint(pec);
  if (pec) {
    socket.close(pec);
    return accept();
  }
  const std::string addr = peerAddress(peer);
  switch (places.Take(addr)) {
    case ConnectionPlaces::Refusal::kFull:
      if (!at_limit_logged) {
        base::Log("http: connection limit of {} reached; refusing new connections with 503",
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
      std::make_shared<Session>(std::move(socket), this, endpointText(peer),
                                ConnectionSlot(&places, addr))
          ->Start();
      break;
  }
  accept();
}

Server::Server(Dispatch dispatch, ServerOptions opts, Screen screen)
    : impl_(std::make_unique<Impl>(std::move(dispatch), opts, std::move(screen))) {}

Server::~Server() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  impl_->ioc.stop();
  impl_->workers.join();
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

base::Status Server::Run() {
  if (!impl_->acceptor.is_open()) return base::Error("server is not listening");
  impl_->accept();
  // The I/O threads are all the server's own, so lowering their priority leaves the caller's.
  std::vector<std::thread> threads;
  for (int i = 0; i < std::max(impl_->opts.io_threads, 1); i++) {
    threads.emplace_back([this] {
      prepareThread("http-io", impl_->opts.nice);
      impl_->ioc.run();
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
